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

// The file a path names once every symbolic link on its last part is
// followed (the path itself when it is no link, or a link to nothing yet);
// false with the reason when the links cannot be read or go round.
bool finalTarget(const std::string& path, std::string& target, std::string& reason) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return true;  // made new; a missing folder is said when it is made
      reason = std::strerror(errno);
      return false;
    }
    if (!S_ISLNK(st.st_mode))
      return true;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) == link.size()) {
      reason = std::strerror(length < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    link.resize(static_cast<std::size_t>(length));
    target = link.front() == '/' ? link : folderOf(target) + "/" + link;
  }
  reason = std::strerror(ELOOP);
  return false;
}

// Gives the new file `fd` the owner, group and mode of the file `old` it
// will replace; false with the reason when this process may not.
bool keepAttributes(int fd, const struct stat& old, std::string& reason) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  // The owner first: changing it may clear the set-ID bits the mode sets.
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    reason = "it belongs to user " + std::to_string(old.st_uid) + " and group " +
             std::to_string(old.st_gid) + ", which a file made by user " +
             std::to_string(::geteuid()) + " cannot be given (" + std::strerror(errno) +
             "); it is left as it was";
    return false;
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    reason = std::string("its mode cannot be kept (") + std::strerror(errno) +
             "); it is left as it was";
    return false;
  }
  return true;
}

} // namespace

WholeFile::~WholeFile() { abandon(); }

bool WholeFile::open(const std::string& path, std::string& reason) {
  abandon();
  // A link is written through: its target gets the new text and the link
  // stays a link.
  if (!finalTarget(path, path_, reason))
    return false;
  struct stat old {};
  const bool exists = ::stat(path_.c_str(), &old) == 0;
  inPlace_ = exists && !S_ISREG(old.st_mode);
  if (inPlace_) {
    if (S_ISDIR(old.st_mode)) {
      reason = std::strerror(EISDIR);
      return false;
    }
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_)
      reason = std::strerror(errno);
    return file_ != nullptr;
  }
  // A new path takes the mode a plain creation would give (0666 less the
  // umask). A file replaced keeps its mode, owner and group, and its
  // successor is made no more open than it before a byte is written, so a
  // file holding a secret is never readable by others in between. O_EXCL
  // makes sure the new file is this writer's own.
  const mode_t createMode = exists ? (old.st_mode & 0600) : 0666;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = path_ + ".part-" + std::to_string(::getpid()) + "-" +
            std::to_string(writers.fetch_add(1));
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      reason = std::strerror(errno);
      temp_.clear();
      return false;
    }
    if (exists && !keepAttributes(fd, old, reason)) {
      ::close(fd);
      ::unlink(temp_.c_str());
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
