// Keeping the libraries quiet: the suite's programs report every failure in
// one line of their own, so the log lines and diagnostics that OpenCV, FFmpeg
// and the image decoders print by themselves are silenced, always the same
// way, through this file.
#ifndef QUILLMOR_RUNTIME_QUIET_H
#define QUILLMOR_RUNTIME_QUIET_H

#include <opencv2/core.hpp>

#include <string>

namespace runtime {

// Silences OpenCV's log and FFmpeg's messages (which OpenCV routes into its
// log) for the rest of the process. Call it first thing in main, before any
// video is opened: FFmpeg's level is taken when the first capture opens.
void silenceLibraryLogs();

// Sends standard error to /dev/null while it lives, for calls into decoders
// that print straight to the stream (libjpeg's "Premature end of JPEG file",
// libpng's errors). The stream is the whole process's: it stays silent while
// any silencer lives, on any thread, so keep them round short calls.
class QuietStandardError {
public:
  QuietStandardError();
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;
};

// cv::imread with the decoders silenced: empty for a file that cannot be
// read, also when a decoder gives up on a damaged one by throwing. The
// caller says what it has to say itself.
cv::Mat readPicture(const std::string& path, int flags);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_QUIET_H
