// canvas_view: show a plain dark-red 1000 x 500 canvas in the window
// "MyWindow" until any key is pressed.
#include "still_pictures.h"

int main() {
  still::showUntilKey("MyWindow", still::makeCanvas());
  return 0;
}
