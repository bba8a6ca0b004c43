// canvas_view: show a plain dark-red 1000 x 500 canvas in the window
// "MyWindow" until any key is pressed or the window is closed.
#include "display.h"
#include "quiet.h"
#include "still_pictures.h"

#include <iostream>

int main() {
  runtime::silenceLibraryLogs();
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("canvas_view") << std::endl;
    return -1;
  }
  still::showUntilKey("MyWindow", still::makeCanvas());
  return 0;
}
