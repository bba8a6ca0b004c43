#include "picture_size.h"

#include <array>
#include <cstdint>
#include <fstream>

namespace training {

namespace {

// Big-endian whole numbers of two and four bytes.
bool readU16(std::istream& in, std::uint32_t& v) {
  unsigned char b[2];
  if (!in.read(reinterpret_cast<char*>(b), 2))
    return false;
  v = static_cast<std::uint32_t>(b[0]) << 8 | b[1];
  return true;
}

bool readU32(std::istream& in, std::uint32_t& v) {
  std::uint32_t hi = 0, lo = 0;
  if (!readU16(in, hi) || !readU16(in, lo))
    return false;
  v = hi << 16 | lo;
  return true;
}

cv::Size sizeOf(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff)
    return {};
  return {static_cast<int>(width), static_cast<int>(height)};
}

// PNG: the signature, then IHDR, the first chunk: length, type, width, height.
cv::Size pngSize(std::istream& in) {
  static const std::array<unsigned char, 8> signature = {0x89, 'P',  'N',  'G',
                                                         0x0d, 0x0a, 0x1a, 0x0a};
  std::array<unsigned char, 8> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), 8) || head != signature)
    return {};
  std::uint32_t length = 0, width = 0, height = 0;
  char type[4];
  if (!readU32(in, length) || !in.read(type, 4) || std::string(type, 4) != "IHDR" ||
      length != 13 || !readU32(in, width) || !readU32(in, height))
    return {};
  return sizeOf(width, height);
}

// JPEG: markers from the start-of-image on, each segment skipped by its
// length, up to the first frame header (SOF0-SOF15 but DHT, JPG and DAC),
// which holds precision, height and width.
cv::Size jpegSize(std::istream& in) {
  if (in.get() != 0xff || in.get() != 0xd8)
    return {};
  for (;;) {
    if (in.get() != 0xff)
      return {};
    int marker = in.get();
    while (marker == 0xff) // fill bytes
      marker = in.get();
    if (marker < 0 || marker == 0xd9 || marker == 0xda) // end, or a scan before any frame
      return {};
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) // no length
      continue;
    std::uint32_t length = 0;
    if (!readU16(in, length) || length < 2)
      return {};
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      std::uint32_t height = 0, width = 0;
      if (length < 7 || in.get() < 0 || !readU16(in, height) || !readU16(in, width))
        return {};
      return sizeOf(width, height); // a height of 0 (given later, in a DNL) is not followed
    }
    if (!in.seekg(static_cast<std::streamoff>(length) - 2, std::ios::cur))
      return {};
  }
}

} // namespace

cv::Size headerSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  const int first = in.peek();
  if (first == 0xff)
    return jpegSize(in);
  if (first == 0x89)
    return pngSize(in);
  return {};
}

} // namespace training
