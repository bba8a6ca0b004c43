// Finding a top-level X window by its title, reading its pixels and asking
// it to close: used by the window tests and by the demo's screenshot tool.
#ifndef QUILLMOR_TOOLS_XWINDOW_H
#define QUILLMOR_TOOLS_XWINDOW_H

#include <opencv2/core.hpp>

#include <string>

namespace xwindow {

// X identifier of a top-level window; 0 means "none".
using WindowId = unsigned long;

// A connection to an X display (the DISPLAY variable's when `name` is empty).
// Errors about windows that vanish between two calls are ignored.
class Connection {
public:
  explicit Connection(const std::string& name = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The mapped top-level window titled `title`, or 0.
  WindowId find(const std::string& title) const;
  // The window's client size; empty when the window is gone.
  cv::Size size(WindowId window) const;
  // Raises the window above the others (there is no window manager to do it).
  void raise(WindowId window) const;
  // The window's pixels (blue-green-red); empty when the window is gone.
  cv::Mat grab(WindowId window) const;
  // Asks the window's program to close it, as a window manager's close
  // button does: a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind.
  void requestClose(WindowId window) const;

private:
  void* display_ = nullptr;
};

} // namespace xwindow

#endif // QUILLMOR_TOOLS_XWINDOW_H
