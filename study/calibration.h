// The camera's ground plane: a homography from video pixels to metres on a
// flat road, fitted to points the user measured, with the fit's error in
// metres so that a study can say how far its speeds and lengths are to be
// trusted.
//
// The file holds one point a line, "u v X Y": a picture point (u, v) in
// video pixels and the same point (X, Y) on the road in metres, in any flat
// ground frame (a site plan, marks measured with a tape, lane widths and
// the period of a dashed line). "#" starts a comment; blank lines are
// skipped. At least four points are needed and, among them, four with no
// three on one line. With exactly four the mapping goes through them; with
// more it is fitted robustly (RANSAC with a 0.5 m gate, then a least-squares
// refit on the points inside it), so a single mis-measured point shows up
// with its own large error instead of bending the whole fit.
#ifndef QUILLMOR_STUDY_CALIBRATION_H
#define QUILLMOR_STUDY_CALIBRATION_H

#include <opencv2/core.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace counting {

// Above this largest point error (metres) the run warns.
constexpr double kCalibrationWarnMetres = 0.5;

struct Calibration {
  std::string file;                  // where it was read from ("" when made in code)
  std::vector<cv::Point2d> picture;  // the given points, video pixels
  std::vector<cv::Point2d> ground;   // the same points on the road, metres
  cv::Matx33d toGround;              // picture -> ground
  std::vector<double> pointErrors;   // per point: |given ground - mapped picture point|, metres
  double errorMean = 0;
  double errorMax = 0;
  // The sign of the homography's third coordinate on the visible ground:
  // picture points with the other sign lie above the horizon.
  double side = 1;

  // The ground point of picture point `p`; none above the horizon.
  std::optional<cv::Point2d> toGroundPoint(const cv::Point2d& p) const;
  // The picture point of ground point `g`; none behind the camera.
  std::optional<cv::Point2d> toPicturePoint(const cv::Point2d& g) const;
  bool warns() const { return errorMax > kCalibrationWarnMetres; }
};

// Fits the calibration to the point pairs. None, with the problem in
// `error` (without a file name), when there are fewer than four, when no
// four of them are free of three on one line, or when the fitted mapping
// sends one of the given picture points to infinity or folds the picture
// over (points on both sides of its horizon).
std::optional<Calibration> fitCalibration(const std::vector<cv::Point2d>& picture,
                                          const std::vector<cv::Point2d>& ground, std::string& error);

// Reads and fits the calibration file `path`. None, with one line in
// `error` naming the file and the problem, when it cannot be read, a line
// is not four numbers, or the fit is refused as above.
std::optional<Calibration> readCalibration(const std::string& path, std::string& error);

// The summary's "calibration" section: points, homography (row by row,
// picture -> ground, scaled so that its last entry is 1), error_mean_m,
// error_max_m, point_errors_m and warning.
nlohmann::json calibrationJson(const Calibration& calibration);

// The warning line for a fit whose largest error is above the limit,
// naming the file and the worst point; empty when the fit is good.
std::string calibrationWarning(const Calibration& calibration);

} // namespace counting

#endif // QUILLMOR_STUDY_CALIBRATION_H
