// The station's web side put together (see station_web.h): Chart.js read,
// the shared web service started (web_service.h) with the station's routes
// (web_routes.cpp); and all of it ended again.
#include "station_web.h"

#include "web_auth.h"
#include "web_service.h"


namespace station {

StationWeb::StationWeb(StationModel& model, WebSettings settings)
    : model_(model), settings_(std::move(settings)) {}

StationWeb::~StationWeb() { stop(); }

bool StationWeb::start(std::string& error) {
  if (!web::readChartJs(settings_.chartJs, chartJs_, error))
    return false;
  changeToken_ = settings_.token.empty() ? web::randomToken() : settings_.token;
  web::ServiceSettings service;
  service.name = "station";
  service.host = settings_.host;
  service.port = settings_.port;
  service.token = settings_.token;
  service.workers = settings_.workers;
  service.waiting = settings_.waiting;
  service.idleSeconds = settings_.idleSeconds;
  service.maxBody = settings_.maxBody;
  service.maxHead = settings_.maxHead;
  service.maxHeaders = settings_.maxHeaders;
  service_ = std::make_unique<web::Service>(service);
  if (!service_->start([this](httplib::Server& s) { routes(s); }, error)) {
    service_.reset();
    return false;
  }
  return true;
}

int StationWeb::port() const { return service_ ? service_->port() : 0; }

void StationWeb::stop() {
  stopping_ = true;
  if (service_)
    service_->stop();
}

} // namespace station
