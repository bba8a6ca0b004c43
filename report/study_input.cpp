// Reading a study's summaries and pictures, bounded: see study_input.h.
#include "study_input.h"

#include "input_file.h"
#include "summary_fields.h"

#include <algorithm>
#include <filesystem>

namespace report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The most the report reads of each file: far more than any summary or
// picture holds, so that a wrong path cannot exhaust the memory.
constexpr std::size_t kMaxSummaryBytes = 256u << 20;
constexpr std::size_t kMaxSnapshotBytes = 64u << 20;

// A summary nests a few levels; one that nests deeper is no summary, and
// walking it (the parameters table, the JSON writer) would recurse as deep.
constexpr int kMaxJsonDepth = 64;

struct TooDeep {};

// The JSON of `bytes`, discarded when it is no JSON; TooDeep is thrown as
// soon as the parser reaches kMaxJsonDepth, before it holds more.
json parseSummary(const std::string& bytes) {
  const json::parser_callback_t depthLimit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  return json::parse(bytes, depthLimit, false);
}

bool readCamera(const fs::path& path, CameraSummary& camera, std::string& error) {
  camera.path = path.string();
  camera.name = path.stem().string();
  std::string bytes;
  if (!runtime::readRegularFile(camera.path, kMaxSummaryBytes, bytes, error))
    return false;
  try {
    camera.summary = parseSummary(bytes);
  } catch (const TooDeep&) {
    error = "\"" + camera.path + "\" nests deeper than " + std::to_string(kMaxJsonDepth) +
            " levels; it is no traffic_count summary";
    return false;
  }
  if (camera.summary.is_discarded()) {
    error = "\"" + camera.path + "\" is not JSON";
    return false;
  }
  const json* lines = member(camera.summary, "lines");
  const json* video = member(camera.summary, "video");
  if (!lines || !lines->is_array() || !video || !video->is_string()) {
    error = "\"" + camera.path + "\" is not a traffic_count summary (it lacks \"video\" or \"lines\")";
    return false;
  }

  const std::string snapshot = text(camera.summary, "snapshot");
  if (snapshot.empty()) {
    camera.snapshotNote = "No camera picture: the run was made without --snapshot.";
    return true;
  }
  fs::path picture(snapshot);
  if (picture.is_relative())
    picture = path.parent_path() / picture;
  camera.snapshotPath = picture.string();
  std::string png, reason;
  if (!runtime::readRegularFile(camera.snapshotPath, kMaxSnapshotBytes, png, reason))
    camera.snapshotNote = "No camera picture: " + reason + ".";
  else if (png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
    camera.snapshotNote = "No camera picture: the snapshot " + picture.string() + " is not a PNG picture.";
  else
    camera.snapshotPng = std::move(png);
  return true;
}

} // namespace

bool readStudy(const std::string& path, StudyInput& input, std::string& error) {
  input = StudyInput{};
  input.source = path;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    error = "cannot read \"" + path + "\": " + (ec ? ec.message() : "no such file or folder");
    return false;
  }
  if (!fs::is_directory(status)) {
    input.cameras.emplace_back();
    return readCamera(path, input.cameras.back(), error);
  }
  // A batch's output folder: a summary per camera beside its CSV.
  input.batch = true;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (p.extension() == ".json" && name[0] != '.' && it->is_regular_file())
      files.push_back(p);
  }
  if (ec) {
    error = "cannot read the folder \"" + path + "\": " + ec.message();
    return false;
  }
  if (files.empty()) {
    error = "the folder \"" + path + "\" holds no summary (*.json)";
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    input.cameras.emplace_back();
    if (!readCamera(file, input.cameras.back(), error))
      return false;
  }
  return true;
}

} // namespace report
