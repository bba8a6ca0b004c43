// Ending a long count cleanly: SIGINT and SIGTERM only raise a flag, which
// the frame loop and the reconnection waits watch, so the frame in hand is
// finished and every output completed before the program ends.
#ifndef QUILLMOR_COUNTING_STOP_SIGNAL_H
#define QUILLMOR_COUNTING_STOP_SIGNAL_H

#include <atomic>

namespace live {

// The flag, raised by the handlers (and by anything else that ends the run,
// such as Esc in the window).
std::atomic<bool>& stopFlag();

// Installs handlers for SIGINT and SIGTERM that raise stopFlag(). Repeated
// signals raise it again; they never end the process abruptly.
void installStopHandlers();

} // namespace live

#endif // QUILLMOR_COUNTING_STOP_SIGNAL_H
