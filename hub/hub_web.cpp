// The hub's web side (see hub_web.h): the service started with the hub's
// routes, address by address.
#include "hub_web.h"

#include "csv_field.h"
#include "hub_queries.h"
#include "hub_report.h"
#include "pg_schema.h"
#include "prometheus_text.h"
#include "request_range.h"
#include "utc.h"
#include "view_health.h"
#include "web_answer.h"
#include "web_service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>
#include <tuple>

namespace hub {

// Page texts compiled into the program and served unchanged by the routes below.
extern const char* const kNetworkPage;  // network.html, built in
extern const char* const kStationPage;  // station.html, built in
extern const char* const kPagesScript;  // pages.js, built in

namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;
using web::refuse;

// A station counts as online while it reported within this long.
const std::int64_t kOnlineMs = 60000;
// Rows of the crossings CSV read from the database at a time: the answer
// goes out a page at a time, so memory stays bounded however long the range.
const std::size_t kCsvPageRows = 5000;
// The longest name a parameter may give; longer is no name of the network.
const std::size_t kMaxName = 256;

// Policy sent with the built-in pages: everything from this hub only, plus inline styles and
// scripts, which the built-in pages are allowed to use.
const char* const kPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

// Start of the UTC day holding `ms`: the time minus its remainder within a day, e.g. 90000000
// gives 86400000; the stations' "today" totals count from here.
std::int64_t lastMidnight(std::int64_t ms) { return ms - ms % 86400000; }

// An absent value becomes JSON null, so the key stays present in the answer rather than being
// dropped.
json orNull(const std::optional<double>& v) { return v ? json(*v) : json(); }
json timeOrNull(const std::optional<std::int64_t>& ms) { return ms ? json(runtime::utcText(*ms)) : json(); }

// Compact dump; text that is not valid UTF-8 is replaced rather than throwing mid-answer.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The name parameter `key` of `req` ("" when not given); false with why
// when it is too long to be a name.
bool nameParam(const Request& req, const char* key, std::string& value, std::string& why) {
  // httplib gives "" for a parameter that is absent, so absent and empty are the same here;
  // /metrics passes "" for the whole network.
  value = req.get_param_value(key);
  if (value.size() > kMaxName) {
    why = std::string(key) + ": longer than " + std::to_string(kMaxName) + " bytes";
    return false;
  }
  return true;
}

// Runs `answer`, turning a database that cannot be reached into 503 and a
// query the database refuses into 500, each in one line.
template <typename Answer>
void fromDatabase(Response& res, Answer answer) {
  // The specific catches come before the general std::exception one, so an unreachable database or
  // a missing schema is not reported as a 500.
  try {
    answer();
  } catch (const Unavailable& e) {
    // Tells the client to try again after 5 seconds, since an unreachable database may come back.
    res.set_header("Retry-After", "5");
    refuse(res, 503, e.what());
  } catch (const pqxx::undefined_table&) {
    // A hub started on a database before its schema was made.
    refuse(res, 503, "the network's database has no quillmor schema; run traffic_hub --init-db");
  } catch (const std::exception& e) {
    // The database's message is passed through pgMessage before it goes into the answer.
    refuse(res, 500, "the network's database refused the question: " + network::pgMessage(e.what()));
  }
}

// Folds each camera's per-line totals into {"line": {"in": n, "out": n}}, e.g. line A in 3 and out
// 2 gives {"A":{"in":3,"out":2}} and today 5; the station's today is the sum over its cameras.
json stationJson(const StationRow& s, std::int64_t now) {
  json cameras = json::array();
  long long stationToday = 0;
  for (const CameraRow& c : s.cameras) {
    json lines = json::object();
    long long today = 0;
    for (const LineTotal& t : c.today) {
      json& line = lines[t.line];
      // The first total for a line creates both directions at 0, so a line crossed only one way
      // still shows the other.
      if (line.is_null())
        line = {{"in", 0}, {"out", 0}};
      line[t.direction] = line.value(t.direction, 0LL) + t.count;
      today += t.count;
    }
    stationToday += today;
    cameras.push_back({{"camera", c.camera}, {"latitude", orNull(c.latitude)},
                       {"longitude", orNull(c.longitude)}, {"state", c.state}, {"health", c.health},
                       {"last_heard", timeOrNull(c.lastHeardMs)}, {"status", c.status},
                       {"today", today}, {"lines_today", lines}});
  }
  // A station never heard from is offline; one heard exactly 60000 ms ago is still online.
  const bool online = s.lastHeardMs && now - *s.lastHeardMs <= kOnlineMs;
  return {{"station", s.station}, {"latitude", orNull(s.latitude)}, {"longitude", orNull(s.longitude)},
          {"online", online}, {"last_heard", timeOrNull(s.lastHeardMs)},
          {"oldest_unsent", timeOrNull(s.oldestUnsentMs)}, {"unsent", s.unsent},
          {"rows_received", s.rowsReceived}, {"status", s.status}, {"today", stationToday},
          {"cameras", cameras}};
}

// One CSV line in the column order of the header written by /api/crossings.csv; text fields are
// quoted through csvField, while times and numbers are written as they are.
std::string csvRow(const CrossingRow& r) {
  // An absent measure gives an empty field; a present one keeps one decimal place, e.g. 42.36
  // becomes "42.4".
  const auto decimal = [](const std::optional<double>& v) {
    char text[32] = "";
    if (v)
      std::snprintf(text, sizeof text, "%.1f", *v);
    return std::string(text);
  };
  return runtime::utcText(r.utcMs) + "," + runtime::csvField(r.station) + "," + std::to_string(r.seq) + "," +
         runtime::csvField(r.camera) + "," + runtime::csvField(r.line) + "," + (r.in ? "in" : "out") + "," +
         runtime::csvField(r.label) + "," + decimal(r.speedKmh) + "," + decimal(r.lengthM) + "," +
         std::to_string(r.track) + "," + std::to_string(r.frame) + "\n";
}

// Prometheus text exposition of the network: two totals, then per-station series, then per-camera
// health series.
std::string metricsText(const std::vector<StationRow>& rows, std::int64_t now) {
  std::ostringstream out;
  // Times to the millisecond, never in a rounded exponent form.
  out << std::fixed << std::setprecision(3);
  long long online = 0;
  for (const StationRow& s : rows)
    online += s.lastHeardMs && now - *s.lastHeardMs <= kOnlineMs ? 1 : 0;
  out << "# HELP quillmor_hub_stations Stations the network's database knows.\n"
         "# TYPE quillmor_hub_stations gauge\nquillmor_hub_stations "
      << rows.size()
      << "\n# HELP quillmor_hub_stations_online Stations heard from within the last 60 s.\n"
         "# TYPE quillmor_hub_stations_online gauge\nquillmor_hub_stations_online "
      << online << "\n";
  // Writes HELP and TYPE once, then a sample for each station whose value is not nullopt, so a
  // station missing that value has no series at all.
  const auto each = [&](const char* name, const char* type, const char* help, auto value) {
    out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    for (const StationRow& s : rows)
      if (const auto v = value(s))
        out << name << "{station=\"" << web::promLabel(s.station) << "\"} " << *v << "\n";
  };
  each("quillmor_hub_station_online", "gauge", "1 while the station was heard from within the last 60 s.",
       [now](const StationRow& s) {
         // Same online rule as stationJson, so the page and the metrics agree.
         return std::optional<long long>(s.lastHeardMs && now - *s.lastHeardMs <= kOnlineMs ? 1 : 0);
       });
  each("quillmor_hub_rows_received_total", "counter", "Crossings the database took from the station.",
       [](const StationRow& s) { return std::optional<long long>(s.rowsReceived); });
  each("quillmor_hub_unsent_rows", "gauge", "Crossings waiting on the station, as it last reported.",
       [](const StationRow& s) { return std::optional<long long>(s.unsent); });
  each("quillmor_hub_oldest_unsent_timestamp_seconds", "gauge",
       "Time of the oldest crossing the station had not sent, as it last reported (none: absent).",
       [](const StationRow& s) {
         // Milliseconds to seconds; with the fixed three-decimal format, 12345 ms prints as
         // 12.345.
         return s.oldestUnsentMs ? std::optional<double>(static_cast<double>(*s.oldestUnsentMs) / 1000)
                                 : std::nullopt;
       });
  each("quillmor_hub_last_heard_timestamp_seconds", "gauge", "When the station last reported.",
       [](const StationRow& s) {
         return s.lastHeardMs ? std::optional<double>(static_cast<double>(*s.lastHeardMs) / 1000)
                              : std::nullopt;
       });
  // As a station gives it: one series per state, 1 for the one the view
  // is in; a camera whose station sent no health has none.
  out << "# HELP quillmor_hub_camera_health 1 for the state the camera's view is in, 0 for the others.\n"
         "# TYPE quillmor_hub_camera_health gauge\n";
  using health::ViewState;
  for (const StationRow& s : rows)
    for (const CameraRow& c : s.cameras) {
      if (c.health.empty())
        continue;
      // Health is compared by state name, so a camera whose health text matches none of these six
      // gets 0 in every series.
      for (const ViewState state : {ViewState::Ok, ViewState::Dark, ViewState::Moved, ViewState::Blocked,
                                    ViewState::Frozen, ViewState::NoSignal})
        out << "quillmor_hub_camera_health{station=\"" << web::promLabel(s.station) << "\",camera=\""
            << web::promLabel(c.camera) << "\",state=\"" << web::promLabel(health::stateName(state)) << "\"} "
            << (c.health == health::stateName(state) ? 1 : 0) << "\n";
    }
  return out.str();
}

} // namespace

