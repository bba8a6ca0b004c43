// The one shape of a refusal a web service of the suite gives, whoever refuses
// (the login check or a route): a status and a JSON body naming why.
#ifndef QUILLMOR_WEB_WEB_ANSWER_H
#define QUILLMOR_WEB_WEB_ANSWER_H

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace web {

// Answers `status` with {"error": why}.
inline void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", why}}.dump(), "application/json");
}

} // namespace web

#endif // QUILLMOR_WEB_WEB_ANSWER_H
