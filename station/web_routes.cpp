// What the station's web side answers, address by address: the dashboard
// and Chart.js, the cameras and their live pictures, the counts, crossings
// and latest crossings from the database, the metrics, and the line editor.
// Who may ask is settled before any of these (web_auth.h).
#include "station_web.h"

#include "crossing_store.h"
#include "csv_field.h"
#include "utc.h"
#include "camera_json.h"
#include "station_metrics.h"
#include "web_answer.h"
#include "request_range.h"
#include "web_auth.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

namespace station {

extern const char* const kDashboardPage;  // dashboard.html, built in

namespace {

using httplib::Request;
using httplib::Response;
using web::readRange;
using web::refuse;
using web::sameText;

// Rows of the crossings CSV read from the database at a time: the answer
// goes out a page at a time, so memory stays bounded however long the range.
const std::size_t kCsvPageRows = 5000;

// Each web thread reads the database on a connection of its own.
CrossingReader* readerFor(const std::string& path, std::string& error) {
  thread_local std::unique_ptr<CrossingReader> reader;
  thread_local std::string openedPath;
  if (!reader || openedPath != path) {
    reader = CrossingReader::open(path, error);
    openedPath = path;
  }
  return reader.get();
}

// One crossing as a row of the CSV export.
std::string csvRow(const CrossingRecord& r) {
  const auto decimal = [](const std::optional<double>& v) {
    char text[32] = "";
    if (v)
      std::snprintf(text, sizeof text, "%.1f", *v);
    return std::string(text);
  };
  return runtime::utcText(r.utcMs) + "," + runtime::csvField(r.camera) + "," + runtime::csvField(r.line) +
         "," + (r.in ? "in" : "out") + "," + runtime::csvField(r.label) + "," +
         decimal(r.speedKmh) + "," + decimal(r.lengthM) + "," + std::to_string(r.track) + "," +
         std::to_string(r.frame) + "\n";
}

} // namespace

void StationWeb::routes(httplib::Server& s) {

  s.Get("/", [this](const Request&, Response& res) {
    // The token for changes goes into the page: another site's page cannot
    // read it, so it cannot make the browser change the station.
    std::string page = kDashboardPage;
    const std::string mark = "@CHANGE_TOKEN@";
    const std::size_t at = page.find(mark);
    if (at != std::string::npos)
      page.replace(at, mark.size(), changeToken_);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob: data:; style-src 'self' "
                   "'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    res.set_content(page, "text/html; charset=utf-8");
  });
  s.Get("/chart.js", [this](const Request&, Response& res) {
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(chartJs_, "text/javascript");
  });

  s.Get("/api/cameras", [this](const Request&, Response& res) {
    nlohmann::json cameras = nlohmann::json::array();
    for (const CameraStatus& c : model_.cameras())
      cameras.push_back(cameraJson(c));
    res.set_content(cameras.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });

  s.Get("/api/counts", [this](const Request& req, Response& res) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    int interval = 900;
    if (req.has_param("interval")) {
      const std::string text = req.get_param_value("interval");
      if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) < 60 || std::stoi(text) > 86400)
        return refuse(res, 400, "interval: seconds from 60 to 86400");
      interval = std::stoi(text);
    }
    const std::int64_t intervals = (to - from) / (interval * 1000LL) + 1;
    if (intervals > settings_.maxIntervals)
      return refuse(res, 413, "the range holds " + std::to_string(intervals) + " intervals of " +
                                  std::to_string(interval) + " s; at most " +
                                  std::to_string(settings_.maxIntervals) +
                                  " at once: ask for a shorter range or a longer interval");
    CrossingReader* reader = readerFor(settings_.database, why);
    std::vector<CountBin> bins;
    std::vector<QualityBin> told;
    if (!reader || !reader->counts(req.get_param_value("camera"), from, to, interval, bins, why) ||
        !reader->quality(req.get_param_value("camera"), from, to, interval, told, why))
      return refuse(res, 500, "the database cannot be read: " + why);
    // Each interval's view quality, with its counts and on its own (a
    // blocked camera's intervals may count nothing at all).
    std::map<std::pair<std::int64_t, std::string>, const QualityBin*> byBin;
    nlohmann::json quality = nlohmann::json::array();
    for (const QualityBin& q : told) {
      byBin[{q.startMs, q.camera}] = &q;
      quality.push_back({{"start", runtime::utcText(q.startMs)}, {"camera", q.camera},
                         {"quality", q.quality}, {"state", q.state}});
    }
    nlohmann::json rows = nlohmann::json::array();
    for (const CountBin& b : bins) {
      const auto q = byBin.find({b.startMs, b.camera});
      rows.push_back({{"start", runtime::utcText(b.startMs)}, {"camera", b.camera}, {"line", b.line},
                      {"direction", b.direction}, {"class", b.label}, {"count", b.count},
                      {"quality", q == byBin.end() ? 1.0 : q->second->quality},
                      {"state", q == byBin.end() ? std::string() : q->second->state}});
    }
    res.set_content(nlohmann::json{{"camera", req.get_param_value("camera")},
                                   {"from", runtime::utcText(from)},
                                   {"to", runtime::utcText(to)},
                                   {"interval", interval},
                                   {"bins", rows},
                                   {"quality", quality}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });

  s.Get("/api/crossings.csv", [this](const Request& req, Response& res) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    if (!readerFor(settings_.database, why))
      return refuse(res, 500, "the database cannot be read: " + why);
    // In time order, a page of rows at a time: each page starts at the last
    // one's time, past the rows of that time already sent (the order is by
    // time, then by row, so they are the page's first).
    struct Place {
      std::int64_t ms;
      std::size_t sentAtMs = 0;
      bool started = false;
    };
    auto place = std::make_shared<Place>(Place{from});
    const std::string camera = req.get_param_value("camera");
    res.set_header("Content-Disposition", "attachment; filename=\"crossings.csv\"");
    res.set_chunked_content_provider(
        "text/csv; charset=utf-8", [this, camera, to, place](std::size_t, httplib::DataSink& sink) {
          std::string problem;
          CrossingReader* reader = readerFor(settings_.database, problem);
          std::string body;
          if (!place->started)
            body = "utc,camera,line,direction,class,speed_kmh,length_m,track,frame\n";
          place->started = true;
          const std::size_t asked = kCsvPageRows + place->sentAtMs;
          std::size_t rows = 0, skip = place->sentAtMs;
          std::int64_t lastMs = place->ms;
          std::size_t atLast = place->sentAtMs;
          const bool ok = reader && reader->crossings(camera, place->ms, to, asked,
              [&](const CrossingRecord& r) {
                ++rows;
                if (skip > 0) {
                  --skip;
                  return;
                }
                body += csvRow(r);
                atLast = r.utcMs == lastMs ? atLast + 1 : 1;
                lastMs = r.utcMs;
              }, problem);
          // A database that fails midway ends the answer without its last
          // chunk: the client sees it cut off, never a shorter whole.
          if (!ok || (!body.empty() && !sink.write(body.data(), body.size())))
            return false;
          place->ms = lastMs;
          place->sentAtMs = atLast;
          if (rows < asked)
            sink.done();
          return true;
        });
  });
  s.Get("/api/latest", [this](const Request& req, Response& res) {
    std::int64_t from = 0, to = 0;
    std::string why;
    if (!readRange(req, from, to, why))
      return refuse(res, 400, why);
    std::size_t limit = 50;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return refuse(res, 400, "limit: a number up to 1000");
      limit = std::clamp<std::size_t>(std::stoul(text), 1, 1000);
    }
    CrossingReader* reader = readerFor(settings_.database, why);
    nlohmann::json rows = nlohmann::json::array();
    // The newest first, for the page.
    const bool ok = reader && reader->crossings(
        req.get_param_value("camera"), from, to, limit,
        [&](const CrossingRecord& r) {
          rows.push_back({{"utc", runtime::utcText(r.utcMs)}, {"camera", r.camera}, {"line", r.line},
                          {"direction", r.in ? "in" : "out"}, {"class", r.label},
                          {"speed_kmh", r.speedKmh ? nlohmann::json(*r.speedKmh) : nlohmann::json()}});
        },
        why, true);
    if (!ok)
      return refuse(res, 500, "the database cannot be read: " + why);
    res.set_content(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  });

