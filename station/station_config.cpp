/*
 * Reads the station's TOML configuration into a StationConfig and collects every problem it finds
 * as one line of text rather than stopping at the first. parseStationConfig walks the root tables:
 * readStation fills the listen address, data folder and token, and readCamera turns each
 * [[camera]] table into traffic_count's command-line arguments, with a parallel list naming the
 * key each argument came from. Relative file paths are resolved against the configuration's own
 * folder. withCameraLines rewrites one camera's lines in the original text by splicing at the
 * parser's source positions, so the rest of the file keeps its comments and layout.
 */
#include "station_config.h"

#include "detector_choice.h"
#include "input_file.h"
#include "listen_address.h"
#include "live_connection.h"
#include "traffic_count_options.h"

#include <toml++/toml.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace station {
namespace {

namespace fs = std::filesystem;

// The outputs of a camera are the station's to name.
const std::set<std::string> kStationsOwn = {"csv", "json", "no_window", "snapshot", "movements",
                                            "intervals"};
// A camera's keys that are no option of traffic_count's, and options that
// are no keys (the station's names for them are these: lines, zones,
// shadows).
const std::set<std::string> kCameraOwn = {"source", "start", "lines", "zones", "latitude",
                                          "longitude"};
// These are real traffic_count options that are refused as keys, so a table must write "lines"
// rather than "line"; "no_shadows" is reached only through the key "shadows".
const std::set<std::string> kNotKeys = {"line", "zone", "no_shadows", "help"};
// Keys whose value is a file, taken from the configuration's folder when
// relative.
const std::set<std::string> kFileKeys = {"calibration", "mask", "classes", "classifier"};

// A configuration this large is no configuration; the limit keeps a path
// to /dev/zero or a huge file from filling the memory.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::string inQuotes(const std::string& s) { return quoted(s); }

// The key each of traffic_count's options has in a camera's table
// ("--max-speed": "max_speed"), and whether it takes a value.
const std::map<std::string, bool>& cameraKeys() {
  // Built once, on the first call. For "--max-speed", substr(2) gives "max-speed" and the replace
  // gives "max_speed", which is mapped to whether the option takes a value.
  static const std::map<std::string, bool> keys = [] {
    std::map<std::string, bool> all;
    for (const auto& [option, takesValue] : counting::trafficCountOptionNames()) {
      std::string key = option.substr(2);
      std::replace(key.begin(), key.end(), '-', '_');
      all[key] = takesValue;
    }
    return all;
  }();
  return keys;
}

// An empty or absolute name is returned unchanged. Otherwise it is joined to the folder and
// normalized, so "clips/../a.mp4" under "/srv/st" becomes "/srv/st/a.mp4".
std::string fromFolder(const fs::path& folder, const std::string& file) {
  if (file.empty() || fs::path(file).is_absolute())
    return file;
  return (folder / file).lexically_normal().string();
}

// A detector text with its files taken from the configuration's folder.
std::string detectorFromFolder(const fs::path& folder, const std::string& text) {
  std::string error;
  // A DNN choice carries a second file in `extra`, and both are resolved; other file-backed kinds
  // resolve only `path`.
  auto choice = detection::parseDetectorChoice(text, error);
  if (!choice || choice->kind == detection::DetectorChoice::Motion)
    return text;  // refused or checked later, as traffic_count would
  choice->path = fromFolder(folder, choice->path);
  if (choice->kind == detection::DetectorChoice::Dnn)
    choice->extra = fromFolder(folder, choice->extra);
  return detection::formatDetectorChoice(*choice);
}

// A camera's source: a video file named relative to the configuration is
// taken from its folder, as the other files are; a camera's number, a
// device or a stream is as given.
std::string sourceFromFolder(const fs::path& folder, const std::string& source) {
  // An all-digit source such as "0" is a camera's number, and a "file:" prefix is kept as written.
  // Only what classifySource calls a plain file is resolved against the folder.
  if (source.find_first_not_of("0123456789") == std::string::npos ||
      source.rfind("file:", 0) == 0 ||
      live::classifySource(source).kind != live::SourceKind::File)
    return source;
  return fromFolder(folder, source);
}

std::string number(double v) {
  char text[40];
  // %.17g writes enough digits for the text to read back as the same double, so 0.1 is passed on
  // as "0.10000000000000001".
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}


// The name becomes a folder under the data folder, so "." and "..", path separators and anything
// outside letters, digits, '-', '_' and '.' are refused.
bool goodCameraName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..")
    return false;
  // The station's own files lie beside the cameras' folders.
  if (name.rfind("station.", 0) == 0)
    return false;
  for (const char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// A TOML date-time with its offset ("2026-12-12T08:00:00+01:00"), given
// as one or as a string, in milliseconds since 1970 UTC; empty for anything
// else, a local time without its offset among them.
std::optional<std::int64_t> startTime(const toml::node& node) {
  std::optional<toml::date_time> time = node.value<toml::date_time>();
  // A string is read by parsing a one-key document "start = <text>", so the same TOML date-time
  // rules apply to it. The size check refuses text that smuggles in further keys.
  if (const auto text = node.value<std::string>()) {
    try {
      const toml::table one = toml::parse("start = " + *text);
      if (one.size() == 1)
        time = one["start"].value<toml::date_time>();
    } catch (const toml::parse_error&) {
    }
  }
  // A local date-time has no offset and cannot be placed in UTC, so it gives nothing.
  if (!time || !time->offset)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = time->date.year - 1900;
  tm.tm_mon = time->date.month - 1;
  tm.tm_mday = time->date.day;
  tm.tm_hour = time->time.hour;
  tm.tm_min = time->time.minute;
  tm.tm_sec = time->time.second;
  // timegm reads the fields as if they were UTC, and the offset is then subtracted: 09:00:00+01:00
  // reads as 09:00, and subtracting 60 minutes × 60 s gives 08:00 UTC. Nanoseconds add whole
  // milliseconds only.
  return (static_cast<std::int64_t>(timegm(&tm)) - time->offset->minutes * 60LL) * 1000 +
         time->time.nanosecond / 1000000;
}

void readStation(const toml::table& table, const fs::path& folder, StationConfig& config,
                 std::vector<std::string>& problems) {
  const auto say = [&](const std::string& key, const std::string& what) {
    problems.push_back("[station]: key " + inQuotes(key) + ": " + what);
  };
  bool haveData = false;
  // Every key is checked, and the message for an unknown key lists the three the table accepts.
  for (const auto& [key, node] : table) {
    const std::string k(key.str());
    const auto text = node.value<std::string>();
    if (k != "listen" && k != "data" && k != "token") {
      say(k, "unknown (the station's keys are listen, data and token)");
    } else if (!node.is_string()) {
      say(k, "must be a string");
    } else if (k == "listen") {
      std::string why;
      if (!web::readListen(*text, config.host, config.port, why))
        say(k, inQuotes(*text) + ": " + why);
    } else if (k == "data") {
      if (text->empty())
        say(k, "is empty");
      // The value is stored even when it is empty. The problem already recorded keeps such a
      // configuration from being used.
      config.data = fromFolder(folder, *text);
      haveData = true;
    } else if (k == "token") {
      // A short token is still stored, but it is reported as a problem.
      if (text->size() < 8)
        say(k, "is shorter than 8 characters");
      config.token = *text;
    }
  }
  if (!haveData)
    problems.push_back("[station]: key \"data\" is missing: the folder of the station's files");
}

void readCamera(std::size_t index, const toml::table& table, const fs::path& folder,
                CameraConfig& camera, std::vector<std::string>& problems) {
  // The name is read before anything else so that every later message for this table carries it in
  // its label.
  if (const auto name = table["name"].value<std::string>())
    camera.name = *name;
  const std::string where = cameraLabel(index, camera.name);
  const auto say = [&](const std::string& key, const std::string& what) {
    problems.push_back(where + ": key " + inQuotes(key) + ": " + what);
  };
  // flag and add keep `keys` the same length as `arguments`. add pushes the key twice, once for
  // the option and once for its value, so keys[i] always names arguments[i].
  const auto flag = [&](const std::string& key, const std::string& option) {
    camera.arguments.push_back(option);
    camera.keys.push_back(key);
  };
  const auto add = [&](const std::string& key, const std::string& option, const std::string& value) {
    flag(key, option);
    camera.arguments.push_back(value);
    camera.keys.push_back(key);
  };
  if (!table.contains("name"))
    problems.push_back(where + ": key \"name\" is missing");
  else if (!table["name"].is_string() || !goodCameraName(camera.name))
    say("name", "must be 1 to 64 letters, digits, '-', '_' or '.', not beginning \"station.\" "
                "(it names the camera's folder, beside the station's own files)");
  if (!table.contains("source"))
    problems.push_back(where + ": key \"source\" is missing: a video file, camera or stream URL");

  for (const auto& [key, node] : table) {
    const std::string k(key.str());
    std::string option = "--" + k;
    // The option is the key with underscores turned into dashes, as cameraKeys maps them the other
    // way.
    for (char& c : option)
      c = c == '_' ? '-' : c;
    if (k == "name")
      continue;
    // "shadows" is looked up as "no_shadows", because the option it stands for is --no-shadows.
    const auto known = cameraKeys().find(k == "shadows" ? "no_shadows" : k);
    // Output keys are checked first, so a key like "csv" is refused as the station's own, not as
    // unknown.
    if (kStationsOwn.count(k)) {
      say(k, "the station names each camera's files itself");
    } else if (!kCameraOwn.count(k) && (known == cameraKeys().end() || kNotKeys.count(k))) {
      say(k, "unknown");
    } else if (k == "source") {
      if (const auto s = node.value<std::string>(); s && !s->empty())
        camera.source = sourceFromFolder(folder, *s);
      else
        say(k, "must be a string: a video file, camera or stream URL");
    } else if (k == "latitude" || k == "longitude") {
      std::string why;
      (k == "latitude" ? camera.latitude : camera.longitude) =
          network::readCoordinate(node, k == "longitude", why);
      if (!why.empty())
        say(k, why);
    } else if (k == "start") {
      camera.startMs = startTime(node);
      if (!camera.startMs)
        say(k, "must be an ISO 8601 time with its offset, \"2026-12-12T08:00:00Z\" or "
               "\"2026-12-12T09:00:00+01:00\": when the video's first frame was taken");
    } else if (k == "detector" || k == "lines" || k == "zones" || k == "keep") {
      // One text or a list of texts.
      std::vector<std::string> items;
      bool ok = true;
      // One text becomes a list of one. In a list, a single item that is not a string refuses the
      // whole key.
      if (const auto s = node.value<std::string>()) {
        items.push_back(*s);
      } else if (const toml::array* list = node.as_array()) {
        for (const toml::node& item : *list) {
          const auto entry = item.value<std::string>();
          ok = ok && entry.has_value();
          if (entry)
            items.push_back(*entry);
        }
      } else {
        ok = false;
      }
      if (!ok || (k == "keep" && items.empty())) {
        say(k, "must be a string or a list of strings");
        continue;
      }
      // The kept items become one comma-joined value: ["car", "bus"] gives "--keep car,bus".
      if (k == "keep") {
        std::string joined;
        for (const std::string& s : items)
          joined += (joined.empty() ? "" : ",") + s;
        add(k, option, joined);
      } else {
        // Detectors, lines and zones repeat their option once per item, "--line A --line B", in
        // list order.
        const std::string each = k == "detector" ? "--detector" : k == "lines" ? "--line" : "--zone";
        for (const std::string& s : items)
          add(k, each, k == "detector" ? detectorFromFolder(folder, s) : s);
        // The lines are also kept apart as written, unresolved, besides being among the arguments.
        if (k == "lines")
          camera.lines = items;
      }
    } else if (k == "shadows") {
      // Only false adds --no-shadows; true adds nothing, since shadows are the default.
      if (!node.is_boolean())
        say(k, "must be true or false");
      else if (!node.value<bool>().value_or(true))
        flag(k, "--no-shadows");
    } else if (k == "follow_view") {
      // On unless the camera's table turns it off (see cameraOptions).
      if (!node.is_boolean())
        say(k, "must be true or false");
      else
        flag(k, *node.value<bool>() ? "--follow-view" : "--follow-view=false");
    } else if (!known->second) {
      if (!node.is_boolean())
        say(k, "must be true or false");
      else if (*node.value<bool>())
        flag(k, option);
    } else if (node.is_boolean()) {
      say(k, "must be a string or a number");
    } else if (node.is_integer()) {
      add(k, option, std::to_string(*node.value<std::int64_t>()));
    } else if (node.is_floating_point()) {
      const double v = *node.value<double>();
      if (!std::isfinite(v))
        say(k, "must be a finite number");
      else
        add(k, option, number(v));
    } else if (const auto s = node.value<std::string>()) {
      // Only the keys in kFileKeys are resolved against the folder; any other string passes
      // through as given.
      add(k, option, kFileKeys.count(k) ? fromFolder(folder, *s) : *s);
    } else {
      say(k, "must be a string or a number");
    }
  }
}

} // namespace

std::string cameraLabel(std::size_t index, const std::string& name) {
  // The index counts from 0 and is shown counting from 1: index 1 named "north" gives camera 2
  // ("north").
  return "camera " + std::to_string(index + 1) + (name.empty() ? "" : " (" + quoted(name) + ")");
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> parseStationConfig(std::string_view text, const std::string& path,
                                            StationConfig& config) {
  // The configuration is reset first, so nothing from an earlier read survives into this one.
  config = StationConfig();
  std::vector<std::string> problems;
  toml::table root;
  // When the text does not parse, that single problem is the whole answer.
  if (std::string problem; !network::parseConfigText(text, path, root, problem))
    return {problem};
  // The folder is made absolute, so relative paths stay right even when `path` itself is relative.
  const fs::path folder = fs::absolute(fs::path(path)).parent_path();
  bool haveStation = false;
  for (const auto& [key, node] : root) {
    const std::string k(key.str());
    if (k == "station" && node.is_table()) {
      haveStation = true;
      readStation(*node.as_table(), folder, config, problems);
    } else if (k == "camera" && node.is_array_of_tables()) {
      const toml::array& cameras = *node.as_array();
      for (std::size_t i = 0; i < cameras.size(); ++i) {
        CameraConfig camera;
        readCamera(i, *cameras[i].as_table(), folder, camera, problems);
        config.cameras.push_back(std::move(camera));
      }
    } else if (k == "network" && node.is_table()) {
      config.network.emplace();
      network::readNetworkTable(*node.as_table(), folder, *config.network, problems);
    } else {
      problems.push_back(inQuotes(k) + ": unknown (the file has a [station] table, [[camera]] "
                                     "tables and a [network] table)");
    }
  }
  if (!haveStation)
    problems.push_back("[station]: the table is missing");
  if (config.cameras.empty())
    problems.push_back("[[camera]]: no camera is configured");
  std::set<std::string> names;
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const std::string& name = config.cameras[i].name;
    // The first camera with a name keeps it, and each later camera with the same name is reported.
    // Empty names were already reported as missing.
    if (!name.empty() && !names.insert(name).second)
      problems.push_back(cameraLabel(i, name) + ": key \"name\": another camera has this name");
  }
  // This is checked only when a [station] table was read, since otherwise the host is just the
  // default.
  if (haveStation && !web::isLoopback(config.host) && config.token.empty())
    problems.push_back("[station]: key \"listen\": " + inQuotes(config.host) +
                       " is not the loopback; give a \"token\" to listen there");
  return problems;
}

std::vector<std::string> readStationConfig(const std::string& path, StationConfig& config) {
  std::string text, error;
  if (!runtime::readRegularFile(path, kMaxConfigBytes, text, error))
    return {"the configuration: " + error};
  std::vector<std::string> problems = parseStationConfig(text, path, config);
  // The path is set after parsing because parseStationConfig resets the whole configuration.
  config.path = path;
  return problems;
}

namespace {

// The byte in `text` at a parser's line and column (both from 1; columns
// count characters, not bytes); npos when there is no such place.
std::size_t offsetOf(std::string_view text, const toml::source_position& at) {
  std::size_t offset = 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos)
      return offset;
    ++offset;
  }
  // Each column step moves past one lead byte and then its 10xxxxxx continuation bytes. In "é=1",
  // column 2 is byte offset 2.
  for (toml::source_index column = 1; column < at.column; ++column) {
    if (offset >= text.size())
      return std::string_view::npos;
    ++offset;
    // The rest of a character of several bytes.
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
      ++offset;
  }
  return offset;
}

} // namespace

