// car_count's own work beside the shared search: reading its resizing
// percentage and outlining what was found. No windows here, so all of it
// runs in tests.
#ifndef QUILLMOR_VEHICLES_CAR_COUNT_WORK_H
#define QUILLMOR_VEHICLES_CAR_COUNT_WORK_H

#include <opencv2/core.hpp>

#include <vector>

namespace vehicles {

// Reads a decimal integer the way the C library's atoi does (leading white
// space, an optional sign, digits up to the first non-digit; no digits give
// 0), except that a value beyond the range of int saturates instead of being
// undefined.
int readPercentage(const char* text);

// Outlines each rectangle in red, 2 pixels thick, 8-connected, from (x, y) to
// (x + width, y + height).
void drawVehicleBoxes(cv::Mat& picture, const std::vector<cv::Rect>& found);

} // namespace vehicles

#endif // QUILLMOR_VEHICLES_CAR_COUNT_WORK_H
