/*
 * Renders the camera_street sample video and its ground truth. vehicles() builds a fixed list once
 * from a seeded RNG: each car has a lane, size, entry frame, signed lane speed and colour, and
 * centreX moves it linearly from just outside one edge of the picture. renderCameraFrame copies a
 * cached street picture, draws the cars present in that frame and adds noise seeded per frame.
 * cameraBoxes reports body boxes that lie wholly inside the picture, and cameraTruth runs each
 * car's centre path past each counting line through lineCrossings. writeCameraSamples writes the
 * video and the truth JSON from the same list, so the two agree.
 */
#include "camera_scene.h"

#include "road_scene.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace sample_data {
namespace {

constexpr int kWidth = 640, kHeight = 360;
constexpr double kFps = 25.0;
// At kFps this is a 60-second video.
constexpr int kFrames = 1500;
// The street: pavements above and below, four lanes between.
constexpr int kStreetTop = 70, kLaneHeight = 56, kLanes = 4;

// Body colours, blue-green-red: teal, maroon, navy, beige, plum, olive,
// slate, cream, rust, mint.
const cv::Scalar kColours[] = {{140, 128, 20},  {40, 30, 128},   {110, 40, 20},   {170, 200, 215},
                               {120, 60, 130},  {40, 120, 110},  {120, 110, 100}, {200, 235, 240},
                               {30, 70, 170},   {170, 220, 160}};

struct Vehicle {
  int lane;       // 0, 1 drive left; 2, 3 drive right
  int length;     // along the lane
  int width;      // across it
  int enters;     // first frame
  double speed;   // pixels per frame, signed
  cv::Scalar colour;
};

// Lane 0 is centred at y 98 and lane 3 at y 266; the lanes cover y 70 to 294.
int laneCentreY(int lane) { return kStreetTop + lane * kLaneHeight + kLaneHeight / 2; }

// Each lane has its own speed, so no vehicle catches up with the one ahead;
// entries are spaced by a random gap after the one before has fully come in.
const std::vector<Vehicle>& vehicles() {
  static const std::vector<Vehicle> all = [] {
    std::vector<Vehicle> v;
    cv::RNG rng(20261213);
    // Lanes 0 and 1 have negative speeds and move toward smaller x, and every car in a lane shares
    // one speed, so the gaps between cars never close.
    const double speeds[kLanes] = {-4.5, -6.0, 5.0, 3.8};
    for (int lane = 0; lane < kLanes; ++lane) {
      int next = rng.uniform(0, 40);
      while (next < kFrames) {
        Vehicle car;
        car.lane = lane;
        car.length = rng.uniform(54, 78);
        // Integer arithmetic gives a width of 46–55% of the length; a length of 60 drawn with 50
        // gives 30.
        car.width = car.length * rng.uniform(46, 56) / 100;
        car.enters = next;
        car.speed = speeds[lane];
        car.colour = kColours[rng.uniform(0, 10)];
        v.push_back(car);
        // The next car waits until this one has fully entered, which takes ceil(length/|speed|)
        // frames, and then a gap of 12..69 frames; with length 60 at speed -4.5 that is 14 frames,
        // so the next car enters 26..83 frames later.
        next += static_cast<int>(std::ceil(car.length / std::abs(car.speed))) + rng.uniform(12, 70);
      }
    }
    return v;
  }();
  return all;
}

// Centre x of `car` in `frame`; it enters wholly outside the picture.
double centreX(const Vehicle& car, int frame) {
  // The start lies 2 pixels past the touching point, so a car moving right has its front end at x
  // -2 in its first frame and is wholly outside the picture.
  const double start = car.speed > 0 ? -car.length / 2.0 - 2 : kWidth + car.length / 2.0 + 2;
  return start + car.speed * (frame - car.enters);
}

bool present(const Vehicle& car, int frame) {
  if (frame < car.enters)
    return false;
  const double x = centreX(car, frame);
  // A car counts as present while its centre is within one length of the picture, which covers
  // every frame in which any part of it shows; drawing clips the rest.
  return x > -car.length && x < kWidth + car.length;
}

cv::Rect bodyBox(const Vehicle& car, int frame) {
  const double x = centreX(car, frame);
  // floor(x + 0.5) rounds half up, and the car's width is centred across the lane.
  return {static_cast<int>(std::floor(x - car.length / 2.0 + 0.5)),
          laneCentreY(car.lane) - car.width / 2, car.length, car.width};
}

void roundedBox(cv::Mat& picture, const cv::Rect& r, int radius, const cv::Scalar& colour) {
  // The radius is capped at half of each side so both cross rectangles keep a non-negative size;
  // the four circles then round the corners.
  radius = std::min({radius, r.width / 2, r.height / 2});
  cv::rectangle(picture, cv::Rect(r.x + radius, r.y, r.width - 2 * radius, r.height), colour,
                cv::FILLED);
  cv::rectangle(picture, cv::Rect(r.x, r.y + radius, r.width, r.height - 2 * radius), colour,
                cv::FILLED);
  for (const cv::Point c : {cv::Point(r.x + radius, r.y + radius),
                            cv::Point(r.x + r.width - 1 - radius, r.y + radius),
                            cv::Point(r.x + radius, r.y + r.height - 1 - radius),
                            cv::Point(r.x + r.width - 1 - radius, r.y + r.height - 1 - radius)})
    cv::circle(picture, c, radius, colour, cv::FILLED, cv::LINE_AA);
}

void drawCar(cv::Mat& picture, const Vehicle& car, const cv::Rect& box) {
  // A shadow to the lower right, then the body, a darker roof, the pale
  // windscreen at the front and a dark rear window, and two headlights.
  cv::Mat shadowed = picture.clone();
  roundedBox(shadowed, box + cv::Point(4, 5), box.height / 3, cv::Scalar(30, 32, 36));
  // The shadow is drawn on a copy and blended 45/55 into the picture, so it darkens the asphalt
  // without hiding its grain; pixels outside the shadow do not change.
  cv::addWeighted(picture, 0.45, shadowed, 0.55, 0, picture);
  roundedBox(picture, box, box.height / 3, car.colour);
  const bool right = car.speed > 0;
  // l is the box's horizontal extent, which is the car's length, and w is its vertical extent,
  // which is the car's width.
  const int l = box.width, w = box.height;
  auto along = [&](double f0, double f1) {
    // A span of the length measured from the front.
    const int a = static_cast<int>(l * f0), b = static_cast<int>(l * f1);
    // For a car moving right the front is the right end, so spans are measured back from the box's
    // right edge; with l = 60, along(0.22, 0.34) gives x+40..x+47 moving right and x+13..x+20
    // moving left.
    return right ? std::make_pair(box.x + l - b, box.x + l - a) : std::make_pair(box.x + a, box.x + b);
  };
  const auto roof = along(0.34, 0.78);
  roundedBox(picture, cv::Rect(roof.first, box.y + w / 6, roof.second - roof.first, w - w / 3), 3,
             car.colour * 0.7);
  const auto screen = along(0.22, 0.34);
  cv::rectangle(picture, cv::Rect(screen.first, box.y + w / 6, screen.second - screen.first, w - w / 3),
                cv::Scalar(235, 215, 190), cv::FILLED);
  const auto rear = along(0.78, 0.87);
  cv::rectangle(picture, cv::Rect(rear.first, box.y + w / 5, rear.second - rear.first, w - 2 * w / 5),
                cv::Scalar(50, 40, 40), cv::FILLED);
  const auto lamps = along(0.0, 0.05);
  for (const int y : {box.y + w / 5, box.y + w - w / 5 - 3})
    cv::rectangle(picture, cv::Rect(lamps.first, y, std::max(lamps.second - lamps.first, 2), 3),
                  cv::Scalar(150, 245, 255), cv::FILLED);
}

const cv::Mat& street() {
  // Built once and reused; renderCameraFrame copies it each time and never draws on it.
  static const cv::Mat picture = [] {
    cv::Mat p(kHeight, kWidth, CV_8UC3);
    // Pavements of pale tiles.
    p.setTo(cv::Scalar(165, 175, 180));
    for (int x = 0; x < kWidth; x += 24) {
      cv::line(p, {x, 0}, {x, kStreetTop}, cv::Scalar(140, 150, 155));
      cv::line(p, {x, kStreetTop + kLanes * kLaneHeight}, {x, kHeight}, cv::Scalar(140, 150, 155));
    }
    for (int y = 12; y < kStreetTop; y += 24) {
      cv::line(p, {0, y}, {kWidth, y}, cv::Scalar(140, 150, 155));
      cv::line(p, {0, kHeight - y}, {kWidth, kHeight - y}, cv::Scalar(140, 150, 155));
    }
    // Brown, grainy asphalt.
    const cv::Rect road(0, kStreetTop, kWidth, kLanes * kLaneHeight);
    cv::Mat grain(road.size(), CV_8UC3);
    // A fixed seed makes the grain the same in every frame and every run.
    cv::RNG rng(777);
    rng.fill(grain, cv::RNG::NORMAL, cv::Scalar(62, 78, 96), cv::Scalar(9, 9, 9));
    cv::GaussianBlur(grain, grain, cv::Size(3, 3), 0.8);
    grain.copyTo(p(road));
    // Kerbs, a double yellow centre line, white dashes between the lanes.
    cv::rectangle(p, cv::Rect(0, kStreetTop - 3, kWidth, 3), cv::Scalar(90, 90, 90), cv::FILLED);
    cv::rectangle(p, cv::Rect(0, road.br().y, kWidth, 3), cv::Scalar(90, 90, 90), cv::FILLED);
    // The middle is the boundary between lanes 1 and 2, at y 182, with the yellow lines at y
    // 178–179 and 184–185.
    const int middle = kStreetTop + 2 * kLaneHeight;
    cv::rectangle(p, cv::Rect(0, middle - 4, kWidth, 2), cv::Scalar(40, 200, 230), cv::FILLED);
    cv::rectangle(p, cv::Rect(0, middle + 2, kWidth, 2), cv::Scalar(40, 200, 230), cv::FILLED);
    // Dashes 20 pixels long are repeated every 48 pixels along the lane boundaries 0|1 and 2|3.
    for (const int y : {kStreetTop + kLaneHeight, kStreetTop + 3 * kLaneHeight})
      for (int x = 0; x < kWidth; x += 48)
        cv::rectangle(p, cv::Rect(x, y - 1, 20, 2), cv::Scalar(225, 225, 225), cv::FILLED);
    return p;
  }();
  return picture;
}

} // namespace

