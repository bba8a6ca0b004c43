// The station's configuration file (TOML): a [station] table, where it
// listens, where it keeps its files and the token that guards it, and one
// [[camera]] table per camera with what traffic_count takes on its command
// line, keys named as its options are (max_missed for --max-missed; lines,
// zones and detectors as lists of what --line, --zone and --detector take).
#ifndef QUILLMOR_STATION_STATION_CONFIG_H
#define QUILLMOR_STATION_STATION_CONFIG_H

#include "network_config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

struct CameraConfig {
  std::string name;  // also its folder under the data folder
  std::string source;
  // The camera's settings as traffic_count's command line gives them, key
  // by key in the order of their names, a list's items in their order
  // ("--line", "0,200,640,200,north", ...), without the SOURCE.
  std::vector<std::string> arguments;
  // The key each argument came from, for messages ("lines").
  std::vector<std::string> keys;
  // Its counting lines as the file gives them ("X1,Y1,X2,Y2[,NAME]"); also
  // among the arguments.
  std::vector<std::string> lines;
  // When a video file's first frame was taken, milliseconds since 1970 UTC
  // (key "start", an ISO 8601 time with its offset); empty: when the
  // station starts counting it.
  std::optional<std::int64_t> startMs;
  // Where it stands, in degrees (keys "latitude", "longitude"), for the
  // network's map and tables.
  std::optional<double> latitude, longitude;
};

struct StationConfig {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string data;   // the folder of the station's files
  std::string token;  // empty: none (only on the loopback)
  std::vector<CameraConfig> cameras;
  // The [network] table: the station's name in the network and where it
  // sends its crossings; empty when the station is on its own.
  std::optional<network::NetworkConfig> network;
  std::string path;   // the file it was read from; empty when read from a text
};

// `text` as a TOML basic string: in double quotes, its quotes and
// backslashes escaped and its control characters written as \n, \t, \r or
// \uXXXX. The configuration's lines are written so, and messages quote
// names so, which keeps a refusal on one line and puts no raw control
// character on a terminal.
std::string quoted(const std::string& text);

// A camera as messages name it: "camera 2 (\"north\")" for the second
// table, or "camera 2" while it has no name; the name quoted as above.
std::string cameraLabel(std::size_t index, const std::string& name);

// Reads the configuration in `text`; `path` names it in messages and its
// folder is where a relative data folder lies. Returns one line per problem,
// each naming the table and key ("camera 2 (\"north\"): key \"lines\": ..."),
// empty when it is sound.
std::vector<std::string> parseStationConfig(std::string_view text, const std::string& path,
                                            StationConfig& config);

// The same for the file at `path` (one problem when it cannot be read: not
// there, no regular file, or larger than 1 MiB).
std::vector<std::string> readStationConfig(const std::string& path, StationConfig& config);

// The configuration `text` with the lines of the camera named `camera` made
// `lines` (texts as --line takes them), and everything else, comments and
// layout too, as it was. False with a line in `error` when the text does not
// parse or has no such camera.
bool withCameraLines(std::string_view text, const std::string& camera,
                     const std::vector<std::string>& lines, std::string& changed,
                     std::string& error);

} // namespace station

#endif // QUILLMOR_STATION_STATION_CONFIG_H
