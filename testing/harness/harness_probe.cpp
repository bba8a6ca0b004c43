// Shows a picture with a known border in the window "probe", with a trackbar
// "Level:" (0-500, starting at 100); prints every key code and every trackbar
// move on standard output; Esc ends it with status 3.
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 300;
  const int height = argc > 2 ? std::atoi(argv[2]) : 200;
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(0, 0, 255));
  picture.row(0).setTo(cv::Scalar(255, 0, 0));
  picture.col(0).setTo(cv::Scalar(0, 255, 0));
  picture.at<cv::Vec3b>(height - 1, width - 1) = cv::Vec3b(255, 255, 255);
  cv::namedWindow("probe", 1);
  cv::createTrackbar("Level:", "probe", nullptr, 500,
                     [](int position, void*) { std::cout << "level " << position << std::endl; });
  cv::setTrackbarPos("Level:", "probe", 100);
  cv::imshow("probe", picture);
  for (;;) {
    const int key = cv::waitKeyEx(0);
    std::cout << "key " << key << std::endl;
    if (key == 27)
      return 3;
  }
}