const TrafficScene& cameraScene() {
  // Read as X1,Y1,X2,Y2,NAME, "middle" crosses the full height at x 320, and "east" at x 480 spans
  // y 126 to 238, exactly lanes 1 and 2.
  static const TrafficScene scene = {
      "camera_street",
      "a street from a camera of its own: brown asphalt, rounded vehicles with shadows, four lanes "
      "in two directions",
      kFrames,
      {"320,0,320,360,middle", "480,126,480,238,east"}};
  return scene;
}

void renderCameraFrame(int frame, cv::Mat& picture) {
  street().copyTo(picture);
  for (const Vehicle& car : vehicles())
    if (present(car, frame))
      drawCar(picture, car, bodyBox(car, frame));
  // The camera's own noise, new in every frame.
  cv::Mat noise(picture.size(), CV_16SC3);
  // Seeding with the frame number changes the noise from frame to frame but repeats it across
  // runs, so any frame can be rendered again identically.
  cv::RNG rng(static_cast<std::uint64_t>(5000 + frame));
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  // The noise is signed 16-bit; asking for CV_8U output clamps the sum to 0..255.
  cv::add(picture, noise, picture, cv::noArray(), CV_8U);
}

std::vector<cv::Rect> cameraBoxes(int frame) {
  const cv::Rect whole(0, 0, kWidth, kHeight);
  std::vector<cv::Rect> boxes;
  for (const Vehicle& car : vehicles())
    if (present(car, frame)) {
      const cv::Rect box = bodyBox(car, frame);
      // Only boxes wholly inside the picture are reported, and sorting them by y and then x gives
      // a fixed order to compare against.
      if ((box & whole) == box)
        boxes.push_back(box);
    }
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  return boxes;
}

