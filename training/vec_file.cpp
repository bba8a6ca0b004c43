/*
 * Reads and writes the .vec positive-sample file. VecReader::open checks the header and the file's
 * length against the requested size, then next() streams one record per call into a reused Mat.
 * VecWriter::open writes a header with a zero count through a runtime::WholeFile, add() appends
 * records, and finish() seeks back to write the real count before committing. A failed write sets
 * failed_, which blocks further adds and makes finish() abandon the file. writeVecFile and
 * readVecFile wrap the two classes for whole lists of samples.
 */
#include "vec_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace training {

namespace {

// The count sits at offset 0 and the area at offset 4; the last four bytes are always written as
// zero and never read.
constexpr long kHeaderBytes = 12;

// Builds the value byte by byte as little-endian, so the host's byte order does not matter;
// shifting uint32 values keeps byte 3 out of signed-shift trouble.
std::int32_t readInt32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) |
                                   static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 |
                                   static_cast<std::uint32_t>(p[3]) << 24);
}

void putInt32(unsigned char* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k)
    p[k] = static_cast<unsigned char>(u >> (8 * k));
}

// Reads errno at the moment of the call, so it must come straight after the failing call, as it
// does after fopen.
std::string reason() { return std::strerror(errno); }

} // namespace

VecReader::~VecReader() {
  if (file_)
    std::fclose(file_);
}

// Only the area is stored, so a file of 4x1 samples also passes for 2x2. A count of zero is
// accepted and reads as empty.
bool VecReader::open(const std::string& path, cv::Size size, std::string& error) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    error = "cannot read the sample file " + path + ": " + reason();
    return false;
  }
  unsigned char header[kHeaderBytes];
  if (std::fread(header, 1, kHeaderBytes, file_) != kHeaderBytes) {
    error = "the sample file " + path + " is not a .vec file (shorter than its header)";
    return false;
  }
  const std::int32_t count = readInt32(header);
  const std::int32_t area = readInt32(header + 4);
  if (count < 0 || area <= 0) {
    error = "the sample file " + path + " is not a .vec file (count " + std::to_string(count) +
            ", sample area " + std::to_string(area) + ")";
    return false;
  }
  if (area != size.area()) {
    error = "the sample file " + path + " holds samples of " + std::to_string(area) +
            " pixels, but -w " + std::to_string(size.width) + " -h " +
            std::to_string(size.height) + " asks for " + std::to_string(size.area());
    return false;
  }
  // A file longer than needed passes; one shorter is refused. For example, 5 samples of 9x7 need
  // 12 + 5 * (1 + 2 * 63) = 647 bytes. The 2L keeps the product in long.
  std::fseek(file_, 0, SEEK_END);
  const long bytes = std::ftell(file_);
  const long expected = kHeaderBytes + static_cast<long>(count) * (1 + 2L * area);
  if (bytes < expected) {
    error = "the sample file " + path + " is cut short: " + std::to_string(count) +
            " samples need " + std::to_string(expected) + " bytes, it has " +
            std::to_string(bytes);
    return false;
  }
  size_ = size;
  count_ = count;
  row_.resize(static_cast<size_t>(area));
  // Needed because the length check left the stream at the end of the file.
  rewind();
  return true;
}

void VecReader::rewind() {
  position_ = 0;
  if (file_)
    std::fseek(file_, kHeaderBytes, SEEK_SET);
}

