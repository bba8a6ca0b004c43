/*
 * Turns the `--detector` text into a DetectorChoice, writes a choice back out, and reads a file of
 * class names. The text is cut at its first colon into a kind and the rest. motion must stand
 * alone, while cascade and dnn need a non-empty rest, which is cut at its last "=" into a path and
 * an optional value. Every refusal goes through one helper that puts the quoted text first, so
 * each error is one line naming what was given.
 */
#include "detector_choice.h"

#include "cascade_detector.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace detection {
namespace {

// This is the reason given when the part before the colon is no known kind, an empty text
// included.
const char* const kForms = "expected cascade:FILE[=CLASS], motion or dnn:MODEL[=CONFIG]";

// "FILE" or "FILE=VALUE", split at the last "=".
std::pair<std::string, std::optional<std::string>> splitLast(const std::string& text) {
  // rfind takes the last "=", so "run=2/bus.xml=bus" gives the path "run=2/bus.xml" and the value
  // "bus".
  const std::size_t eq = text.rfind('=');
  if (eq == std::string::npos)
    return {text, std::nullopt};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return {};
  // Once a first non-space exists, find_last_not_of finds one too: "  bus \r" gives first 2 and
  // last 4, which leaves "bus".
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

std::optional<DetectorChoice> parseDetectorChoice(const std::string& text, std::string& error) {
  const auto refuse = [&](const std::string& why) -> std::optional<DetectorChoice> {
    error = "--detector \"" + text + "\": " + why;
    return std::nullopt;
  };
  const std::size_t colon = text.find(':');
  // With no colon, substr up to npos takes the whole text as the kind, so "cars.xml" is refused as
  // an unknown kind.
  const std::string kind = text.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  DetectorChoice choice;
  if (kind == "motion") {
    if (colon != std::string::npos)
      return refuse("motion takes nothing after it");
    choice.kind = DetectorChoice::Motion;
    return choice;
  }
  if (kind != "cascade" && kind != "dnn")
    return refuse(kForms);
  // This covers both "cascade" with no colon and "cascade:" with nothing after the colon.
  if (colon == std::string::npos || rest.empty())
    return refuse(kind == "cascade" ? "no cascade file (cascade:FILE[=CLASS])"
                                    : "no model file (dnn:MODEL[=CONFIG])");
  const auto [path, value] = splitLast(rest);
  if (kind == "cascade") {
    if (path.empty())
      return refuse("no cascade file before \"=\" (cascade:FILE[=CLASS])");
    if (value && value->empty())
      return refuse("no class after \"=\" (cascade:FILE[=CLASS])");
    choice.kind = DetectorChoice::Cascade;
    choice.path = path;
    // Without "=", the class comes from labelFromPath; a path such as "models/" that yields an
    // empty class is refused just below.
    choice.extra = value ? *value : labelFromPath(path);
    if (choice.extra.empty())
      return refuse("the file's name gives no class; name one (cascade:FILE=CLASS)");
    return choice;
  }
  if (path.empty())
    return refuse("no model file before \"=\" (dnn:MODEL[=CONFIG])");
  if (value && value->empty())
    return refuse("no config file after \"=\" (dnn:MODEL[=CONFIG])");
  choice.kind = DetectorChoice::Dnn;
  choice.path = path;
  // A network given without "=" keeps an empty config, and formatDetectorChoice then leaves the
  // "=" out.
  choice.extra = value.value_or("");
  return choice;
}

std::string formatDetectorChoice(const DetectorChoice& choice) {
  switch (choice.kind) {
  case DetectorChoice::Cascade:
    return "cascade:" + choice.path + "=" + choice.extra;
  case DetectorChoice::Motion:
    return "motion";
  case DetectorChoice::Dnn:
    return "dnn:" + choice.path + (choice.extra.empty() ? "" : "=" + choice.extra);
  }
  // This line is reached only for a kind value outside the three enumerators.
  return {};
}

bool readClassNames(const std::string& path, std::vector<std::string>& names, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the class names \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  // names is cleared only after the file has opened, so a missing file leaves the caller's names
  // as they were.
  names.clear();
  for (std::string line; std::getline(in, line);)
    if (const std::string name = trimmed(line); !name.empty())
      names.push_back(name);
  // getline also stops at end of file; only bad() marks a read that actually failed.
  if (in.bad()) {
    error = "cannot read the class names \"" + path + "\": a read failed";
    return false;
  }
  if (names.empty()) {
    error = "the class names \"" + path + "\" name no class (one a line)";
    return false;
  }
  return true;
}

} // namespace detection
