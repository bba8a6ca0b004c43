#include "vehicle_set.h"

#include "road_scene.h"
#include "sample_writers.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sample_data {
namespace {

// Inclusive whole-number draw, a real draw and a coin.
int pick(cv::RNG& rng, int low, int high) { return rng.uniform(low, high + 1); }
double pickReal(cv::RNG& rng, double low, double high) { return rng.uniform(low, high); }
bool chance(cv::RNG& rng, double p) { return rng.uniform(0.0, 1.0) < p; }

cv::Scalar nudge(cv::RNG& rng, const cv::Scalar& c, int amount) {
  cv::Scalar out;
  for (int k = 0; k < 3; ++k)
    out[k] = std::clamp(c[k] + pick(rng, -amount, amount), 0.0, 255.0);
  return out;
}

cv::Scalar grey(double level) { return cv::Scalar(level, level, level); }

// The colours of the road video's own vehicles and road, so that its look is
// always among the looks trained on.
const cv::Scalar kVideoPaints[] = {{235, 235, 235}, {40, 210, 240}, {30, 140, 250}, {230, 180, 90},
                                   {60, 60, 230},   {80, 200, 80},  {190, 190, 190}};
const cv::Scalar kVideoAsphalt(96, 96, 96), kVideoVerge(70, 125, 80), kVideoMarking(225, 225, 225);

// Paint colours of real cars: white, silver, grey, black, dark blue, blue,
// red, dark red, green, yellow, orange, beige, brown.
const cv::Scalar kPaints[] = {{240, 240, 240}, {192, 192, 188}, {128, 128, 125}, {35, 35, 38},
                              {90, 40, 20},    {200, 120, 40},  {40, 40, 200},   {30, 25, 120},
                              {60, 140, 50},   {30, 200, 235},  {30, 120, 240},  {150, 190, 210},
                              {40, 70, 110}};

double luma(const cv::Scalar& c) { return 0.114 * c[0] + 0.587 * c[1] + 0.299 * c[2]; }

// A paint whose grey stands at least 40 levels off the road's under it: the
// detector sees grey, and a vehicle as grey as its road is a flat window it
// never fires on (nor would a person find it in the grey picture).
cv::Scalar pickPaint(cv::RNG& rng, const cv::Scalar& ground) {
  cv::Scalar paint;
  for (int tries = 0; tries < 20; ++tries) {
    paint = chance(rng, 0.35) ? nudge(rng, kVideoPaints[pick(rng, 0, std::size(kVideoPaints) - 1)], 10)
                              : nudge(rng, kPaints[pick(rng, 0, std::size(kPaints) - 1)], 18);
    if (std::abs(luma(paint) - luma(ground)) >= 40)
      return paint;
  }
  return luma(ground) < 128 ? cv::Scalar(235, 235, 235) : cv::Scalar(30, 30, 32);
}

// Smooth random texture: blurred noise, zero-mean, of roughly `amplitude`
// grey levels, added to every channel of `area`.
void addTexture(cv::Mat& area, cv::RNG& rng, double grain, double amplitude) {
  cv::Mat noise(area.size(), CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0, amplitude * (1 + grain));
  cv::GaussianBlur(noise, noise, cv::Size(), grain);
  cv::Mat noise3;
  cv::merge(std::vector<cv::Mat>{noise, noise, noise}, noise3);
  cv::Mat f;
  area.convertTo(f, CV_32FC3);
  f += noise3;
  f.convertTo(area, CV_8UC3);
}

struct Road {
  int top = 0;        // first row of the asphalt
  int laneHeight = 0;
  int lanes = 0;
  int bottom() const { return top + lanes * laneHeight; }
};

// Verge, asphalt (with texture, patches and cracks unless `plain`) and
// lane markings.
void paintGround(cv::Mat& picture, const Road& road, cv::RNG& rng, bool plain) {
  const int width = picture.cols;
  if (plain) {
    picture.setTo(kVideoVerge);
    cv::rectangle(picture, cv::Rect(0, road.top, width, road.bottom() - road.top), kVideoAsphalt,
                  cv::FILLED);
  } else {
    const int kind = pick(rng, 0, 2);
    const cv::Scalar verge = kind == 0   ? nudge(rng, kVideoVerge, 25)
                             : kind == 1 ? nudge(rng, cv::Scalar(75, 105, 130), 20)
                                         : grey(pick(rng, 130, 190));
    picture.setTo(verge);
    addTexture(picture, rng, pickReal(rng, 0.6, 2.0), pickReal(rng, 4, 14));
    const int level = pick(rng, 55, 150);
    const cv::Scalar asphalt = nudge(rng, grey(level), 5);
    cv::Mat band = picture.rowRange(std::max(road.top, 0), std::min(road.bottom(), picture.rows));
    band.setTo(asphalt);
    addTexture(band, rng, pickReal(rng, 0.5, 2.5), pickReal(rng, 1, 9));
    // Repairs and stains: darker or lighter patches of asphalt.
    for (int n = pick(rng, 0, 4); n > 0; --n) {
      const cv::RotatedRect patch(
          cv::Point2f(pick(rng, 0, width), pick(rng, road.top, road.bottom())),
          cv::Size2f(pick(rng, 10, 120), pick(rng, 6, 50)), pick(rng, -20, 20));
      cv::Point2f corners[4];
      patch.points(corners);
      std::vector<cv::Point> poly(corners, corners + 4);
      cv::fillConvexPoly(picture, poly, nudge(rng, grey(level + pick(rng, -30, 25)), 4),
                         cv::LINE_AA);
    }
    // Cracks.
    for (int n = pick(rng, 0, 3); n > 0; --n) {
      std::vector<cv::Point> crack{{pick(rng, 0, width), pick(rng, road.top, road.bottom())}};
      for (int k = 0; k < 6; ++k)
        crack.push_back(crack.back() + cv::Point(pick(rng, -15, 15), pick(rng, -8, 8)));
      cv::polylines(picture, crack, false, grey(std::max(level - 35, 10)), 1, cv::LINE_AA);
    }
  }

  // Solid edge lines and dashed lines between the lanes.
  const bool yellow = !plain && chance(rng, 0.25);
  cv::Scalar marking = plain ? kVideoMarking
                             : (yellow ? nudge(rng, cv::Scalar(60, 200, 225), 15)
                                       : grey(pick(rng, 190, 240)));
  const int thick = plain ? 3 : pick(rng, 2, 4);
  const int dash = plain ? 30 : pick(rng, 14, 40), gap = plain ? 30 : pick(rng, 14, 50);
  const int offset = plain ? 10 : pick(rng, 0, dash + gap);
  for (int lane = 0; lane <= road.lanes; ++lane) {
    const int y = road.top + lane * road.laneHeight - thick / 2;
    if (lane == 0 || lane == road.lanes) {
      cv::rectangle(picture, cv::Rect(0, y, width, thick), marking, cv::FILLED);
      continue;
    }
    for (int x = offset - dash - gap; x < width; x += dash + gap)
      cv::rectangle(picture, cv::Rect(x, y, dash, thick), marking, cv::FILLED);
  }
}

// A dark, soft-edged shadow beside where a vehicle will stand.
void castShadow(cv::Mat& picture, const cv::Rect& body, cv::RNG& rng) {
  const int dx = static_cast<int>(body.width * pickReal(rng, -0.08, 0.08));
  const int dy = static_cast<int>(body.height * pickReal(rng, 0.06, 0.25)) * (chance(rng, 0.5) ? 1 : -1);
  const cv::Rect shadow = (body + cv::Point(dx, dy)) & cv::Rect(0, 0, picture.cols, picture.rows);
  if (shadow.empty())
    return;
  cv::Mat area = picture(shadow);
  area.convertTo(area, -1, pickReal(rng, 0.45, 0.75));
}

enum Kind { kVideoLook, kSaloon, kHatchback, kVan, kPickup, kEstate, kKinds };

// Draws one vehicle seen from above into `picture`, filling `body` (which
// may reach outside the picture): one of several body shapes, paint, glass,
// lights, outline and rounding drawn from `rng`, facing either way, in a
// paint that stands out from `ground`, the road's colour under it.
void paintVehicle(cv::Mat& picture, const cv::Rect& body, const cv::Scalar& ground,
                  cv::RNG& rng) {
  const cv::Rect frame(0, 0, picture.cols, picture.rows);
  const Kind kind = static_cast<Kind>(pick(rng, 0, kKinds - 1));
  if (kind == kVideoLook) {
    // The road video's own vehicle in one of its light paints (its rim and
    // glass are dark), drawn on a canvas so it may be cut by the picture's edge.
    const cv::Scalar paint = nudge(rng, kVideoPaints[pick(rng, 0, std::size(kVideoPaints) - 1)], 10);
    cv::Mat canvas(body.size(), CV_8UC3, cv::Scalar::all(0));
    drawVehicle(canvas, cv::Rect(0, 0, body.width, body.height), paint);
    const cv::Rect visible = body & frame;
    canvas(visible - body.tl()).copyTo(picture(visible));
    return;
  }

  const cv::Scalar paint = pickPaint(rng, ground);
  const int L = body.width, H = body.height;
  cv::Mat canvas(body.size(), CV_8UC3, cv::Scalar::all(0));
  cv::Mat mask(body.size(), CV_8U, cv::Scalar(0));
  auto xAt = [&](double f) { return static_cast<int>(std::lround(f * L)); };
  auto yAt = [&](double f) { return static_cast<int>(std::lround(f * H)); };

  // Body, rounded or square, with or without a dark outline.
  const int radius = chance(rng, 0.6) ? std::max(1, yAt(pickReal(rng, 0.12, 0.3))) : 0;
  const int outline = pick(rng, 0, 2);
  auto roundedBox = [&](cv::Mat& target, const cv::Rect& r, const cv::Scalar& colour, int rad) {
    if (rad <= 0 || r.width < 2 * rad + 1 || r.height < 2 * rad + 1) {
      cv::rectangle(target, r, colour, cv::FILLED);
      return;
    }
    cv::rectangle(target, cv::Rect(r.x + rad, r.y, r.width - 2 * rad, r.height), colour, cv::FILLED);
    cv::rectangle(target, cv::Rect(r.x, r.y + rad, r.width, r.height - 2 * rad), colour, cv::FILLED);
    for (const cv::Point c : {cv::Point(r.x + rad, r.y + rad), cv::Point(r.br().x - rad - 1, r.y + rad),
                              cv::Point(r.x + rad, r.br().y - rad - 1),
                              cv::Point(r.br().x - rad - 1, r.br().y - rad - 1)})
      cv::circle(target, c, rad, colour, cv::FILLED, cv::LINE_AA);
  };
  roundedBox(mask, cv::Rect(0, 0, L, H), cv::Scalar(255), radius);
  const cv::Scalar rim = grey(pick(rng, 15, 50));
  roundedBox(canvas, cv::Rect(0, 0, L, H), outline ? rim : paint, radius);
  if (outline)
    roundedBox(canvas, cv::Rect(outline, outline, L - 2 * outline, H - 2 * outline), paint,
               std::max(0, radius - outline));

  // Glass and roof, from the front (x = 0) backwards, in fractions of the length.
  // Dark glass on light paint; on dark paint the glass shows the sky's light.
  const cv::Scalar glass = luma(paint) > 110 ? nudge(rng, cv::Scalar(75, 60, 50), 25)
                                             : nudge(rng, cv::Scalar(165, 150, 140), 20);
  const cv::Scalar roof = paint * pickReal(rng, 0.88, 1.08);
  const double j = pickReal(rng, -0.03, 0.03);
  double screen0 = 0, screen1 = 0, roof1 = 0, rear1 = 0;
  switch (kind) {
  case kSaloon: screen0 = 0.27; screen1 = 0.38; roof1 = 0.65; rear1 = 0.75; break;
  case kHatchback: screen0 = 0.24; screen1 = 0.36; roof1 = 0.82; rear1 = 0.9; break;
  case kVan: screen0 = 0.09; screen1 = 0.19; roof1 = 0.97; rear1 = 0.97; break;
  case kPickup: screen0 = 0.2; screen1 = 0.3; roof1 = 0.48; rear1 = 0.53; break;
  case kEstate: screen0 = 0.24; screen1 = 0.35; roof1 = 0.88; rear1 = 0.94; break;
  default: break;
  }
  screen0 += j; screen1 += j; roof1 += j; rear1 += j;
  const double side = pickReal(rng, 0.1, 0.18);
  // The windscreen narrows towards the front.
  const std::vector<cv::Point> screen{{xAt(screen0), yAt(side + 0.06)}, {xAt(screen1), yAt(side)},
                                      {xAt(screen1), yAt(1 - side)},
                                      {xAt(screen0), yAt(1 - side - 0.06)}};
  cv::fillConvexPoly(canvas, screen, glass, cv::LINE_AA);
  cv::rectangle(canvas, cv::Rect(cv::Point(xAt(screen1), yAt(side)), cv::Point(xAt(roof1), yAt(1 - side))),
                roof, cv::FILLED);
  if (rear1 > roof1)
    cv::rectangle(canvas, cv::Rect(cv::Point(xAt(roof1), yAt(side + 0.04)),
                                   cv::Point(xAt(rear1), yAt(1 - side - 0.04))),
                  glass, cv::FILLED);
  if (kind == kPickup) // the open load bed
    cv::rectangle(canvas, cv::Rect(cv::Point(xAt(0.57), yAt(0.16)), cv::Point(xAt(0.95), yAt(0.84))),
                  paint * 0.55, cv::FILLED);
  if (kind == kEstate && chance(rng, 0.6)) { // roof rails
    cv::line(canvas, {xAt(screen1), yAt(side + 0.05)}, {xAt(roof1), yAt(side + 0.05)}, rim, 1);
    cv::line(canvas, {xAt(screen1), yAt(0.95 - side)}, {xAt(roof1), yAt(0.95 - side)}, rim, 1);
  }
  if (chance(rng, 0.3)) // a reflection across the windscreen
    cv::line(canvas, {xAt(screen0 + 0.02), yAt(0.7)}, {xAt(screen1 - 0.01), yAt(0.3)},
             glass + cv::Scalar::all(60), 1, cv::LINE_AA);
  if (chance(rng, 0.7)) { // head and tail lights at the corners
    const cv::Scalar head = nudge(rng, cv::Scalar(200, 235, 245), 15), tail = nudge(rng, cv::Scalar(40, 40, 200), 20);
    const int lw = std::max(1, xAt(0.03)), lh = std::max(1, yAt(0.16));
    for (double y : {0.1, 0.9 - 0.16}) {
      cv::rectangle(canvas, cv::Rect(outline, yAt(y), lw, lh), head, cv::FILLED);
      cv::rectangle(canvas, cv::Rect(L - outline - lw, yAt(y), lw, lh), tail, cv::FILLED);
    }
  }
  if (chance(rng, 0.5)) { // facing the other way
    cv::flip(canvas, canvas, 1);
    cv::flip(mask, mask, 1);
  }
  const cv::Rect visible = body & frame;
  canvas(visible - body.tl()).copyTo(picture(visible), mask(visible - body.tl()));
}

// Light over the whole picture: a gain that changes across it, and the soft
// shadows of trees.
void light(cv::Mat& picture, cv::RNG& rng) {
  cv::Mat gain(picture.size(), CV_32F);
  const double base = pickReal(rng, 0.8, 1.2), gx = pickReal(rng, -0.35, 0.35),
               gy = pickReal(rng, -0.35, 0.35);
  for (int y = 0; y < gain.rows; ++y)
    for (int x = 0; x < gain.cols; ++x)
      gain.at<float>(y, x) = static_cast<float>(
          base + gx * (x / double(gain.cols) - 0.5) + gy * (y / double(gain.rows) - 0.5));
  if (chance(rng, 0.3)) {
    cv::Mat shade(picture.size(), CV_32F, cv::Scalar(1));
    for (int n = pick(rng, 1, 3); n > 0; --n)
      cv::ellipse(shade, cv::Point(pick(rng, 0, picture.cols), pick(rng, 0, picture.rows)),
                  cv::Size(pick(rng, 20, 90), pick(rng, 15, 60)), pick(rng, 0, 180), 0, 360,
                  cv::Scalar(pickReal(rng, 0.65, 0.85)), cv::FILLED);
    cv::GaussianBlur(shade, shade, cv::Size(), 6);
    gain = gain.mul(shade);
  }
  cv::Mat gain3, f;
  cv::merge(std::vector<cv::Mat>{gain, gain, gain}, gain3);
  picture.convertTo(f, CV_32FC3);
  f = f.mul(gain3);
  f.convertTo(picture, CV_8UC3);
}

// The road left round a marked vehicle's body.
int markMargin(int length) { return (length + 6) / 12; }

std::uint64_t seedOf(VehicleSetSection section, int index) {
  const std::uint64_t stream = section == VehicleSetSection::Training   ? 0x7261696eULL
                               : section == VehicleSetSection::Background ? 0x62616b67ULL
                                                                    : 0x74657374ULL;
  return (stream << 24) ^ (0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(index + 1));
}

} // namespace

