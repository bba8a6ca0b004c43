// Frame-pair feature flow, shared by flow_track and flow_arrows.
//
// A frame pair becomes one picture: the first frame, turned upside down, with
// a red arrow on every strong corner that pyramidal Lucas-Kanade flow could
// follow into the second frame. Each arrow starts at the corner and is three
// times as long as its motion. The start-up and the key-driven stepping loop
// that both programs run live here too.
#ifndef QUILLMOR_FLOW_FEATURE_FLOW_H
#define QUILLMOR_FLOW_FEATURE_FLOW_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <functional>
#include <string>
#include <vector>

namespace flow {

constexpr double pi = 3.141592653589793;

// Everything one frame pair is worked in. The pictures start empty, are made
// at the frame size by the first pair and are reused by every later pair;
// the feature arrays hold the last pair's features only.
struct FlowBuffers {
  cv::Mat frame1_1C;                // grey, flipped first frame
  cv::Mat frame1;                   // colour, flipped first frame: the picture shown
  cv::Mat frame2_1C;                // grey, flipped second frame
  std::vector<cv::Mat> pyramid1;    // flow pyramid of frame1_1C
  std::vector<cv::Mat> pyramid2;    // flow pyramid of frame2_1C
  std::vector<cv::Point2f> features1;  // corners in the first frame
  std::vector<cv::Point2f> features2;  // the same corners in the second frame
  std::vector<unsigned char> found;    // nonzero where the flow found the corner
  std::vector<float> errors;           // the flow's error per corner; unused
};

// Takes the first frame of a pair (colour, `size`): makes the grey and the
// colour flipped copies in `buffers`. Call it before the capture reads the
// second frame. When a picture cannot be made, writes the out-of-memory
// message to standard error and ends the process with status 255.
void takeFirstFrame(FlowBuffers& buffers, const cv::Mat& frame, cv::Size size);

// Takes the second frame of a pair: makes its grey flipped copy. Fails as
// takeFirstFrame does.
void takeSecondFrame(FlowBuffers& buffers, const cv::Mat& frame, cv::Size size);

// Finds up to `capacity` corners in the first frame taken by takeFirstFrame,
// follows them into the second and draws an arrow onto buffers.frame1 for
// each one found. With a capacity of 0 or below, or a first frame without
// corners, nothing is searched or drawn and frame1 stays the plain flipped
// frame. Returns the number of arrows drawn. Running out of memory in the
// search or the flow fails as takeFirstFrame does.
int trackFramePair(FlowBuffers& buffers, int capacity);

// Draws an arrow onto `picture` for each feature whose `found` flag is set,
// from its first-frame position to its second-frame position, each truncated
// toward zero to whole pixels. Returns the number of arrows drawn.
int drawFlowArrows(cv::Mat& picture, const std::vector<cv::Point2f>& features1,
                   const std::vector<cv::Point2f>& features2,
                   const std::vector<unsigned char>& found);

// Draws onto `picture` (colour) the arrow of a feature that moved from p to
// q: a red anti-aliased shaft from p along the motion to three times its
// length, and two 9-pixel head strokes at 45 degrees that lean back from
// the tip. Every computed point is truncated toward zero.
void drawFlowArrow(cv::Mat& picture, cv::Point p, cv::Point q);

// An open video with what its start-up probe found.
struct FlowVideo {
  cv::VideoCapture capture;
  cv::Size size;       // frame size, as the video reports it
  int frameCount = 0;  // number of frames, read as the position at the end
};

// Opens the video file at `path` and probes its frame size and frame count
// (0 when it cannot be sought), leaving it at the first frame. On failure writes "Error: Can't open
// video.\n" to standard error and returns false.
bool openFlowVideo(const std::string& path, FlowVideo& video);

// The first frame of the pair to show after `key` was pressed on the pair
// starting at `position`: one back for b or B (the whole code 98 or 66), one
// forward for any other key, kept inside 0 .. frameCount - 2.
int nextPosition(int position, int key, int frameCount);

// Shows the video pair after pair in `window`, starting with frames 0 and 1,
// and steps on each key press; lone modifier and lock keys are no key press.
// `capacity` is asked before each pair for the greatest number of features
// to track in it. Returns, after writing "Error: Hmm. The end came sooner
// than we thought.\n" to standard error, when a frame cannot be read, the
// video has fewer than two frames, or the window was closed.
void runFlowLoop(FlowVideo& video, const std::string& window,
                 const std::function<int()>& capacity);

} // namespace flow

#endif // QUILLMOR_FLOW_FEATURE_FLOW_H
