// Waiting for a key in a program's windows, as cv::waitKeyEx does, but also
// noticing when a person closes a window with the window manager's close
// button: the library's own wait would then sleep on with no window.
#ifndef QUILLMOR_RUNTIME_WINDOW_WAIT_H
#define QUILLMOR_RUNTIME_WINDOW_WAIT_H

#include <string>
#include <vector>

namespace runtime {

// What waitKeyOrClose returns when one of the windows was closed.
constexpr int kWindowClosed = -2;

// True when the window `name` is not shown: closed by the window manager,
// destroyed, or never made. Never throws.
bool windowClosed(const std::string& name);

// Waits up to `delayMs` milliseconds (0 or less: without limit) for a key in
// the program's windows, looking every 50 ms whether each of `windows` is
// still shown. Returns the key code as cv::waitKeyEx gives it, -1 when the
// time passed without a key, or kWindowClosed as soon as one of `windows` is
// no longer shown.
int waitKeyOrClose(const std::vector<std::string>& windows, int delayMs);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_WINDOW_WAIT_H
