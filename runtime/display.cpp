#include "display.h"

#include <cstdlib>
#include <cstring>

namespace runtime {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

} // namespace

bool displayAvailable() {
  if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY"))
    return true;
  // An explicit platform plugin other than the window systems' own needs no
  // display at all.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr || *platform == '\0')
    return false;
  return std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0;
}

std::string noDisplayMessage(const std::string& program) {
  return program +
         ": needs a display to show its window; run it on a desktop, under xvfb-run, or with "
         "QT_QPA_PLATFORM=offscreen";
}

} // namespace runtime
