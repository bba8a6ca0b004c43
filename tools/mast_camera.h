// A true pinhole camera on a mast beside a road, for the synthetic scenes
// seen in perspective: square pixels, the principal point in the picture's
// middle, looking from `centre` at `target` (metres: X along the road, Y
// across it, Z up). The same view at any picture size: the focal length
// scales with the width.
#ifndef QUILLMOR_TOOLS_MAST_CAMERA_H
#define QUILLMOR_TOOLS_MAST_CAMERA_H

#include <opencv2/core.hpp>

#include <optional>

namespace sample_data {

struct MastCamera {
  cv::Vec3d centre;
  cv::Vec3d target;
  cv::Size size;
  double focal;  // pixels
  cv::Vec3d forward, right, down;
  // `focal640` is the focal length in pixels of a picture 640 wide.
  MastCamera(cv::Size pictureSize, const cv::Vec3d& from, const cv::Vec3d& at, double focal640)
      : centre(from), target(at), size(pictureSize), focal(focal640 * pictureSize.width / 640.0) {
    forward = cv::normalize(target - centre);
    right = cv::normalize(forward.cross(cv::Vec3d(0, 0, 1)));
    down = forward.cross(right);
  }
  // The picture point of road point `p`; none behind the camera.
  std::optional<cv::Point2d> project(const cv::Vec3d& p) const {
    const cv::Vec3d d = p - centre;
    const double z = d.dot(forward);
    if (z < 0.5)
      return std::nullopt;
    return cv::Point2d(size.width / 2.0 + focal * d.dot(right) / z, size.height / 2.0 + focal * d.dot(down) / z);
  }
  // The road point seen at picture point (u, v); none above the horizon.
  std::optional<cv::Point2d> ground(double u, double v) const {
    const cv::Vec3d ray = forward * focal + right * (u - size.width / 2.0) + down * (v - size.height / 2.0);
    if (ray[2] > -1e-6)
      return std::nullopt;
    const double s = -centre[2] / ray[2];
    return cv::Point2d(centre[0] + s * ray[0], centre[1] + s * ray[1]);
  }
};

} // namespace sample_data

#endif // QUILLMOR_TOOLS_MAST_CAMERA_H
