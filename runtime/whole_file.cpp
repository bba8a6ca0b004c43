#include "whole_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runtime {
namespace {

std::atomic<unsigned> writers{0};

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes a folder's entries to the disk; file systems that cannot sync a
// folder (EINVAL) have nothing to flush.
bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

} // namespace

WholeFile::~WholeFile() { abandon(); }

bool WholeFile::open(const std::string& path, std::string& reason) {
  abandon();
  path_ = path;
  struct stat st {};
  inPlace_ = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  if (inPlace_) {
    if (S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
      return false;
    }
    file_ = std::fopen(path.c_str(), "w");
    if (!file_)
      reason = std::strerror(errno);
    return file_ != nullptr;
  }
  // The new file takes the mode a plain creation would give (0666 less the
  // umask), and O_EXCL makes sure it is this writer's own.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = path + ".part-" + std::to_string(::getpid()) + "-" +
            std::to_string(writers.fetch_add(1));
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      reason = std::strerror(errno);
      temp_.clear();
      return false;
    }
    file_ = ::fdopen(fd, "w");
    if (!file_) {
      reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temp_.c_str());
      temp_.clear();
      return false;
    }
    return true;
  }
  reason = std::strerror(EEXIST);
  temp_.clear();
  return false;
}

bool WholeFile::commit(std::string& reason) {
  if (!file_) {
    reason = "not open";
    return false;
  }
  errno = 0;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  if (ok && !inPlace_)
    ok = ::fsync(::fileno(file_)) == 0;
  int error = ok ? 0 : (errno ? errno : EIO);
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    error = errno;
  }
  file_ = nullptr;
  if (ok && !inPlace_) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      ok = false;
      error = errno;
    } else {
      temp_.clear();
      if (!syncFolder(folderOf(path_))) {
        ok = false;
        error = errno;
      }
    }
  }
  if (!ok) {
    reason = std::strerror(error);
    abandon();
  }
  return ok;
}

void WholeFile::abandon() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

bool writeWholeFile(const std::string& path, const std::string& text, std::string& error) {
  WholeFile file;
  std::string reason;
  bool ok = file.open(path, reason);
  if (ok && !text.empty() && std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
    reason = std::strerror(errno ? errno : EIO);
    ok = false;
  }
  if (ok)
    ok = file.commit(reason);
  if (!ok)
    error = "cannot write \"" + path + "\": " + reason;
  return ok;
}

} // namespace runtime
