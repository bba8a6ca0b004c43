// The playback loop shared by the suite's players: the file players clip_play
// and road_play and the camera player camera_play open their source (through
// video_io), print one line about it, and then run the same show-and-wait
// loop over its frames.
#ifndef QUILLMOR_PLAYBACK_PLAYER_H
#define QUILLMOR_PLAYBACK_PLAYER_H

#include <opencv2/videoio.hpp>

#include <string>

namespace playback {

// Printed when the source cannot be opened, by the file and camera players alike.
inline constexpr const char* kOpenFailure = "Cannot open the video file";

// "Frame per seconds : " and `fps` in the stream's default number formatting
// (at most six significant digits, no trailing zeros: 25, 29.97).
std::string frameRateLine(double fps);

// "Frame size : <width> x <height>", in the same formatting.
std::string frameSizeLine(double width, double height);

// Creates the autosized window `window` and shows the frames of the opened
// `capture` in it one after another, waiting 30 ms for a key after each. Ends
// on the first frame that cannot be read, printing `readFailure`, or when the
// key wait returns Esc, printing "esc key is pressed by user".
// A frame that the decoder cannot read counts as a read failure, never as an
// abort. Returns the program's exit status, 0 on both ends.
int play(cv::VideoCapture& capture, const std::string& window, const std::string& readFailure);

} // namespace playback

#endif // QUILLMOR_PLAYBACK_PLAYER_H
