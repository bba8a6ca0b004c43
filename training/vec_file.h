// The established positive-sample file (.vec): a 12-byte header (int32
// count, int32 width * height, two int16 zeros), then per sample one zero
// byte and width * height int16 grey values, row by row, little-endian.
#ifndef QUILLMOR_TRAINING_VEC_FILE_H
#define QUILLMOR_TRAINING_VEC_FILE_H

#include "whole_file.h"

#include <opencv2/core.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace training {

// Reads samples one at a time, so the reader itself holds one sample
// whatever the file's length (the trainer reads its positives so).
// readVecFile and writeVecFile below hold every sample instead, as
// cascade_samples does: it cuts all the boxes of its list before writing
// them, about width * height bytes a sample.
class VecReader {
public:
  VecReader() = default;
  ~VecReader();
  VecReader(const VecReader&) = delete;
  VecReader& operator=(const VecReader&) = delete;

  // Opens `path` for samples of `size`. False with one line in `error`
  // naming the file when it is missing, unreadable, not a sample file, cut
  // short, or holds samples of another size.
  bool open(const std::string& path, cv::Size size, std::string& error);

  int count() const { return count_; }
  int position() const { return position_; }

  // Goes back to the first sample.
  void rewind();

  // Reads the next sample into `sample` (8-bit grey, the file's size; grey
  // values outside 0-255 are clamped). False at the end of the file or when
  // it cannot be read.
  bool next(cv::Mat& sample);

private:
  std::FILE* file_ = nullptr;
  cv::Size size_;
  int count_ = 0;
  int position_ = 0;
  std::vector<short> row_;
};

// Writes samples to a .vec file as they come; the file appears under its
// name, whole, only when finish() succeeds (see runtime/whole_file.h).
class VecWriter {
public:
  VecWriter() = default;
  ~VecWriter();
  VecWriter(const VecWriter&) = delete;
  VecWriter& operator=(const VecWriter&) = delete;

  // False with one line in `error` when `path` cannot be written.
  bool open(const std::string& path, cv::Size size, std::string& error);
  // Appends one sample: 8-bit grey of the writer's size.
  bool add(const cv::Mat& sample);
  // Writes the count, closes and renames. False with `error` on failure.
  bool finish(std::string& error);
  int count() const { return count_; }

private:
  runtime::WholeFile file_;
  std::string path_;
  cv::Size size_;
  int count_ = 0;
  bool failed_ = false;
  std::vector<unsigned char> bytes_;  // one sample as stored, reused
};

// Writes all `samples` (8-bit grey, each `size`) to `path`.
bool writeVecFile(const std::string& path, const std::vector<cv::Mat>& samples, cv::Size size,
                  std::string& error);

// Reads every sample of `path` (of `size`).
bool readVecFile(const std::string& path, cv::Size size, std::vector<cv::Mat>& samples,
                 std::string& error);

} // namespace training

#endif // QUILLMOR_TRAINING_VEC_FILE_H
