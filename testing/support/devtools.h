// Debian's Chromium, headless, driven from a test over the DevTools
// protocol on a pipe (--remote-debugging-pipe: the browser reads commands on
// its descriptor 3 and answers on 4, each message JSON ended by a NUL). One
// tab; every request it makes is recorded, and so are the page's errors.
// The browser has no way out to a network: a proxy on a closed port and no
// host name that resolves, so a page that reaches out is seen in the record
// and fails, never loads.
#ifndef QUILLMOR_TESTS_SUPPORT_DEVTOOLS_H
#define QUILLMOR_TESTS_SUPPORT_DEVTOOLS_H

#include "process.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace support {

class Browser {
public:
  // Starts the browser with its profile, HOME and runtime folder in `dir`,
  // its window `width` x `height` CSS pixels; throws std::runtime_error when
  // it cannot be driven.
  Browser(const std::string& dir, int width, int height);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command to the tab and waits for its answer; throws with the
  // method and the browser's error when it fails or takes too long.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      Seconds limit = Seconds(30));

  // Opens `url` in the tab and waits for its load event.
  void open(const std::string& url);
  // The value of a JavaScript expression (a promise is awaited); throws with
  // the expression and the exception when it throws.
  nlohmann::json evaluate(const std::string& expression);
  // Polls `expression` until it is truthy; false past the limit.
  bool waitFor(const std::string& expression, Seconds limit = Seconds(20));

  // The real mouse: pressed, moved in steps and released, as a hand would.
  void click(double x, double y);
  void drag(double fromX, double fromY, double toX, double toY);
  // Text typed into whatever has the focus.
  void type(const std::string& text);

  // A PNG of the page's visible part, or of a rectangle of the page (CSS
  // pixels) when `clip` is {x, y, width, height}.
  std::string screenshot(const std::vector<double>& clip = {});
  // A PNG of the whole page, however long.
  std::string fullPage();

  // The URL of every request the page made so far (the page, its scripts,
  // pictures, fetches), in order.
  std::vector<std::string> requests();
  // The page's uncaught exceptions and console errors so far.
  std::vector<std::string> errors();

private:
  void send(const nlohmann::json& message);
  // The next message from the browser, or null past `deadline`.
  nlohmann::json receive(std::chrono::steady_clock::time_point deadline);
  void note(const nlohmann::json& event);
  void mouse(const std::string& type, double x, double y, int buttons);

  std::unique_ptr<Process> process_;
  int toBrowser_ = -1, fromBrowser_ = -1;
  std::string pending_;
  std::string session_;
  int nextId_ = 0;
  std::vector<std::string> requests_, errors_;
  bool loaded_ = false;
};

// Decodes base64 (the browser's screenshots).
std::string fromBase64(const std::string& text);

} // namespace support

#endif // QUILLMOR_TESTS_SUPPORT_DEVTOOLS_H
