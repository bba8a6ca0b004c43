// Files that a reader sees whole or not at all: written under a name of
// their own beside the final path, flushed to the disk, renamed over the
// path, and the folder's entry flushed too, so that neither a crash, a full
// disk nor a power cut leaves half a file under the final name. A file
// replaced keeps its mode, owner and group, and a symbolic link is written
// through to its target, so that rewriting a file that holds a secret never
// opens it to others. Every program that writes a file that must never be
// seen half-written writes it through here.
#ifndef QUILLMOR_RUNTIME_WHOLE_FILE_H
#define QUILLMOR_RUNTIME_WHOLE_FILE_H

#include <cstdio>
#include <string>

namespace runtime {

class WholeFile {
public:
  WholeFile() = default;
  ~WholeFile();  // a file never committed is removed
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Starts the file that will replace `path` (the final target of `path`
  // when it is a symbolic link): a new file beside it, named for this
  // process and this writer alone, so that two writers never share one.
  // It takes the mode, owner and group of the file it replaces before
  // anything is written to it; a path not there yet gets 0666 less the
  // umask. A path that exists and is no regular file (a terminal,
  // /dev/null, a pipe) is written in place instead. False with the reason
  // in `reason` when the file cannot be made, or cannot be given the owner
  // and group of the one it replaces (a process that is not root, say,
  // replacing another user's file); the path is then left as it was.
  bool open(const std::string& path, std::string& reason);

  // Where to write; null unless open.
  std::FILE* stream() const { return file_; }

  // Flushes and syncs the file, closes it and renames it over the path,
  // then syncs the folder. False with the reason when any step failed (a
  // write since open among them); the new file is then removed and the
  // path left as it was.
  bool commit(std::string& reason);

  // Drops the new file; the path stays as it was.
  void abandon();

private:
  std::FILE* file_ = nullptr;
  std::string path_, temp_;
  bool inPlace_ = false;
};

// Writes `text` as the whole of `path` through a WholeFile. False with a
// line naming the file in `error` when it cannot be written, or not with
// its owner and group kept.
bool writeWholeFile(const std::string& path, const std::string& text, std::string& error);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_WHOLE_FILE_H
