// Changing a running camera's lines: from the page's line editor, kept in
// the configuration file (read as it is now, changed in that camera's lines
// alone, checked and written whole), and from a re-read configuration.
#include "station_camera.h"

#include "whole_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace station {

namespace {

std::string coordinate(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  std::string s = text;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
    s.resize(s.size() - 2);
  return s;
}

// A line as --line takes it, ends to a tenth of a pixel.
std::string lineText(const counting::CountingLine& line) {
  return coordinate(line.a.x) + "," + coordinate(line.a.y) + "," + coordinate(line.b.x) + "," +
         coordinate(line.b.y) + "," + line.name;
}

// The lines in `texts`, or a line saying what is wrong with them: the rule
// every line of the suite is held to, and within reach of the camera's
// `frame` (when its size is known).
std::string readLines(const std::vector<std::string>& texts, cv::Size frame,
                      std::vector<counting::CountingLine>& lines) {
  if (const auto problems = counting::parseLines(texts, lines); !problems.empty())
    return problems.front();
  if (frame.area() > 0)
    for (const counting::CountingLine& line : lines)
      if (std::string far = counting::placementProblem(line, frame); !far.empty())
        return far;
  return {};
}

} // namespace

std::string Station::setLines(const std::string& name, const std::vector<counting::CountingLine>& given,
                              bool& fileRefused) {
  Camera* camera = find(name);
  if (!camera)
    return "no camera \"" + name + "\"";
  {
    std::lock_guard<std::mutex> lock(camera->mutex);
    if (camera->shown.state == "ended" || camera->shown.state == "failed")
      return "camera " + name + " is not counting (" + camera->shown.state + ")";
  }
  // The lines as the file will keep them, and as read back from there.
  std::vector<std::string> texts;
  for (const counting::CountingLine& line : given)
    texts.push_back(lineText(line));
  std::vector<counting::CountingLine> lines;
  cv::Size frame;
  {
    std::lock_guard<std::mutex> lock(camera->mutex);
    frame = cv::Size(camera->shown.width, camera->shown.height);
  }
  if (std::string wrong = readLines(texts, frame, lines); !wrong.empty())
    return wrong;

  std::lock_guard<std::mutex> lock(configMutex_);
  if (!config_.path.empty()) {
    // The file as it is now (a person may have edited it since the start),
    // changed in the camera's lines alone, checked, then written whole.
    // Whatever stops it from here on is the file's doing, not the lines'.
    fileRefused = true;
    std::ifstream in(config_.path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof())
      return "cannot read the configuration \"" + config_.path + "\"";
    std::string changed, error;
    if (!withCameraLines(text, name, texts, changed, error))
      return "the configuration \"" + config_.path + "\" was not changed: " + error;
    StationConfig check;
    const std::vector<std::string> problems = parseStationConfig(changed, config_.path, check);
    const auto same = std::find_if(check.cameras.begin(), check.cameras.end(),
                                   [&](const CameraConfig& c) { return c.name == name; });
    if (!problems.empty() || same == check.cameras.end() || same->lines != texts)
      return "the configuration \"" + config_.path + "\" was not changed: " +
             (problems.empty() ? "the new lines do not read back" : problems.front());
    // Written as it is: the token it may hold stays behind its mode, a
    // link stays a link, and a file the station may not give back to its
    // owner is refused, not taken over.
    if (!runtime::writeWholeFile(config_.path, changed, error))
      return "the lines were not saved: " + error;
    fileRefused = false;
  }
  for (CameraConfig& c : config_.cameras)
    if (c.name == name)
      c.lines = texts;
  camera->lineChanges.post(lines);
  std::string said;
  for (const counting::CountingLine& line : lines)
    said += (said.empty() ? "" : ", ") + line.name;
  say("camera " + name + ": counting on the lines " + said + " from the next frame");
  return {};
}

void Station::reload() {
  if (config_.path.empty())
    return;
  StationConfig fresh;
  std::vector<std::string> problems = readStationConfig(config_.path, fresh);
  // Held to what --check and the start hold it to.
  cameraOptions(fresh, problems);
  if (!problems.empty()) {
    for (const std::string& problem : problems)
      say(config_.path + ": " + problem);
    say("the configuration was not applied; counting goes on as before");
    return;
  }
  std::lock_guard<std::mutex> lock(configMutex_);
  bool otherChanges = fresh.host != config_.host || fresh.port != config_.port ||
                      fresh.data != config_.data || fresh.token != config_.token ||
                      fresh.cameras.size() != config_.cameras.size() ||
                      fresh.network != config_.network;
  int applied = 0;
  for (const CameraConfig& now : fresh.cameras) {
    auto before = std::find_if(config_.cameras.begin(), config_.cameras.end(),
                               [&](const CameraConfig& c) { return c.name == now.name; });
    Camera* camera = find(now.name);
    if (before == config_.cameras.end() || !camera) {
      otherChanges = true;
      continue;
    }
    // Everything but the lines as before?
    const auto withoutLines = [](const CameraConfig& c) {
      std::vector<std::string> rest;
      for (std::size_t i = 0; i < c.arguments.size(); ++i)
        if (c.keys[i] != "lines")
          rest.push_back(c.arguments[i]);
      return rest;
    };
    if (now.source != before->source || withoutLines(now) != withoutLines(*before) ||
        now.latitude != before->latitude || now.longitude != before->longitude)
      otherChanges = true;
    if (now.lines == before->lines)
      continue;
    std::vector<counting::CountingLine> lines;
    std::vector<std::string> texts = now.lines;
    cv::Size frame;
    {
      std::lock_guard<std::mutex> shownLock(camera->mutex);
      frame = cv::Size(camera->shown.width, camera->shown.height);
    }
    if (texts.empty())  // none given: the default line, as at the start
      texts.push_back(lineText(counting::defaultLine(frame)));
    if (const std::string wrong = readLines(texts, frame, lines); !wrong.empty()) {
      say("camera " + now.name + ": lines not applied: " + wrong);
      continue;
    }
    before->lines = now.lines;
    camera->lineChanges.post(lines);
    ++applied;
    say("camera " + now.name + ": lines re-read; counting on them from the next frame");
  }
  if (otherChanges)
    say("configuration re-read: changes other than lines apply when the station starts again");
  else if (applied == 0)
    say("configuration re-read: no line changed");
}

} // namespace station
