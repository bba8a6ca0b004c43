// Whether a windowed program can open its windows. Without a display the GUI
// library aborts the whole process, so the programs ask first.
#ifndef QUILLMOR_RUNTIME_DISPLAY_H
#define QUILLMOR_RUNTIME_DISPLAY_H

#include <string>

namespace runtime {

// True when the GUI library can reach a window system: DISPLAY or
// WAYLAND_DISPLAY is set and not empty, or QT_QPA_PLATFORM names a platform
// that needs neither (offscreen, minimal, vnc, ...).
bool displayAvailable();

// The line a program prints when it has no display:
// "<program>: needs a display to show its window; run it on a desktop, under
// xvfb-run, or with QT_QPA_PLATFORM=offscreen".
std::string noDisplayMessage(const std::string& program);

} // namespace runtime

#endif // QUILLMOR_RUNTIME_DISPLAY_H