std::vector<TrueCrossing> cameraTruth() {
  const TrafficScene& scene = cameraScene();
  std::vector<TrueCrossing> truth;
  // This path buffer is reused for every car, and each frame is reset below so that one car's
  // positions never carry over to the next.
  std::vector<std::optional<cv::Point2d>> path(static_cast<std::size_t>(scene.frames));
  for (const std::string& line : scene.lines)
    for (const Vehicle& car : vehicles()) {
      for (int f = 0; f < scene.frames; ++f) {
        path[static_cast<std::size_t>(f)].reset();
        if (present(car, f))
          path[static_cast<std::size_t>(f)] = cv::Point2d(centreX(car, f), laneCentreY(car.lane));
      }
      const std::vector<TrueCrossing> crossings = lineCrossings(line, path);
      truth.insert(truth.end(), crossings.begin(), crossings.end());
    }
  // The stable sort orders by frame and keeps the line and car order for crossings in the same
  // frame.
  std::stable_sort(truth.begin(), truth.end(),
                   [](const TrueCrossing& a, const TrueCrossing& b) { return a.frame < b.frame; });
  return truth;
}

void writeCameraSamples(const std::string& dir) {
  const TrafficScene& scene = cameraScene();
  writeRenderedVideo(dir + "/" + scene.name + ".avi", scene.frames, 90, renderCameraFrame,
                     cv::Size(kWidth, kHeight), kFps);
  int seen = 0;
  // Counts the cars that enter within the video's frames; this is the vehicle total written to the
  // truth.
  for (const Vehicle& car : vehicles())
    seen += car.enters < scene.frames;
  std::ofstream truth(dir + "/" + scene.name + ".truth.json");
  truth << truthJson(scene, seen, cameraTruth(), {});
  // The stream is checked after writing, so both a failed open and a failed write throw.
  if (!truth)
    throw std::runtime_error("cannot write the truth of " + scene.name + " in " + dir);
}

} // namespace sample_data
