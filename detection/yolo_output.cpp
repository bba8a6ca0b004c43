#include "yolo_output.h"

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace detection {

void decodeYolo(const std::vector<cv::Mat>& outputs, const YoloDecoding& how,
                const Letterbox& placed, cv::Size frame, std::vector<Detection>& found,
                YoloScratch& scratch) {
  using Candidate = YoloScratch::Candidate;
  std::vector<Candidate>& candidates = scratch.candidates;
  candidates.clear();
  const int count = static_cast<int>(how.classes.size());
  const float threshold = how.confidence;
  const int frameWidth = frame.width, frameHeight = frame.height;
  auto add = [&](float cx, float cy, float w, float h, float score, int cls) {
    if (score > threshold && how.kept[static_cast<std::size_t>(cls)])
      candidates.push_back({cv::Rect2d(cx - w / 2, cy - h / 2, w, h), score, cls});
  };

  if (how.layout == YoloLayout::V5) {
    const cv::Mat& out = outputs[0];
    const int rows = out.size[1];
    const int width = 5 + count;
    const float* row = out.ptr<float>();
    for (int i = 0; i < rows; ++i, row += width) {
      const float objectness = row[4];
      // Class scores are at most 1, so a box that is not surely an object
      // cannot pass whatever its class; most boxes stop here.
      if (objectness <= threshold)
        continue;
      const float* scores = row + 5;
      const int best = static_cast<int>(std::max_element(scores, scores + count) - scores);
      add(row[0], row[1], row[2], row[3], objectness * scores[best], best);
    }
  } else if (how.layout == YoloLayout::V8) {
    // One row per value, one column per box: the best class of every box
    // is found row by row, which reads the memory in order.
    const cv::Mat& out = outputs[0];
    const int boxes = out.size[2];
    const float* data = out.ptr<float>();
    const float* first = data + 4 * static_cast<std::size_t>(boxes);
    scratch.bestScore.assign(first, first + boxes);
    scratch.bestClass.assign(static_cast<std::size_t>(boxes), 0);
    for (int k = 1; k < count; ++k) {
      const float* scores = first + static_cast<std::size_t>(k) * boxes;
      for (int i = 0; i < boxes; ++i) {
        if (scores[i] > scratch.bestScore[static_cast<std::size_t>(i)]) {
          scratch.bestScore[static_cast<std::size_t>(i)] = scores[i];
          scratch.bestClass[static_cast<std::size_t>(i)] = k;
        }
      }
    }
    for (int i = 0; i < boxes; ++i) {
      if (scratch.bestScore[static_cast<std::size_t>(i)] <= threshold)
        continue;
      add(data[i], data[boxes + i], data[2 * boxes + i], data[3 * boxes + i],
          scratch.bestScore[static_cast<std::size_t>(i)], scratch.bestClass[static_cast<std::size_t>(i)]);
    }
  } else {
    // OpenCV's YOLO layer has already multiplied the class scores by the
    // objectness (and zeroed the small ones), so they are the confidences.
    const float size = static_cast<float>(how.size);
    for (const cv::Mat& out : outputs) {
      for (int i = 0; i < out.rows; ++i) {
        const float* row = out.ptr<float>(i);
        const float* scores = row + 5;
        const int best = static_cast<int>(std::max_element(scores, scores + count) - scores);
        add(row[0] * size, row[1] * size, row[2] * size, row[3] * size, scores[best], best);
      }
    }
  }

  // Suppression class by class: a car does not hide the bus beside it.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.cls, b.score) < std::tie(b.cls, a.score);
  });
  std::size_t start = 0;
  while (start < candidates.size()) {
    std::size_t end = start;
    scratch.classBoxes.clear();
    scratch.classScores.clear();
    while (end < candidates.size() && candidates[end].cls == candidates[start].cls) {
      scratch.classBoxes.push_back(candidates[end].box);
      scratch.classScores.push_back(candidates[end].score);
      ++end;
    }
    cv::dnn::NMSBoxes(scratch.classBoxes, scratch.classScores, threshold, how.nms, scratch.survivors);
    for (int s : scratch.survivors) {
      const Candidate& c = candidates[start + static_cast<std::size_t>(s)];
      // Back to the frame: the margin off, the scale undone, the box clipped.
      const cv::Rect& r = placed.placed;
      const auto toX = [&](double x) {
        return static_cast<int>(std::lround(std::clamp((x - r.x) / placed.sx, 0.0,
                                                       static_cast<double>(frameWidth))));
      };
      const auto toY = [&](double y) {
        return static_cast<int>(std::lround(std::clamp((y - r.y) / placed.sy, 0.0,
                                                       static_cast<double>(frameHeight))));
      };
      const int x0 = toX(c.box.x), x1 = toX(c.box.x + c.box.width);
      const int y0 = toY(c.box.y), y1 = toY(c.box.y + c.box.height);
      if (x1 <= x0 || y1 <= y0)
        continue;  // wholly in the margin or outside the frame
      // A model that gives raw scores instead of probabilities could go
      // past 1; the scale every detector shares ends there.
      found.push_back({cv::Rect(x0, y0, x1 - x0, y1 - y0),
                       how.classes[static_cast<std::size_t>(c.cls)],
                       std::min(1.0, static_cast<double>(c.score))});
    }
    start = end;
  }
}

} // namespace detection
