/*
 * Reads a given file whole under a size limit, and catches an output path that names an input.
 * readRegularFile opens the file without blocking and checks it with fstat on the open descriptor.
 * It then reads in 64 KiB pieces, holding to the limit again as it goes. sameFile compares device
 * and inode, and outputOverInput tries every output against every input with it.
 */
#include "input_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace runtime {

bool readRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                     std::string& error) {
  const auto fail = [&](const std::string& why) {
    error = "cannot read \"" + path + "\": " + why;
    return false;
  };
  // O_NONBLOCK keeps a FIFO from holding the open for ever; it is refused
  // below as no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The caller sees errno's text, such as the system's "No such file" message.
  if (fd < 0)
    return fail(std::strerror(errno));
  struct stat st {};
  // fstat runs on the descriptor, so the checks apply to the very file that was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // st is zero-filled, so if fstat itself fails S_ISDIR is false and the message says "not a
    // regular file".
    return fail(S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
  }
  // A file of exactly maxBytes passes.
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail("larger than " + std::to_string(maxBytes) + " bytes");
  }
  text.clear();
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // errno is saved because close may change it.
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0)
      break;
    // A file that grows while it is read is still held to the limit.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return fail("larger than " + std::to_string(maxBytes) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // A path that does not exist yet never matches, so a new output is never taken for an input.
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
    return false;
  // Both fields are compared because inode numbers repeat across devices.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string outputOverInput(const std::vector<NamedPath>& outputs,
                            const std::vector<NamedPath>& inputs) {
  // Outputs are tried in order, so the message names the first output that clashes and the first
  // input it clashes with.
  for (const NamedPath& out : outputs)
    for (const NamedPath& in : inputs)
      if (sameFile(out.path, in.path))
        return out.what + " \"" + out.path + "\" is " + in.what +
               "; refusing to write over an input";
  return "";
}

} // namespace runtime
