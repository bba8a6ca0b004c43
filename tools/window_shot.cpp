// window_shot TITLE OUT.png [SECONDS]: waits (up to SECONDS, default 30) for
// the window titled TITLE, then keeps OUT.png up to date with what the window
// shows until it closes. Used by the demo run to leave a picture of the
// window's last state.
#include "xwindow.h"

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " TITLE OUT.png [SECONDS]" << std::endl;
    return 2;
  }
  xwindow::Connection display;
  if (!display.ok()) {
    std::cerr << argv[0] << ": cannot open the display" << std::endl;
    return 1;
  }
  const auto tick = std::chrono::milliseconds(100);
  const int limit = argc > 3 ? std::atoi(argv[3]) * 10 : 300;
  xwindow::WindowId window = 0;
  for (int i = 0; i < limit && !(window = display.find(argv[1])); ++i)
    std::this_thread::sleep_for(tick);
  if (!window) {
    std::cerr << argv[0] << ": no window \"" << argv[1] << "\" appeared" << std::endl;
    return 1;
  }
  bool saved = false;
  while (display.find(argv[1]) == window) {
    display.raise(window);
    const cv::Mat picture = display.grab(window);
    if (!picture.empty() && display.find(argv[1]) == window)
      saved = cv::imwrite(argv[2], picture) || saved;
    std::this_thread::sleep_for(tick);
  }
  return saved ? 0 : 1;
}
