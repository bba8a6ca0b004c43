// Reading videos, the one way every program of the suite does it: files are
// opened with FFmpeg alone, nothing the library throws escapes, and a frame
// that cannot be decoded ends the video as its end would.
#ifndef QUILLMOR_VIDEO_VIDEO_IO_H
#define QUILLMOR_VIDEO_VIDEO_IO_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <string>

namespace video {

// Opens `capture` on the video file at `path` with the FFmpeg back end alone
// (left to choose, the library hands a file FFmpeg refuses on to GStreamer,
// which reads a missing file's name as a pipeline). False when the file is
// missing, empty, cut short of its header or not a video; never throws.
bool openFile(cv::VideoCapture& capture, const std::string& path);

// Opens `capture` on camera number `index` with whatever back end serves it.
// False when there is no such camera; never throws.
bool openCamera(cv::VideoCapture& capture, int index);

// Reads the next frame into `frame`, reusing its memory while the size stays
// the same. False at the end of the video, on a frame the decoder cannot
// read (its exception is caught) and on an empty frame.
bool readFrame(cv::VideoCapture& capture, cv::Mat& frame);

// The number of frames of an opened file, found as the position after a seek
// to its end, with the capture back at the first frame. 0 when the video
// cannot be sought (the library's error is caught).
int probeFrameCount(cv::VideoCapture& capture);

// Positions `capture` so that the next readFrame gives frame `index`
// (counted from 0). False when the back end refuses; never throws.
bool seekFrame(cv::VideoCapture& capture, int index);

} // namespace video

#endif // QUILLMOR_VIDEO_VIDEO_IO_H