VehicleSetPicture vehicleSetPicture(VehicleSetSection section, int index) {
  cv::RNG rng(seedOf(section, index));
  const bool background = section == VehicleSetSection::Background;
  VehicleSetPicture out;
  const cv::Size size = background ? cv::Size(400 + 40 * pick(rng, 0, 4), 260 + 20 * pick(rng, 0, 4))
                                   : cv::Size(320 + 32 * pick(rng, 0, 4), 200 + 20 * pick(rng, 0, 4));
  out.picture.create(size, CV_8UC3);
  const cv::Rect frame(0, 0, size.width, size.height);

  // The vehicles' typical length in this picture and the lanes that fit them.
  // Some background pictures show whole vehicles too small for the
  // detector's window at any scale the trainer searches (a 28 x 16 window
  // holds a vehicle 24 pixels long with its margin; these are at most 21):
  // windows round them, with more road on every side than a marked box has,
  // are negatives the detector must learn.
  const bool tiny = background && chance(rng, 0.4);
  const int typical = tiny ? pick(rng, 10, 19) : pick(rng, 42, 104);
  Road road;
  road.laneHeight = static_cast<int>(typical * 0.5 * pickReal(rng, 1.5, 2.2));
  road.lanes = pick(rng, 1, std::max(1, size.height / road.laneHeight));
  road.top = pick(rng, std::min(0, size.height - road.lanes * road.laneHeight),
                  std::max(0, size.height - road.lanes * road.laneHeight));
  const bool plain = chance(rng, 0.25);
  paintGround(out.picture, road, rng, plain);

  // Vehicles lane by lane, apart from each other. Training and test pictures
  // have whole vehicles (marked) and vehicles mostly outside (not marked);
  // background pictures only vehicles cut by the left or right edge.
  // Close-ups: one vehicle nearly as long as the picture is wide, cut by its
  // left or right edge, so windows inside its body (within the rim, across
  // part of it) are negatives while the whole vehicle never fits a window.
  if (background && chance(rng, 0.5)) {
    const int length = static_cast<int>(size.width * pickReal(rng, 0.9, 1.1));
    const int width = std::min(static_cast<int>(std::lround(length * pickReal(rng, 0.46, 0.54))),
                               size.height - 2);
    const int cut = static_cast<int>(length * pickReal(rng, 0.05, 0.15));
    const int x = chance(rng, 0.5) ? -cut : size.width - length + cut;
    const cv::Rect body(x, pick(rng, 0, size.height - width), length, width);
    const cv::Scalar ground = cv::mean(out.picture(body & frame));
    paintVehicle(out.picture, body, ground, rng);
  }
  const bool noVehicles = background && chance(rng, 0.15);
  for (int lane = 0; lane < road.lanes && !noVehicles; ++lane) {
    std::vector<cv::Rect> inLane;
    for (int tries = 0, n = pick(rng, 1, 2); tries < 12 && n > 0; ++tries) {
      const int length = tiny ? std::min(static_cast<int>(typical * pickReal(rng, 0.85, 1.2)), 21)
                              : std::clamp(static_cast<int>(typical * pickReal(rng, 0.85, 1.2)), 40,
                                           size.width - 8);
      const int width = static_cast<int>(std::lround(length * pickReal(rng, 0.46, 0.54)));
      const int slack = std::max(0, road.laneHeight - width);
      const int y = road.top + lane * road.laneHeight + slack / 2 + pick(rng, -slack / 4, slack / 4);
      // A marked vehicle's box has road round its body on every side, a
      // twelfth of its length wide: the detector learns where a vehicle ends,
      // so a window on a vehicle cut short by the picture's edge fails.
      const int margin = markMargin(length);
      int x = 0;
      bool whole = false;
      if (!tiny && (background || chance(rng, 0.2))) {
        // Cut by an edge: 40-92% visible in the background, at most 70%
        // visible elsewhere, so that a marked vehicle is always whole.
        const double shown = background ? pickReal(rng, 0.4, 0.92) : pickReal(rng, 0.2, 0.7);
        const int inside = static_cast<int>(length * shown);
        x = chance(rng, 0.5) ? inside - length : size.width - inside;
      } else {
        x = pick(rng, margin, size.width - length - margin);
        whole = true;
      }
      const cv::Rect body(x, y, length, width);
      const cv::Rect marked(x - margin, y - margin, length + 2 * margin, width + 2 * margin);
      if (whole && !background && (marked & frame) != marked)
        continue; // its road margin would be cut: neither marked nor background
      bool clear = true;
      for (const cv::Rect& other : inLane)
        clear = clear && (body.x > other.br().x + length / 6 || body.br().x + length / 6 < other.x);
      if (!clear)
        continue;
      inLane.push_back(body);
      --n;
      const cv::Scalar ground = cv::mean(out.picture(body & frame));
      if (chance(rng, 0.7))
        castShadow(out.picture, body, rng);
      paintVehicle(out.picture, body, ground, rng);
      if (whole && !background)
        out.boxes.push_back(marked);
    }
  }
  // Vehicles standing across the road's direction (parked, turning): a
  // detector of vehicles along the lanes must not take them, nor the road
  // beside them.
  for (int n = background && chance(rng, 0.4) ? pick(rng, 1, 3) : 0; n > 0; --n) {
    const int length = pick(rng, 40, std::min(100, size.height - 4));
    const int width = static_cast<int>(std::lround(length * pickReal(rng, 0.46, 0.54)));
    const cv::Rect across(pick(rng, 0, size.width - width), pick(rng, 0, size.height - length),
                          width, length);
    cv::Mat turned;
    cv::rotate(out.picture(across), turned, cv::ROTATE_90_CLOCKWISE);
    const cv::Scalar ground = cv::mean(turned);
    paintVehicle(turned, cv::Rect(0, 0, length, width), ground, rng);
    cv::rotate(turned, out.picture(across), cv::ROTATE_90_COUNTERCLOCKWISE);
  }

  light(out.picture, rng);
  if (chance(rng, 0.6))
    cv::GaussianBlur(out.picture, out.picture, cv::Size(), pickReal(rng, 0.4, 1.3));
  const double noise = pickReal(rng, 0, 7);
  if (noise > 0.5) {
    cv::Mat n(size, CV_16SC3);
    rng.fill(n, cv::RNG::NORMAL, 0, noise);
    cv::Mat f;
    out.picture.convertTo(f, CV_16SC3);
    f += n;
    f.convertTo(out.picture, CV_8UC3);
  }
  out.jpegQuality = pick(rng, 40, 95);
  return out;
}

