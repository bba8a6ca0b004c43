// window_shot [--still] TITLE OUT.png [SECONDS]: waits (up to SECONDS,
// default 30) for the window titled TITLE, then
// - by default, follows what the window shows until it closes and writes the
//   last picture seen to OUT.png: the demo run and the gallery use it for the
//   last frame of a video;
// - with --still, writes OUT.png as soon as the window has shown the same
//   picture for half a second, and leaves the window alone: the gallery uses
//   it for windows that wait for a key.
// Status 0 when OUT.png was written, 1 otherwise.
#include "xwindow.h"

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

bool samePicture(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

} // namespace

int main(int argc, char** argv) {
  const bool still = argc > 1 && std::strcmp(argv[1], "--still") == 0;
  const int first = still ? 2 : 1;
  if (argc - first < 2) {
    std::cerr << "usage: " << argv[0] << " [--still] TITLE OUT.png [SECONDS]" << std::endl;
    return 2;
  }
  const std::string title = argv[first], out = argv[first + 1];
  const int seconds = argc > first + 2 ? std::atoi(argv[first + 2]) : 30;

  xwindow::Connection display;
  if (!display.ok()) {
    std::cerr << argv[0] << ": cannot open the display" << std::endl;
    return 1;
  }
  // Grabbing is quick; a short tick keeps the last picture of a video close
  // to its last frame.
  const auto tick = std::chrono::milliseconds(still ? 100 : 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  xwindow::WindowId window = 0;
  while (!(window = display.find(title)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!window) {
    std::cerr << argv[0] << ": no window \"" << title << "\" appeared" << std::endl;
    return 1;
  }

  cv::Mat last;      // the last picture grabbed while the window was there
  int unchanged = 0; // ticks for which it has stayed the same
  while (display.find(title) == window) {
    // There is no window manager to keep the window on top of the others.
    display.raise(window);
    const cv::Mat picture = display.grab(window);
    // A picture taken as the window went away may be half drawn.
    if (picture.empty() || display.find(title) != window)
      break;
    unchanged = samePicture(picture, last) ? unchanged + 1 : 0;
    last = picture;
    if (still && unchanged >= 5)
      break;
    if (still && std::chrono::steady_clock::now() > deadline) {
      std::cerr << argv[0] << ": the window \"" << title << "\" did not keep still" << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(tick);
  }
  if (still && unchanged < 5) {
    std::cerr << argv[0] << ": the window \"" << title << "\" closed before it kept still"
              << std::endl;
    return 1;
  }
  if (last.empty() || !cv::imwrite(out, last)) {
    std::cerr << argv[0] << ": no picture of \"" << title << "\" written to " << out << std::endl;
    return 1;
  }
  return 0;
}
