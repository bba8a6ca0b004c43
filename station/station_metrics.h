// The station's cameras as Prometheus's text format, for a monitoring
// system's scrape of /metrics: kept apart from the routes because its names
// and types are a contract with whoever scrapes them.
#ifndef QUILLMOR_STATION_STATION_METRICS_H
#define QUILLMOR_STATION_STATION_METRICS_H

#include "station_model.h"

#include <string>
#include <vector>

namespace station {

// Prometheus's text format for `cameras`: the frames, crossings, dropped
// frames and reconnects of each as counters, its frames a second and
// whether it is counting as gauges, each labelled with the camera's name;
// and its view's health, 1 for the state it is in and 0 for the others
// (a camera whose run has not told it yet has none).
std::string metricsText(const std::vector<CameraStatus>& cameras);

} // namespace station

#endif // QUILLMOR_STATION_STATION_METRICS_H
