/*
 * Harvests grey samples from an annotation list as positive_samples does, and writes them into the
 * trainer's sample file. Decoding runs with standard error quieted, and an OpenCV exception
 * becomes an empty picture. The file is written whole under a ".part" name beside the target, then
 * renamed over it. On any write failure the part is removed, so an earlier file at `path` is left
 * as it was.
 */
#include "samples.h"

#include "quiet.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace training {

void cutSample(const cv::Mat& grey, const cv::Rect& box, cv::Size size, cv::Mat& sample) {
  const bool shrinking = box.width >= size.width && box.height >= size.height;
  cv::resize(grey(box), sample, size, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR_EXACT);
}

cv::Mat readGreyPicture(const std::string& path) {
  cv::Mat colour;
  {
    // Scoped to the decode alone, so the grey conversion's messages are not hidden.
    runtime::QuietStandardError quiet;
    try {
      colour = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
      // An empty result makes the caller count the picture as unreadable instead of stopping.
      colour.release(); // a decoder that throws on a damaged file
    }
  }
  cv::Mat grey;
  if (!colour.empty())
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

namespace {

std::string boxText(const cv::Rect& box) {
  std::ostringstream s;
  s << box.x << ' ' << box.y << ' ' << box.width << ' ' << box.height;
  return s.str();
}

} // namespace

SampleHarvest harvestSamples(const AnnotationList& list, cv::Size size, int cap) {
  SampleHarvest harvest;
  cv::Mat sample;
  for (const AnnotatedPicture& picture : list.pictures) {
    if (cap >= 0 && static_cast<int>(harvest.samples.size()) >= cap)
      break;
    if (picture.boxes.empty())
      continue;
    const cv::Mat grey = readGreyPicture(picture.path);
    if (grey.empty()) {
      harvest.skippedBoxes += static_cast<int>(picture.boxes.size());
      harvest.problems.push_back("cannot read the picture " + picture.path + " (line " +
                                 std::to_string(picture.line) + "): skipped its " +
                                 std::to_string(picture.boxes.size()) + " box(es)");
      continue;
    }
    for (const cv::Rect& box : picture.boxes) {
      if (cap >= 0 && static_cast<int>(harvest.samples.size()) >= cap)
        break;
      const std::string why = boxProblem(box, grey.size());
      if (!why.empty()) {
        ++harvest.skippedBoxes;
        harvest.problems.push_back("skipped the box " + boxText(box) + " of " + picture.path +
                                   " (line " + std::to_string(picture.line) + "): it " + why);
        continue;
      }
      cutSample(grey, box, size, sample);
      harvest.samples.push_back(sample.clone());
    }
  }
  return harvest;
}

bool writeSampleFile(const std::string& path, const std::vector<cv::Mat>& samples, cv::Size size,
                     std::string& error) {
  // The established layout: a 12-byte header (count, width x height, two
  // zero shorts), then per sample a zero byte and the grey values as
  // little-endian 16-bit numbers, row by row.
  const std::string part = path + ".part";
  {
    // Truncating overwrites a part left by an earlier failed write.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "cannot write the sample file " + path;
      return false;
    }
    // Lowest byte first, whatever the host's order: 0x01020304 is written as 04 03 02 01.
    auto put32 = [&](std::int32_t v) {
      const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 24)};
      out.write(reinterpret_cast<const char*>(b), 4);
    };
    put32(static_cast<std::int32_t>(samples.size()));
    // The second field is width times height, e.g. 288 for 24x12. The single zero written next
    // stands for both zero shorts.
    put32(size.area());
    put32(0);
    // One lead byte plus two per value: 577 bytes for 24x12. record[0] is never written after
    // construction, so it stays zero for every sample.
    std::vector<char> record(1 + 2 * static_cast<std::size_t>(size.area()));
    for (const cv::Mat& s : samples) {
      // Every sample must have the file's size and one 8-bit channel, or this throws.
      CV_Assert(s.size() == size && s.type() == CV_8UC1);
      std::size_t k = 1;
      for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < s.cols; ++x) {
          record[k++] = static_cast<char>(s.at<std::uint8_t>(y, x));
          record[k++] = 0;
        }
      out.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    // The flush makes a buffered write fail here, where it is checked, rather than unseen at
    // close.
    out.flush();
    if (!out) {
      // The stream is closed before the part file is removed.
      out.close();
      std::remove(part.c_str());
      error = "cannot write the sample file " + path + " (disk full?)";
      return false;
    }
  }
  std::error_code ec;
  // The error_code form reports a failed rename as a message instead of throwing.
  std::filesystem::rename(part, path, ec);
  if (ec) {
    std::remove(part.c_str());
    error = "cannot write the sample file " + path + ": " + ec.message();
    return false;
  }
  return true;
}

} // namespace training
