// Helpers that the suite's tests share and that need no display: a scratch
// folder per test case, whole-file reading and writing, the sample inputs the
// build makes, and decoding a video the way the programs do.
#ifndef QUILLMOR_TESTS_SUPPORT_TEST_SUPPORT_H
#define QUILLMOR_TESTS_SUPPORT_TEST_SUPPORT_H

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace support {

// A folder for the running test case's files, inside the build tree, made on
// first use: distinct for every test case and every process, so cases never
// collide, in one process or under `ctest -j`. Outside a test case it is the
// process's own folder.
std::string scratchDir();

// Writes `bytes` to the file at `path`, replacing it; fails the test (by a
// fatal exception) when it cannot.
void writeFile(const std::string& path, const std::string& bytes);

// All the bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

// The path of the sample input `name` that the build makes (sample-data/).
std::string samplePath(const std::string& name);

// Every frame of the video at `path`, decoded as the programs decode it
// (FFmpeg, reading until the first frame that fails). Empty when the video
// cannot be opened.
std::vector<cv::Mat> decodeAllFrames(const std::string& path);

} // namespace support

#endif // QUILLMOR_TESTS_SUPPORT_TEST_SUPPORT_H
