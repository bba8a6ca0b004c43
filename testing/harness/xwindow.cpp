/*
 * Wraps one Xlib display connection, kept as an untyped pointer so that the header needs no X11
 * headers. find scans the root window's direct children for a viewable one whose name matches.
 * grab asks size for the window's extent, reads the window's image and copies it into a
 * three-channel picture. requestClose sends the close message that a window manager would send.
 */
#include "xwindow.h"

// X11's headers define macros (Status, None, Bool) that clash with OpenCV's
// names, so they come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace xwindow {
namespace {

::Display* x(void* display) { return static_cast<::Display*>(display); }

// Returning 0 silences every X error for the whole process, so a query on a window that just
// closed fails instead of ending the process.
int ignoreError(::Display*, XErrorEvent*) { return 0; }

std::string title(::Display* display, Window window) {
  char* name = nullptr;
  std::string text;
  if (XFetchName(display, window, &name) && name) {
    text = name;
    XFree(name);
  }
  return text;
}

} // namespace

Connection::Connection(const std::string& name)
    : display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
  XSetErrorHandler(ignoreError);
}

Connection::~Connection() {
  if (display_)
    XCloseDisplay(x(display_));
}

WindowId Connection::find(const std::string& wanted) const {
  // Only the root's direct children are checked, so a window nested deeper never matches.
  Window root = DefaultRootWindow(x(display_)), parent = 0, *children = nullptr;
  unsigned int count = 0;
  WindowId found = 0;
  if (XQueryTree(x(display_), root, &root, &parent, &children, &count)) {
    // The first viewable match in XQueryTree's order wins, and the loop stops there.
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(x(display_), children[i], &attributes) &&
          attributes.map_state == IsViewable && title(x(display_), children[i]) == wanted)
        found = children[i];
    }
    if (children)
      XFree(children);
  }
  return found;
}

cv::Size Connection::size(WindowId window) const {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x(display_), window, &attributes))
    return {};
  return {attributes.width, attributes.height};
}

void Connection::raise(WindowId window) const {
  XRaiseWindow(x(display_), window);
  // XSync waits until the server has handled the raise, so the next grab sees the window on top.
  XSync(x(display_), False);
}

cv::Mat Connection::grab(WindowId window) const {
  const cv::Size extent = size(window);
  if (extent.empty())
    return {};
  XImage* image = XGetImage(x(display_), window, 0, 0, extent.width, extent.height, AllPlanes,
                            ZPixmap);
  if (!image)
    return {};
  cv::Mat picture(extent, CV_8UC3);
  for (int row = 0; row < extent.height; ++row)
    for (int col = 0; col < extent.width; ++col) {
      // Takes the low byte as blue, the next as green and the next as red; for example, 0x00FF8040
      // becomes (0x40, 0x80, 0xFF).
      const unsigned long pixel = XGetPixel(image, col, row);
      picture.at<cv::Vec3b>(row, col) = cv::Vec3b(static_cast<uchar>(pixel & 0xff),
                                                  static_cast<uchar>((pixel >> 8) & 0xff),
                                                  static_cast<uchar>((pixel >> 16) & 0xff));
    }
  XDestroyImage(image);
  return picture;
}

void Connection::requestClose(WindowId window) const {
  ::Display* d = x(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the event goes to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
}

} // namespace xwindow