// Only the given database and settings are kept; nothing is opened or bound until start().
HubWeb::HubWeb(const Database& db, HubSettings settings) : db_(db), settings_(std::move(settings)) {}

// Stops the service so that no route, all of which capture this, runs after the object is gone.
HubWeb::~HubWeb() { stop(); }

// The chart script is read first; on any failure no service is left behind, so port() gives 0 and
// stop() does nothing.
bool HubWeb::start(std::string& error) {
  if (!web::readChartJs(settings_.chartJs, chartJs_, error))
    return false;
  web::ServiceSettings service;
  service.name = "hub";
  service.host = settings_.host;
  service.port = settings_.port;
  service.token = settings_.token;
  service.workers = settings_.workers;
  service_ = std::make_unique<web::Service>(service);
  if (!service_->start([this](httplib::Server& s) { routes(s); }, error)) {
    // Dropped so that a failed start leaves the object as if never started.
    service_.reset();
    return false;
  }
  return true;
}

// 0 when the service was never started or failed to start.
int HubWeb::port() const { return service_ ? service_->port() : 0; }

void HubWeb::stop() {
  if (service_)
    service_->stop();
}

// Called by the service while it starts, to register every address before requests are taken.
void HubWeb::routes(httplib::Server& s) {
  // Builds the handler for a built-in page; no-store makes the browser fetch the page anew each
  // time.
  const auto page = [](const char* html) {
    return [html](const Request&, Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("Content-Security-Policy", kPagePolicy);
      res.set_content(html, "text/html; charset=utf-8");
    };
  };
  s.Get("/", page(kNetworkPage));
  s.Get("/station", page(kStationPage));
  s.Get("/pages.js", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(kPagesScript, "text/javascript");
  });
  // The chart script is read once at start and does not change while the hub runs, so browsers may
  // keep it for a day.
  s.Get("/chart.js", [this](const Request&, Response& res) {
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(chartJs_, "text/javascript");
  });

  // One station when `station` is given, otherwise all; today's totals count from the last UTC
  // midnight.
  s.Get("/api/stations", [this](const Request& req, Response& res) {
    std::string station, why;
    if (!nameParam(req, "station", station, why))
      return refuse(res, 400, why);
    fromDatabase(res, [&] {
      const std::int64_t now = web::nowMs();
      json out = json::array();
      for (const StationRow& row : stations(db_, station, lastMidnight(now)))
        out.push_back(stationJson(row, now));
      res.set_content(dumped(out), "application/json");
    });
  });

  s.Get("/api/counts", [this](const Request& req, Response& res) {
    CountQuery q;
    std::string why;
    if (!nameParam(req, "station", q.station, why) || !nameParam(req, "camera", q.camera, why) ||
        !nameParam(req, "line", q.line, why) || !web::readRange(req, q.fromMs, q.toMs, why))
      return refuse(res, 400, why);
    if (req.has_param("interval")) {
      const std::string text = req.get_param_value("interval");
      // At most 7 digits keeps std::stoi within range; anything else becomes 0, which the check
      // below refuses.
      const bool digits = !text.empty() && text.size() <= 7 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      q.intervalSeconds = digits ? std::stoi(text) : 0;
      // Allowed: 900 to 2678400 seconds, in steps of 900.
      if (q.intervalSeconds < 900 || q.intervalSeconds > 31 * 86400 || q.intervalSeconds % 900 != 0)
        return refuse(res, 400, "interval: seconds, a whole multiple of 900 (15 minutes) up to 31 days");
    }
    // Whole intervals: the first one holds `from`.
    const std::int64_t step = q.intervalSeconds * 1000LL;
    // Moves `from` down to the start of its interval; the double modulo also works for times
    // before the epoch, e.g. from -100000 with step 900000 becomes -900000.
    q.fromMs -= ((q.fromMs % step) + step) % step;
    // Ceiling division, so a partial last interval counts: a span of 1800001 ms at 900000 gives 3.
    const std::int64_t intervals = (q.toMs - q.fromMs + step - 1) / step;
    // Refused before touching the database, so one request cannot ask for an unbounded number of
    // bins.
    if (intervals > settings_.maxIntervals)
      return refuse(res, 413, "the range holds " + std::to_string(intervals) + " intervals of " +
                                  std::to_string(q.intervalSeconds) + " s; at most " +
                                  std::to_string(settings_.maxIntervals) +
                                  " at once: ask for a shorter range or a longer interval");
    fromDatabase(res, [&] {
      // Each interval's view quality, with its counts and on its own (a
      // blocked camera's intervals may count nothing at all).
      const std::vector<QualityRow> told = quality(db_, q);
      // Keyed by interval start, station and camera; the pointers refer into `told`, which lives
      // until the answer is written.
      std::map<std::tuple<std::int64_t, std::string, std::string>, const QualityRow*> byBin;
      json flags = json::array();
      for (const QualityRow& r : told) {
        byBin[{r.startMs, r.station, r.camera}] = &r;
        flags.push_back({{"start", runtime::utcText(r.startMs)}, {"station", r.station}, {"camera", r.camera},
                         {"quality", r.quality}, {"state", r.state}});
      }
      json bins = json::array();
      for (const CountRow& c : counts(db_, q)) {
        const auto f = byBin.find({c.startMs, c.station, c.camera});
        bins.push_back({{"start", runtime::utcText(c.startMs)}, {"station", c.station}, {"camera", c.camera},
                        {"line", c.line}, {"direction", c.direction}, {"class", c.label},
                        {"count", c.count},
                        {"mean_kmh", c.speeds > 0 ? json(c.speedSum / static_cast<double>(c.speeds)) : json()},
                        {"quality", f == byBin.end() ? 1.0 : f->second->quality},
                        {"state", f == byBin.end() ? std::string() : f->second->state}});
      }
      res.set_content(dumped({{"station", q.station}, {"camera", q.camera}, {"line", q.line},
                              {"from", runtime::utcText(q.fromMs)}, {"to", runtime::utcText(q.toMs)},
                              {"interval", q.intervalSeconds}, {"bins", bins}, {"quality", flags}}),
                      "application/json");
    });
  });

  // Streams the crossings of one station as CSV, a page at a time.
  s.Get("/api/crossings.csv", [this](const Request& req, Response& res) {
    std::string station, camera, why;
    std::int64_t from = 0, to = 0;
    if (!nameParam(req, "station", station, why) || !nameParam(req, "camera", camera, why) ||
        !web::readRange(req, from, to, why))
      return refuse(res, 400, why);
    if (station.empty())
      return refuse(res, 400, "station: required (the crossings of one station at a time)");
    // The first page is read before the answer starts, so that a database
    // that cannot be reached is a 503, not a cut-off download.
    auto mark = std::make_shared<CrossingMark>();
    auto first = std::make_shared<std::vector<CrossingRow>>();
    bool read = false;
    fromDatabase(res, [&] {
      *first = crossingPage(db_, station, camera, from, to, *mark, kCsvPageRows);
      read = true;
    });
    // fromDatabase has already written the refusal.
    if (!read)
      return;
    res.set_header("Content-Disposition", "attachment; filename=\"crossings.csv\"");
    res.set_chunked_content_provider(
        "text/csv; charset=utf-8",
        [this, station, camera, from, to, mark, first](std::size_t offset, httplib::DataSink& sink) {
          // The first page as read above, then a page a call, each after
          // the last row of the one before.
          std::vector<CrossingRow> rows;
          std::string body;
          // httplib passes the bytes sent so far; it is 0 only on the first call, because the
          // header line is always written then.
          if (offset == 0) {
            rows.swap(*first);
          } else {
            try {
              rows = crossingPage(db_, station, camera, from, to, *mark, kCsvPageRows);
            } catch (const std::exception&) {
              // A database that fails midway ends the answer without its
              // last chunk: the client sees it cut off, never a shorter whole.
              return false;
            }
          }
          if (offset == 0)
            body = "utc,station,seq,camera,line,direction,class,speed_kmh,length_m,track,frame\n";
          for (const CrossingRow& r : rows)
            body += csvRow(r);
          // A failed write means the client is gone; returning false ends the stream.
          if (!body.empty() && !sink.write(body.data(), body.size()))
            return false;
          // A short page is the last one; a final page of exactly kCsvPageRows rows costs one more
          // call, which reads an empty page, writes nothing and ends.
          if (rows.size() < kCsvPageRows)
            sink.done();
          return true;
        });
  });

  // A self-contained HTML report for one camera over a bounded range.
  s.Get("/report", [this](const Request& req, Response& res) {
    ReportRange range;
    std::string why;
    const std::int64_t now = web::nowMs();
    if (!nameParam(req, "station", range.station, why) || !nameParam(req, "camera", range.camera, why) ||
        !web::readRange(req, range.fromMs, range.toMs, why, now - 86400000))
      return refuse(res, 400, why);
    if (range.station.empty() || range.camera.empty())
      return refuse(res, 400, "station and camera: both required");
    // The span is measured in milliseconds against the setting's days, e.g. 7 days allows
    // 604800000 ms.
    if (range.toMs - range.fromMs > settings_.maxReportDays * 86400000)
      return refuse(res, 413, "a report covers at most " + std::to_string(settings_.maxReportDays) +
                                  " days: ask for a shorter range");
    fromDatabase(res, [&] {
      // Checked inside fromDatabase, so an unreachable database gives a 503 rather than a 404.
      if (!knownCamera(db_, range.station, range.camera))
        return refuse(res, 404, "the network has no camera \"" + range.camera + "\" at station \"" +
                                    range.station + "\"");
      res.set_header("Cache-Control", "no-store");
      // The report is self-contained: it loads nothing, not even from here.
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
                     "script-src 'unsafe-inline'");
      // The chart script read at start goes into the report, since its policy lets it load nothing
      // from outside.
      res.set_content(studyReport(db_, range, chartJs_), "text/html; charset=utf-8");
    });
  });

  s.Get("/metrics", [this](const Request&, Response& res) {
    fromDatabase(res, [&] {
      const std::int64_t now = web::nowMs();
      // An empty name asks for every station.
      res.set_content(metricsText(stations(db_, "", lastMidnight(now)), now),
                      "text/plain; version=0.0.4; charset=utf-8");
    });
  });

  // Only fills in a body when no handler wrote one, so refusals with their own reasons keep them.
  s.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty())
      refuse(res, res.status, res.status == 404 ? "no such page" : "refused");
  });
}

} // namespace hub
