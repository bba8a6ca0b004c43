// The players' opening lines.
#include "player.h"

#include <gtest/gtest.h>

TEST(PlayerLines, UseTheStreamsDefaultNumberFormatting) {
  EXPECT_EQ(playback::frameRateLine(25), "Frame per seconds : 25");
  // 30000/1001 is 29.97002997…, which six significant digits and dropped trailing zeros turn into
  // 29.97; likewise 719.123456 becomes 719.123.
  EXPECT_EQ(playback::frameRateLine(30000.0 / 1001.0), "Frame per seconds : 29.97");
  EXPECT_EQ(playback::frameRateLine(24000.0 / 1001.0), "Frame per seconds : 23.976");
  EXPECT_EQ(playback::frameSizeLine(640, 480), "Frame size : 640 x 480");
  EXPECT_EQ(playback::frameSizeLine(1280.5, 719.123456), "Frame size : 1280.5 x 719.123");
}
