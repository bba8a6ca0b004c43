// A camera's status in JSON, one form for every reader: the API's
// /api/cameras, and the status and lines the station reports to the network.
#ifndef QUILLMOR_STATION_CAMERA_JSON_H
#define QUILLMOR_STATION_CAMERA_JSON_H

#include "station_model.h"

#include <nlohmann/json.hpp>

namespace station {

// Everything `camera` shows: name, state and since when, frames, drops,
// reconnects, crossings, frames a second, size, each line with its ends
// and its totals in and out, and its view's health ({"state", "since_utc",
// "measured"}; null before its first frame).
nlohmann::json cameraJson(const CameraStatus& camera);

// Its lines alone, as they are counted on: [{"name", "x1", "y1", "x2",
// "y2"}, ...].
nlohmann::json linesJson(const CameraStatus& camera);

} // namespace station

#endif // QUILLMOR_STATION_CAMERA_JSON_H
