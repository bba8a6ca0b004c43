// A live stream for tests: Debian's ffmpeg serving a video file once over
// HTTP as MPEG-TS on 127.0.0.1, paced at its frame rate like a camera.
#ifndef QUILLMOR_COUNTING_STREAM_SERVER_H
#define QUILLMOR_COUNTING_STREAM_SERVER_H

#include "process.h"

#include <memory>
#include <string>

namespace testing_live {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort();

class StreamServer {
public:
  struct Options {
    double rate = 1;        // pace at this multiple of the frame rate; 0: as fast as read
    int loops = 0;          // extra times the video is played after the first
    double startSeconds = 0; // served from this time of the video on
    int frames = 0;         // how many frames are served; 0: to the end
  };

  StreamServer() = default;
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Starts ffmpeg serving `video` at url() for one client; true once it
  // listens. The stream is MPEG-2 video at high quality, a key frame every
  // second, so a client joining anew decodes at once.
  bool start(const std::string& video, int port, const Options& options);
  bool start(const std::string& video, int port) { return start(video, port, Options{}); }

  // Ends ffmpeg (at once, like a crash or a cut cable) and waits for it.
  void kill();

  // Freezes and thaws ffmpeg: the connection stays open but goes silent.
  void pause();
  void resume();

  // Waits up to `seconds` for ffmpeg to finish by itself (the video fully
  // served); true when it did.
  bool waitDone(double seconds);

  std::string url() const;

private:
  std::unique_ptr<support::Process> ffmpeg_;
  int port_ = 0;
};

} // namespace testing_live

#endif // QUILLMOR_COUNTING_STREAM_SERVER_H
