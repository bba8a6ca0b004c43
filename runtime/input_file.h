// Reading the files a program is given, and keeping its outputs off them.
// A summary, a configuration or a list is read only when it is a regular
// file no larger than the reader expects (a path to /dev/zero or a pipe must
// neither exhaust the memory nor wait for ever), and no program writes an
// output over one of its own inputs, whatever path names it.
#ifndef QUILLMOR_RUNTIME_INPUT_FILE_H
#define QUILLMOR_RUNTIME_INPUT_FILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace runtime {

// Reads the whole of `path` into `text` when it is a regular file (after
// following symbolic links) of at most `maxBytes`. False with a line naming
// the file in `error` otherwise: missing, unreadable, no regular file, or
// larger than the limit (the line names the limit).
bool readRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                     std::string& error);

// True when `a` and `b` name one existing file (the same device and inode),
// through whatever links or relative paths.
bool sameFile(const std::string& a, const std::string& b);

// A file a program takes or makes, named for messages by what gives it
// ("--json", "the cascade").
struct NamedPath {
  std::string what;
  std::string path;
};

// The first output that is already one of the inputs, as a line such as
// `--json "cars.xml" is the cascade; refusing to write over an input`;
// empty when none is. Empty paths (not given) are skipped.
std::string outputOverInput(const std::vector<NamedPath>& outputs,
                            const std::vector<NamedPath>& inputs);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_INPUT_FILE_H
