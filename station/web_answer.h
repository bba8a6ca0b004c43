// The one shape of a refusal the station's web side gives, whoever refuses
// (the login check or a route): a status and a JSON body naming why.
#ifndef QUILLMOR_STATION_WEB_ANSWER_H
#define QUILLMOR_STATION_WEB_ANSWER_H

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace station {

// Answers `status` with {"error": why}.
inline void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

} // namespace station

#endif // QUILLMOR_STATION_WEB_ANSWER_H
