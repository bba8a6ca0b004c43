#include "sample_writers.h"

namespace samples {
void writeRoadSamples(const std::string&) {}
} // namespace samples