  s.Get("/metrics", [this](const Request&, Response& res) {
    res.set_content(metricsText(model_.cameras()) + model_.moreMetrics(),
                    "text/plain; version=0.0.4; charset=utf-8");
  });

  // The camera's latest picture alone: the page asks for each in turn on
  // one connection, so that it keeps the browser's others (six to a site)
  // for its figures however many cameras there are.
  s.Get(R"(/api/cameras/([A-Za-z0-9._-]{1,64})/picture\.jpg)", [this](const Request& req,
                                                                      Response& res) {
    const std::string camera = req.matches[1];
    std::string jpeg;
    long long serial = 0;
    if (!model_.picture(camera, jpeg, serial)) {
      const auto known = model_.cameras();
      if (std::none_of(known.begin(), known.end(), [&](const CameraStatus& c) { return c.name == camera; }))
        return refuse(res, 404, "no camera \"" + camera + "\"");
      res.set_header("Retry-After", "1");
      return refuse(res, 503, "no picture of \"" + camera + "\" yet");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(jpeg, "image/jpeg");
  });

  s.Get(R"(/api/cameras/([A-Za-z0-9._-]{1,64})/live\.mjpg)", [this](const Request& req,
                                                                    Response& res) {
    const std::string camera = req.matches[1];
    const auto known = model_.cameras();
    if (std::none_of(known.begin(), known.end(), [&](const CameraStatus& c) { return c.name == camera; }))
      return refuse(res, 404, "no camera \"" + camera + "\"");
    const auto gap = std::chrono::milliseconds(
        static_cast<long long>(1000.0 / std::max(0.1, settings_.maxPictureRate)));
    auto sent = std::make_shared<long long>(-1);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "multipart/x-mixed-replace; boundary=quillmorframe",
        [this, camera, gap, sent](std::size_t, httplib::DataSink& sink) {
          // One picture, the latest, when the client has taken the last:
          // a slow client sees fewer pictures, never old ones. A camera with
          // no new picture (stalled, ended) has its last one sent again each
          // second: a browser shows a part of the stream only once more
          // follows, so a page opened then would otherwise stay blank.
          std::string picture;
          long long number = 0;
          const auto now = std::chrono::steady_clock::now();
          const auto deadline = now + gap;
          const auto again = now + std::chrono::seconds(1);
          while (!stopping_) {
            if (model_.picture(camera, picture, number) &&
                (number != *sent || std::chrono::steady_clock::now() >= again))
              break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (stopping_)
            return false;
          const bool first = *sent < 0;
          *sent = number;
          const std::string head = std::string(first ? "--quillmorframe\r\n" : "") +
                                   "Content-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(picture.size()) + "\r\n\r\n";
          // The boundary at once after the picture: its part is whole.
          const std::string tail = "\r\n--quillmorframe\r\n";
          if (!sink.write(head.data(), head.size()) || !sink.write(picture.data(), picture.size()) ||
              !sink.write(tail.data(), tail.size()))
            return false;
          std::this_thread::sleep_until(deadline);
          return !stopping_.load();
        });
  });

  s.Post(R"(/api/cameras/([A-Za-z0-9._-]{1,64})/lines)", [this](const Request& req, Response& res) {
    if (!sameText(req.get_header_value("X-Quillmor-Token"), changeToken_))
      return refuse(res, 403, "a change needs the station's token (X-Quillmor-Token)");
    const std::string camera = req.matches[1];
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("lines") ||
        !body["lines"].is_array() || body["lines"].empty() || body["lines"].size() > 32)
      return refuse(res, 400, "send {\"lines\": [\"X1,Y1,X2,Y2,NAME\", ...]} (1 to 32 lines)");
    std::vector<counting::CountingLine> lines;
    int index = 0;
    for (const auto& text : body["lines"]) {
      if (!text.is_string())
        return refuse(res, 400, "each line is a text X1,Y1,X2,Y2,NAME");
      const auto parsed = counting::parseLine(text.get<std::string>(), ++index);
      if (const auto* problem = std::get_if<std::string>(&parsed))
        return refuse(res, 400, *problem);
      lines.push_back(std::get<counting::CountingLine>(parsed));
    }
    bool fileRefused = false;
    const std::string problem = model_.setLines(camera, lines, fileRefused);
    if (!problem.empty())
      return refuse(res, fileRefused ? 409 : 400, problem);
    res.set_content("{\"ok\": true}", "application/json");
  });

  s.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty())
      refuse(res, res.status, res.status == 404 ? "no such page" : "refused");
  });
}

} // namespace station
