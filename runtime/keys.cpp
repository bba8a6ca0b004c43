#include "keys.h"

namespace runtime {
namespace {

// The key itself, without modifier state above it.
int keyCode(int key) { return key & 0xffff; }

} // namespace

bool isEscapeKey(int key) {
  if (key < 0)
    return false;
  const int code = keyCode(key);
  return code == 27 || code == 0xff1b;
}

bool isQuitKey(int key) {
  if (key < 0)
    return false;
  const int code = keyCode(key);
  return isEscapeKey(key) || code == 'q' || code == 'Q';
}

bool isModifierKey(int key) {
  if (key < 0)
    return false;
  const int code = keyCode(key);
  return (code >= 0xffe1 && code <= 0xffee) ||  // Shift_L .. Hyper_R, Caps and Shift Lock
         code == 0xff7e || code == 0xff7f ||    // Mode_switch, Num_Lock
         code == 0xff14 ||                      // Scroll_Lock
         (code >= 0xfe01 && code <= 0xfe13);    // ISO level and group shifts, latches, locks
}

} // namespace runtime
