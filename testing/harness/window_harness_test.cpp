// The harness against a probe program whose behaviour is known.
#include "window_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace harness;

TEST(WindowHarness, FindsKeysPictureAndStatus) {
  // With more than two arguments the probe takes 641 wide and 201 high. The odd width makes the
  // centring of the picture round.
  Program probe(HARNESS_PROBE_PATH, withArgs({"641", "201"}));
  const WindowId window = waitForWindow("probe");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(probe.waitForLines(1));  // "level 100" from setTrackbarPos
  cv::Mat picture;
  // Polls until pixel (1, 1) shows the red fill, so the window has reached its size and painted.
  // The blue top row, green left column and white corner below then show that the origin is exact.
  ASSERT_TRUE(waitUntil([&] {
    picture = grabPicture(window, {641, 201});
    return picture.at<cv::Vec3b>(1, 1) == cv::Vec3b(0, 0, 255);
  }));
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 5), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(picture.at<cv::Vec3b>(5, 0), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(picture.at<cv::Vec3b>(200, 640), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(trackbarCount(window, {641, 201}), 1);

  pressKey(window, "b");
  // shift+b reaches the probe as two codes: the Shift key's own, then 98.
  pressKey(window, "shift+b");
  pressKey(window, "Left");
  pressKey(window, "Escape");
  const Outcome outcome = probe.wait();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out, "level 100\nkey 98\nkey 65505\nkey 98\nkey 65361\nkey 27\n");
}

TEST(WindowHarness, DragsTrackbarToAPosition) {
  Program probe(HARNESS_PROBE_PATH);
  const WindowId window = waitForWindow("probe");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(probe.waitForLines(1));
  // Row 0 of the default 300 by 200 picture, moved from the 100 that setTrackbarPos set to 250 of
  // 500.
  dragTrackbar(window, {300, 200}, 0, 100, 250, 500);
  ASSERT_TRUE(probe.waitForOut(
      [](const std::string& out) { return out.find("level 250\n") != std::string::npos; },
      Seconds(5)))
      << probe.out();
  pressKey(window, "Escape");
  EXPECT_EQ(probe.wait().status, 3);
}

TEST(WindowHarness, KillsAProgramPastItsLimit) {
  Program probe(HARNESS_PROBE_PATH);
  // The probe blocks in waitKeyEx(0) with no key to come, so the limit passes and it never exits
  // on its own.
  const Outcome outcome = probe.wait(Seconds(1));
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_FALSE(outcome.exited);
}

// A desktop's Qt settings cannot send the test windows elsewhere: the
// programs get the X platform on the private display whatever the test's
// environment says.
TEST(WindowHarness, WindowsGoToTheVirtualDisplayWhateverQtIsTold) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Program sets QT_QPA_PLATFORM to xcb for the child, which overrides the offscreen value set
  // just above.
  Program probe(HARNESS_PROBE_PATH);
  const WindowId window = waitForWindow("probe");
  ::unsetenv("QT_QPA_PLATFORM");
  ASSERT_NE(window, 0u);
  pressKey(window, "Escape");
  EXPECT_EQ(probe.wait().status, 3);
}

// Polling a window that has gone answers "no" and never throws.
TEST(WindowHarness, QuestionsAboutAGoneWindowAnswerNotYet) {
  Program probe(HARNESS_PROBE_PATH);
  const WindowId window = waitForWindow("probe");
  ASSERT_NE(window, 0u);
  // Grabbed while the window lives, to have a real picture for the questions asked once it is
  // gone.
  const cv::Mat shown = grabPicture(window, {300, 200});
  ASSERT_FALSE(shown.empty());
  pressKey(window, "Escape");
  ASSERT_EQ(probe.wait().status, 3);
  // The process may end before its window leaves the display, so this waits until the title no
  // longer resolves.
  ASSERT_TRUE(waitUntil([&] { return findWindow("probe") == 0; }));
  EXPECT_NO_THROW({
    EXPECT_TRUE(windowSize(window).empty());
    EXPECT_TRUE(grabPicture(window, {300, 200}).empty());
    EXPECT_FALSE(showsPicture(window, shown));
    EXPECT_FALSE(waitForPicture(window, shown, Seconds(0.2)));
    EXPECT_EQ(trackbarCount(window, {300, 200}), 0);
  });
}