// A short read returns false without advancing position_, which is how readVecFile detects damage.
// The leading byte of each record is read and ignored.
bool VecReader::next(cv::Mat& sample) {
  if (!file_ || position_ >= count_)
    return false;
  unsigned char gap;
  if (std::fread(&gap, 1, 1, file_) != 1)
    return false;
  unsigned char raw[2];
  // create() reuses the buffer when size and type already match, so every call overwrites the
  // caller's previous sample.
  sample.create(size_, CV_8UC1);
  for (int y = 0; y < size_.height; ++y) {
    unsigned char* out = sample.ptr<unsigned char>(y);
    for (int x = 0; x < size_.width; ++x) {
      if (std::fread(raw, 1, 2, file_) != 2)
        return false;
      // The two bytes are read as a signed int16 and then clamped: 0xFFFF is -1 and becomes 0,
      // while 0x0110 is 272 and becomes 255.
      const int v = static_cast<std::int16_t>(raw[0] | raw[1] << 8);
      out[x] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  ++position_;
  return true;
}

VecWriter::~VecWriter() = default;

bool VecWriter::open(const std::string& path, cv::Size size, std::string& error) {
  path_ = path;
  size_ = size;
  count_ = 0;
  failed_ = false;
  std::string why;
  if (!file_.open(path, why)) {
    error = "cannot write the sample file " + path + ": " + why;
    return false;
  }
  unsigned char header[kHeaderBytes] = {};
  putInt32(header + 4, size.area());
  // A failed header write still returns true; failed_ then makes add() and finish() fail.
  failed_ = std::fwrite(header, 1, kHeaderBytes, file_.stream()) != kHeaderBytes;
  return true;
}

bool VecWriter::add(const cv::Mat& sample) {
  CV_Assert(sample.type() == CV_8UC1 && sample.size() == size_);
  if (!file_.stream() || failed_)
    return false;
  // Refilled with zeros each time, so the leading byte and each value's high byte stay 0; only the
  // low bytes at odd offsets 1, 3, 5 and so on are set.
  bytes_.assign(1 + 2 * static_cast<size_t>(size_.area()), 0);
  size_t k = 1;
  for (int y = 0; y < size_.height; ++y) {
    const unsigned char* in = sample.ptr<unsigned char>(y);
    for (int x = 0; x < size_.width; ++x) {
      bytes_[k] = in[x];
      k += 2;
    }
  }
  // count_ only counts records written whole, and it becomes the header's count.
  failed_ = std::fwrite(bytes_.data(), 1, bytes_.size(), file_.stream()) != bytes_.size();
  if (!failed_)
    ++count_;
  return !failed_;
}

bool VecWriter::finish(std::string& error) {
  std::FILE* stream = file_.stream();
  if (!stream) {
    error = "cannot write the sample file " + path_;
    return false;
  }
  unsigned char count[4];
  putInt32(count, count_);
  // After an earlier failure the seek is skipped, and the file is abandoned below.
  if (!failed_)
    failed_ = std::fseek(stream, 0, SEEK_SET) != 0 || std::fwrite(count, 1, 4, stream) != 4;
  std::string why = "a write failed";
  if (failed_ || !file_.commit(why)) {
    file_.abandon();
    error = "cannot write the sample file " + path_ + ": " + why;
    return false;
  }
  return true;
}

bool writeVecFile(const std::string& path, const std::vector<cv::Mat>& samples, cv::Size size,
                  std::string& error) {
  VecWriter writer;
  if (!writer.open(path, size, error))
    return false;
  // add's result is ignored here; a failure sets failed_, and finish() reports it.
  for (const cv::Mat& s : samples)
    writer.add(s);
  return writer.finish(error);
}

bool readVecFile(const std::string& path, cv::Size size, std::vector<cv::Mat>& samples,
                 std::string& error) {
  VecReader reader;
  if (!reader.open(path, size, error))
    return false;
  // Cleared only after open succeeds, so a refused file leaves the caller's list as it was.
  samples.clear();
  cv::Mat s;
  // clone() is needed because next() writes into the same buffer each time.
  while (reader.next(s))
    samples.push_back(s.clone());
  // Fewer samples than the header's count means next() hit a short read; the message gives the
  // 1-based number of the sample that failed.
  if (static_cast<int>(samples.size()) != reader.count()) {
    error = "cannot read sample " + std::to_string(samples.size() + 1) + " of " + path;
    return false;
  }
  return true;
}

} // namespace training
