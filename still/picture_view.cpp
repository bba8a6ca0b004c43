// picture_view: show "MyPic.JPG" from the working directory, exactly as
// stored, in the window "MyWindow" until any key is pressed or the window
// is closed.
#include "display.h"
#include "quiet.h"
#include "still_pictures.h"

#include <iostream>

int main() {
  runtime::silenceLibraryLogs();
  const cv::Mat picture = still::loadPicture("MyPic.JPG");
  if (picture.empty()) {
    std::cout << "Error : Image cannot be loaded..!!" << std::endl;
    return -1;
  }
  if (!runtime::displayAvailable()) {
    std::cerr << runtime::noDisplayMessage("picture_view") << std::endl;
    return -1;
  }
  still::showUntilKey("MyWindow", picture);
  return 0;
}
