// traffic_count's command line as a library: the options and how a list
// of arguments becomes a run's options, shared by the program and by the
// counting station, whose cameras take the same settings.
#ifndef QUILLMOR_COUNTING_TRAFFIC_COUNT_OPTIONS_H
#define QUILLMOR_COUNTING_TRAFFIC_COUNT_OPTIONS_H

#include "traffic_count_run.h"

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

namespace counting {

// Adds every option and positional of traffic_count to `app`, each
// writing into `options`.
void addTrafficCountOptions(CLI::App& app, TrafficCountOptions& options);

// Reads `arguments` (as on the command line, without the program's name)
// into `options`; a line saying what is wrong, or empty.
std::string parseTrafficCountArguments(const std::vector<std::string>& arguments,
                                       TrafficCountOptions& options);

// Every option of traffic_count by its long name ("--max-speed"), true when
// it takes a value, false for a flag; for a program that takes them under
// names of its own (the station's keys).
std::map<std::string, bool> trafficCountOptionNames();

} // namespace counting

#endif // QUILLMOR_COUNTING_TRAFFIC_COUNT_OPTIONS_H