void writeVehicleSet(const std::string& dir) {
  const std::filesystem::path root = std::filesystem::path(dir) / "vehicles";
  struct Section {
    VehicleSetSection section;
    const char* folder;
    const char* list;
    int count;
  };
  const Section sections[] = {{VehicleSetSection::Training, "train", "info.txt", kTrainingPictures},
                        {VehicleSetSection::Background, "bg", "bg.txt", kBackgroundPictures},
                        {VehicleSetSection::Test, "test", "test.txt", kTestPictures}};
  for (const Section& p : sections) {
    std::filesystem::create_directories(root / p.folder);
    std::ofstream list(root / p.list);
    for (int i = 0; i < p.count; ++i) {
      const VehicleSetPicture picture = vehicleSetPicture(p.section, i);
      char name[32];
      std::snprintf(name, sizeof name, "%s/%04d.jpg", p.folder, i);
      if (!cv::imwrite((root / name).string(), picture.picture,
                       {cv::IMWRITE_JPEG_QUALITY, picture.jpegQuality}))
        throw std::runtime_error("cannot write " + (root / name).string());
      list << name;
      if (p.section != VehicleSetSection::Background) {
        list << ' ' << picture.boxes.size();
        for (const cv::Rect& b : picture.boxes)
          list << ' ' << b.x << ' ' << b.y << ' ' << b.width << ' ' << b.height;
      }
      list << '\n';
    }
    if (!list)
      throw std::runtime_error("cannot write " + (root / p.list).string());
  }
}

} // namespace sample_data