bool withCameraLines(std::string_view text, const std::string& camera,
                     const std::vector<std::string>& lines, std::string& changed,
                     std::string& error) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    error = "it no longer reads as TOML (line " + std::to_string(e.source().begin.line) + ": " +
            std::string(e.description()) + ")";
    return false;
  }
  const toml::table* table = nullptr;
  // The loop keeps the last table whose name matches; a configuration that parsed cleanly has only
  // one.
  if (const toml::array* cameras = root["camera"].as_array())
    for (const toml::node& node : *cameras)
      if (const toml::table* t = node.as_table(); t && (*t)["name"].value<std::string>() == camera)
        table = t;
  if (!table) {
    error = "it has no camera named " + inQuotes(camera);
    return false;
  }
  // The new value is written as a TOML array of quoted strings, in the form that quoted()
  // produces.
  std::string value = "[";
  for (std::size_t i = 0; i < lines.size(); ++i)
    value += (i ? ", " : "") + quoted(lines[i]);
  value += "]";

  std::size_t from = 0, to = 0;
  // Only the old value's span, from its begin to its end, is replaced, so the key and any comment
  // after it on the line stay.
  if (const toml::node* old = table->get("lines")) {
    from = offsetOf(text, old->source().begin);
    to = offsetOf(text, old->source().end);
  } else {
    // No lines yet: a key of their own on the line after the table's header.
    const std::size_t header = offsetOf(text, table->source().begin);
    const std::size_t end = header == std::string_view::npos ? header : text.find('\n', header);
    from = to = end == std::string_view::npos ? text.size() : end + 1;
    // When the header is on the file's last line with no newline after it, a newline is written
    // before the new key, which then goes at the end of the text.
    value = (end == std::string_view::npos ? "\n" : "") + std::string("lines = ") + value + "\n";
  }
  // Positions the text cannot hold, or a span that runs backwards, refuse the change rather than
  // splicing wrongly.
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) {
    error = "the lines of camera " + inQuotes(camera) + " cannot be found in it";
    return false;
  }
  changed = std::string(text.substr(0, from)) + value + std::string(text.substr(to));
  return true;
}

} // namespace station
