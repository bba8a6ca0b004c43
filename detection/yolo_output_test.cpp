// Decoding YOLO outputs on tensors made here, with no network: the same
// boxes written in each layout give the same detections, boxes come back
// through the letterbox to the frame, the score threshold and the class a
// box takes, and suppression within a class only.
#include "detections.h"
#include "yolo_output.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace detection;

namespace {

// One box as the network would give it, in a 640 input's pixels.
struct RawBox {
  float cx, cy, w, h;
  float objectness;           // V5 and Darknet only; V8 has none
  std::vector<float> scores;  // per class
};

constexpr int kSize = 640;

// The boxes in each layout. For V8 a box's class scores are taken as the
// product the other layouts imply, so every layout means the same boxes.
cv::Mat v5Tensor(const std::vector<RawBox>& boxes, int classes) {
  const int sizes[] = {1, static_cast<int>(boxes.size()), 5 + classes};
  cv::Mat out(3, sizes, CV_32F, cv::Scalar(0));
  float* row = out.ptr<float>();
  for (const RawBox& b : boxes) {
    row[0] = b.cx, row[1] = b.cy, row[2] = b.w, row[3] = b.h, row[4] = b.objectness;
    for (int k = 0; k < classes; ++k)
      row[5 + k] = b.scores[static_cast<std::size_t>(k)];
    row += 5 + classes;
  }
  return out;
}

cv::Mat v8Tensor(const std::vector<RawBox>& boxes, int classes) {
  const int n = static_cast<int>(boxes.size());
  const int sizes[] = {1, 4 + classes, n};
  cv::Mat out(3, sizes, CV_32F, cv::Scalar(0));
  float* data = out.ptr<float>();
  for (int i = 0; i < n; ++i) {
    const RawBox& b = boxes[static_cast<std::size_t>(i)];
    data[i] = b.cx, data[n + i] = b.cy, data[2 * n + i] = b.w, data[3 * n + i] = b.h;
    for (int k = 0; k < classes; ++k)
      data[(4 + k) * n + i] = b.objectness * b.scores[static_cast<std::size_t>(k)];
  }
  return out;
}

// Darknet's boxes are split over two YOLO layers, as a real network's
// scales split them, to show that every layer is read.
std::vector<cv::Mat> darknetLayers(const std::vector<RawBox>& boxes, int classes) {
  std::vector<cv::Mat> layers(2);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const RawBox& b = boxes[i];
    cv::Mat row(1, 5 + classes, CV_32F, cv::Scalar(0));
    float* v = row.ptr<float>();
    v[0] = b.cx / kSize, v[1] = b.cy / kSize, v[2] = b.w / kSize, v[3] = b.h / kSize;
    v[4] = b.objectness;
    for (int k = 0; k < classes; ++k)
      v[5 + k] = b.objectness * b.scores[static_cast<std::size_t>(k)];
    layers[i % 2].push_back(row);
  }
  for (cv::Mat& layer : layers)
    if (layer.empty())
      layer.create(0, 5 + classes, CV_32F);
  return layers;
}

std::vector<cv::Mat> tensors(YoloLayout layout, const std::vector<RawBox>& boxes, int classes) {
  switch (layout) {
  case YoloLayout::V5: return {v5Tensor(boxes, classes)};
  case YoloLayout::V8: return {v8Tensor(boxes, classes)};
  case YoloLayout::Darknet: return darknetLayers(boxes, classes);
  }
  return {};
}

const char* layoutName(YoloLayout layout) {
  return layout == YoloLayout::V5 ? "V5" : layout == YoloLayout::V8 ? "V8" : "Darknet";
}

YoloDecoding decoding(YoloLayout layout, std::vector<std::string> classes = {"car", "bus", "truck"}) {
  YoloDecoding how;
  how.layout = layout;
  how.size = kSize;
  how.confidence = 0.4f;
  how.nms = 0.45f;
  how.kept.assign(classes.size(), 1);
  how.classes = std::move(classes);
  return how;
}

// The whole input is the frame: boxes keep their pixels.
const Letterbox kWhole{cv::Rect(0, 0, kSize, kSize), 1, 1};

std::string describe(const std::vector<Detection>& found) {
  std::ostringstream text;
  for (const Detection& d : found)
    text << d.label << " " << d.box << " " << d.score << "\n";
  return text.str();
}

std::vector<Detection> decode(const std::vector<cv::Mat>& outputs, const YoloDecoding& how,
                              const Letterbox& placed = kWhole,
                              cv::Size frame = cv::Size(kSize, kSize)) {
  std::vector<Detection> found;
  YoloScratch scratch;
  decodeYolo(outputs, how, placed, frame, found, scratch);
  sortDetections(found);
  return found;
}

const YoloLayout kLayouts[] = {YoloLayout::V5, YoloLayout::V8, YoloLayout::Darknet};

} // namespace

// Two cars apart, a bus, and one box too faint to keep: every layout gives
// the same three detections, each with its best class and its confidence.
TEST(YoloOutput, DecodesEachLayoutToTheSameDetections) {
  const std::vector<RawBox> boxes = {
      {125, 115, 50, 30, 0.9f, {1.0f, 0.1f, 0.0f}},
      {300, 300, 40, 40, 1.0f, {0.5f, 0.0f, 0.2f}},
      {320, 500, 100, 50, 0.8f, {0.2f, 0.9f, 0.3f}},
      {500, 100, 40, 40, 0.3f, {0.9f, 0.0f, 0.0f}},
  };
  const std::string expected = "car [50 x 30 from (100, 100)] 0.9\n"
                               "car [40 x 40 from (280, 280)] 0.5\n"
                               "bus [100 x 50 from (270, 475)] 0.72\n";
  for (YoloLayout layout : kLayouts) {
    SCOPED_TRACE(layoutName(layout));
    EXPECT_EQ(describe(decode(tensors(layout, boxes, 3), decoding(layout))), expected);
  }
}

