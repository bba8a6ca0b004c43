#include "display.h"
#include "quiet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Sets or clears the three variables that decide whether there is a display.
void setDisplayEnvironment(const char* display, const char* wayland, const char* platform) {
  const auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  put("DISPLAY", display);
  put("WAYLAND_DISPLAY", wayland);
  put("QT_QPA_PLATFORM", platform);
}

TEST(Display, AvailableByEnvironment) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* platform;
    bool available;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false}, {"", "", "", false},
      {":0", nullptr, nullptr, true},     {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, "offscreen", true}, {nullptr, nullptr, "xcb", false},
      {nullptr, nullptr, "wayland", false},
  };
  for (const Case& c : cases) {
    setDisplayEnvironment(c.display, c.wayland, c.platform);
    EXPECT_EQ(runtime::displayAvailable(), c.available)
        << "DISPLAY=" << (c.display ? c.display : "(unset)")
        << " WAYLAND_DISPLAY=" << (c.wayland ? c.wayland : "(unset)")
        << " QT_QPA_PLATFORM=" << (c.platform ? c.platform : "(unset)");
  }
}

TEST(QuietStandardError, SwallowsWhileAliveAndRestores) {
  testing::internal::CaptureStderr();
  {
    const runtime::QuietStandardError quiet;
    std::fputs("decoder noise\n", stderr);
  }
  std::fputs("our line\n", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "our line\n");
}

} // namespace