// A 1280x720 frame lands in a 640 input scaled by a half, 140 rows of grey
// above and below: boxes lose the margin and double, a box over the
// picture's edge is clipped to it, a box in the margin is gone.
TEST(YoloOutput, MapsBoxesThroughTheLetterboxBackToTheFrame) {
  const Letterbox placed{cv::Rect(0, 140, 640, 360), 0.5, 0.5};
  const std::vector<RawBox> boxes = {
      {120, 170, 40, 20, 1.0f, {0.9f}},   // inside
      {620, 490, 60, 40, 1.0f, {0.8f}},   // over the bottom right corner
      {320, 60, 100, 40, 1.0f, {0.95f}},  // wholly in the margin above
  };
  for (YoloLayout layout : kLayouts) {
    SCOPED_TRACE(layoutName(layout));
    EXPECT_EQ(describe(decode(tensors(layout, boxes, 1), decoding(layout, {"car"}), placed,
                              cv::Size(1280, 720))),
              "car [80 x 40 from (200, 40)] 0.9\n"
              "car [100 x 60 from (1180, 660)] 0.8\n");
  }
}

// The threshold is strict; for V5 it is met by the objectness times the
// class score, so a sure class on an unsure box is dropped. A score above
// 1 (a model giving raw scores) is capped.
TEST(YoloOutput, KeepsScoresAboveTheThresholdCappedAtOne) {
  const struct {
    float objectness, score;
    const char* found;
  } cases[] = {
      {1.0f, 0.4f, ""},
      {1.0f, 0.41f, "car [40 x 40 from (80, 80)] 0.41\n"},
      {0.4f, 1.0f, ""},
      {0.5f, 0.9f, "car [40 x 40 from (80, 80)] 0.45\n"},
      {1.0f, 1.5f, "car [40 x 40 from (80, 80)] 1\n"},
  };
  for (YoloLayout layout : kLayouts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layoutName(layout)) + " objectness " +
                   std::to_string(c.objectness) + " score " + std::to_string(c.score));
      const std::vector<RawBox> boxes = {{100, 100, 40, 40, c.objectness, {c.score}}};
      EXPECT_EQ(describe(decode(tensors(layout, boxes, 1), decoding(layout, {"car"}))), c.found);
    }
  }
}

// A box takes its best class; a box whose best class is not reported is
// dropped, not given its second best. Overlapping boxes of one class are
// one, the surer standing; a bus over a car is not suppressed by it.
TEST(YoloOutput, ChoosesTheBestClassAndSuppressesWithinItOnly) {
  const std::vector<RawBox> boxes = {
      {100, 100, 40, 40, 1.0f, {0.9f, 0.0f, 0.0f}},
      {102, 102, 40, 40, 1.0f, {0.8f, 0.0f, 0.0f}},  // the same car, less sure
      {101, 101, 40, 40, 1.0f, {0.0f, 0.7f, 0.0f}},  // a bus on it
      {400, 400, 40, 40, 1.0f, {0.6f, 0.0f, 0.9f}},  // a truck, car second
  };
  for (YoloLayout layout : kLayouts) {
    SCOPED_TRACE(layoutName(layout));
    YoloDecoding how = decoding(layout);
    EXPECT_EQ(describe(decode(tensors(layout, boxes, 3), how)),
              "car [40 x 40 from (80, 80)] 0.9\n"
              "bus [40 x 40 from (81, 81)] 0.7\n"
              "truck [40 x 40 from (380, 380)] 0.9\n");
    how.kept = {1, 0, 0};
    EXPECT_EQ(describe(decode(tensors(layout, boxes, 3), how)),
              "car [40 x 40 from (80, 80)] 0.9\n");
  }
}

// The scratch memory carries nothing from one picture to the next.
TEST(YoloOutput, ReusedScratchGivesTheSameAnswer) {
  const std::vector<RawBox> many = {{100, 100, 40, 40, 1.0f, {0.9f, 0.0f, 0.0f}},
                                    {300, 300, 40, 40, 1.0f, {0.0f, 0.8f, 0.0f}},
                                    {500, 500, 40, 40, 1.0f, {0.0f, 0.0f, 0.7f}}};
  const std::vector<RawBox> one = {{200, 200, 40, 40, 1.0f, {0.0f, 0.9f, 0.0f}}};
  for (YoloLayout layout : kLayouts) {
    SCOPED_TRACE(layoutName(layout));
    const YoloDecoding how = decoding(layout);
    YoloScratch scratch;
    std::vector<Detection> found;
    decodeYolo(tensors(layout, many, 3), how, kWhole, cv::Size(kSize, kSize), found, scratch);
    found.clear();
    decodeYolo(tensors(layout, one, 3), how, kWhole, cv::Size(kSize, kSize), found, scratch);
    EXPECT_EQ(describe(found), "bus [40 x 40 from (180, 180)] 0.9\n");
  }
}
