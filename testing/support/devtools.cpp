/*
 * Drives a headless Chromium over two pipes. The constructor starts it with the pipe ends handed
 * over, finds its page tab, attaches a flattened session and enables the Page, Runtime and Network
 * domains. Every command goes through `call`, which tags it with a fresh id and the session and
 * reads until the answer with that id arrives. Reading happens in `receive`, which splits
 * NUL-ended messages out of `pending_` and hands every event to `note`, so the request record, the
 * page errors and the load flag are updated by whichever call is waiting. Screenshots arrive as
 * base64 and are decoded by `fromBase64`.
 */
#include "devtools.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace support {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Keeps exception messages readable: text longer than 300 characters is cut to its first 300 and
// followed by "...".
std::string shortened(const std::string& text) {
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

} // namespace

// Accumulates 6 bits per digit in `value` and emits a byte whenever 8 or more are pending;
// characters outside the alphabet are skipped. For "TWE=", T, W and E give 19, 22 and 4, which
// emit 'M' (0x4d) after W and 'a' (0x61) after E, leaving 2 bits unused.
std::string fromBase64(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else continue;  // padding, line ends
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

Browser::Browser(const std::string& dir, int width, int height) {
  // `commands` carries what the browser reads and `answers` what it writes; the browser's two ends
  // are passed read end first and write end second, matching descriptors 3 and 4 in the header.
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make the browser's pipes");
  std::filesystem::create_directories(dir + "/home");
  ProcessOptions options;
  // HOME and the runtime folder point into `dir` and the display variables are unset, so the
  // browser's files land under `dir` and it needs no display.
  options.env = {{"HOME", dir + "/home"}, {"XDG_RUNTIME_DIR", dir + "/home"}};
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.passFds = {commands[0], answers[1]};
  options.endsWithThread = true;
  process_ = std::make_unique<Process>(
      std::vector<std::string>{
          "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--no-default-browser-check", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--disable-extensions",
          "--hide-scrollbars", "--mute-audio", "--force-device-scale-factor=1",
          // No way out: a proxy that refuses and no host name that resolves.
          // The loopback is never sent to a proxy: a station there is reached.
          "--proxy-server=http://127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
          "--window-size=" + std::to_string(width) + "," + std::to_string(height),
          "--user-data-dir=" + dir + "/profile", "--remote-debugging-pipe", "about:blank"},
      options);
  ::close(commands[0]);
  ::close(answers[1]);
  // The child's ends were closed just above, so this process holds only its own; a read that
  // returns end of file then means the browser has exited.
  toBrowser_ = commands[1];
  fromBrowser_ = answers[0];

  // The tab the browser opened, attached to with a session of its own.
  json targets;
  // Asks for the targets until a page appears, for up to 30 seconds in all; a null answer means
  // the deadline has passed, so the loop stops rather than asking again.
  for (const auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    const json id = ++nextId_;
    send({{"id", id}, {"method", "Target.getTargets"}, {"params", json::object()}});
    json answer;
    // Events and unrelated answers are dropped here, although `receive` has already passed any
    // events to `note`.
    while (!(answer = receive(deadline)).is_null() && answer.value("id", json()) != id)
      ;
    if (answer.is_null())
      break;
    for (const json& t : answer["result"]["targetInfos"])
      if (t.value("type", "") == "page")
        targets.push_back(t);
    if (!targets.empty())
      break;
  }
  if (targets.empty())
    throw std::runtime_error("chromium opened no tab to drive: " + shortened(process_->err()));
  session_.clear();
  const std::string target = targets[0]["targetId"];
  const json id = ++nextId_;
  // Sent at browser level with no sessionId; `flatten` makes the tab's messages arrive over this
  // same pipe, tagged with the returned session id.
  send({{"id", id}, {"method", "Target.attachToTarget"},
        {"params", {{"targetId", target}, {"flatten", true}}}});
  json answer;
  while (!(answer = receive(Clock::now() + std::chrono::seconds(30))).is_null() &&
         answer.value("id", json()) != id)
    ;
  if (answer.is_null() || !answer.contains("result"))
    throw std::runtime_error("cannot attach to chromium's tab");
  session_ = answer["result"]["sessionId"];
  // These domains must be enabled for the browser to send the events that `note` records and that
  // `open` waits on.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"})
    call(domain);
}

// A browser that has already gone makes `send` throw; the exception is swallowed so that the wait
// and the closing still run inside the destructor.
Browser::~Browser() {
  if (toBrowser_ >= 0) {
    // Asked to close, the browser leaves its profile whole; killed after.
    try {
      send({{"id", ++nextId_}, {"method", "Browser.close"}, {"params", json::object()}});
    } catch (const std::exception&) {
    }
    process_->wait(Seconds(10));
    ::close(toBrowser_);
  }
  if (fromBrowser_ >= 0)
    ::close(fromBrowser_);
}

void Browser::send(const json& message) {
  // The trailing NUL is the protocol's framing. The loop retries because a pipe may accept only
  // part of the text in one write.
  const std::string text = message.dump() + '\0';
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(toBrowser_, text.data() + done, text.size() - done);
    // An interrupted write is retried; zero or any other error means the reading end is gone.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("chromium is gone (its pipe is closed)");
    done += static_cast<std::size_t>(n);
  }
}

json Browser::receive(Clock::time_point deadline) {
  for (;;) {
    // A whole message already buffered is returned before waiting for more, so several messages
    // from one read come out one at a time.
    const std::size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      // Parsed without exceptions: malformed text is discarded and the next message is tried.
      json message = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (message.is_discarded())
        continue;
      // Anything carrying a method is an event. It is recorded before being returned, so no caller
      // can skip recording it.
      if (message.contains("method"))
        note(message);
      return message;
    }
    // Time left in whole milliseconds. At zero or below the call returns null without reading the
    // pipe, so a deadline of now yields only what `pending_` already holds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return nullptr;
    pollfd p{fromBrowser_, POLLIN, 0};
    // Waits at most the remaining milliseconds; a timeout returns null to the caller.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return nullptr;
    char buffer[65536];
    const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    // End of file or a read error means the browser's end is closed; its stderr is put into the
    // exception.
    if (n <= 0)
      throw std::runtime_error("chromium is gone: " + shortened(process_->err()));
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Builds the test's record: every request URL, uncaught exceptions, console.error calls joined
// from their arguments, and the load flag that `open` waits on.
void Browser::note(const json& event) {
  const std::string method = event["method"];
  const json& p = event.value("params", json::object());
  if (method == "Network.requestWillBeSent") {
    requests_.push_back(p["request"].value("url", ""));
  } else if (method == "Runtime.exceptionThrown") {
    const json& d = p["exceptionDetails"];
    // Prefers the exception's description and falls back to the details' text.
    errors_.push_back(d.contains("exception") ? d["exception"].value("description", d.value("text", ""))
                                              : d.value("text", ""));
  } else if (method == "Runtime.consoleAPICalled" && p.value("type", "") == "error") {
    std::string text;
    for (const json& a : p["args"])
      text += (text.empty() ? "" : " ") + (a.contains("value") ? a["value"].dump() : a.value("description", ""));
    errors_.push_back("console: " + text);
  } else if (method == "Page.loadEventFired") {
    loaded_ = true;
  }
}

// Ids come from one counter shared with the constructor and destructor, so each answer matches
// only its own command; events seen while waiting still reach `note` through `receive`.
json Browser::call(const std::string& method, const json& params, Seconds limit) {
  const int id = ++nextId_;
  send({{"id", id}, {"method", method}, {"params", params}, {"sessionId", session_}});
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  for (;;) {
    const json message = receive(deadline);
    if (message.is_null())
      throw std::runtime_error("chromium did not answer " + method + " in time");
    if (message.value("id", -1) != id)
      continue;
    if (message.contains("error"))
      throw std::runtime_error(method + ": " + shortened(message["error"].dump()));
    // A missing result gives an empty object rather than null.
    return message.value("result", json::object());
  }
}

void Browser::open(const std::string& url) {
  // Cleared before navigating so that a load event from the previous page cannot end the wait;
  // `note` sets it again when the new page fires its event.
  loaded_ = false;
  const json answer = call("Page.navigate", {{"url", url}});
  if (answer.contains("errorText"))
    throw std::runtime_error("cannot open " + url + ": " + answer["errorText"].get<std::string>());
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Every message read may be the load event; the 30-second deadline covers the whole wait from
  // navigation.
  while (!loaded_)
    if (receive(deadline).is_null())
      throw std::runtime_error(url + " did not finish loading in time");
}

json Browser::evaluate(const std::string& expression) {
  // `returnByValue` brings objects back as JSON rather than remote handles, and `awaitPromise`
  // resolves a promise before answering.
  const json answer = call("Runtime.evaluate", {{"expression", expression},
                                                 {"returnByValue", true},
                                                 {"awaitPromise", true}});
  if (answer.contains("exceptionDetails")) {
    const json& d = answer["exceptionDetails"];
    throw std::runtime_error("the page cannot evaluate " + shortened(expression) + ": " +
                             (d.contains("exception") ? d["exception"].value("description", "")
                                                      : d.value("text", "")));
  }
  // A result with no value field, such as undefined, comes back as null.
  return answer["result"].value("value", json());
}

bool Browser::waitFor(const std::string& expression, Seconds limit) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  for (;;) {
    // The !! wrapping turns the answer into a boolean: a found element gives true and null gives
    // false. An expression that throws makes `evaluate` throw, which ends the wait at once.
    const json value = evaluate("!!(" + expression + ")");
    if (value.is_boolean() && value.get<bool>())
      return true;
    // The limit is checked only after a try, so even a zero limit evaluates the expression once.
    if (Clock::now() >= deadline)
      return false;
    // Events keep coming in while waiting: the record stays whole.
    receive(Clock::now() + std::chrono::milliseconds(100));
  }
}

void Browser::mouse(const std::string& type, double x, double y, int buttons) {
  json params = {{"type", type}, {"x", x}, {"y", y}, {"buttons", buttons}};
  // Presses and releases name the left button with a single click; moves report only the
  // held-buttons mask, where 1 is the left button.
  if (type != "mouseMoved") {
    params["button"] = "left";
    params["clickCount"] = 1;
  }
  call("Input.dispatchMouseEvent", params);
}

void Browser::click(double x, double y) {
  mouse("mouseMoved", x, y, 0);
  mouse("mousePressed", x, y, 1);
  mouse("mouseReleased", x, y, 0);
}

void Browser::drag(double fromX, double fromY, double toX, double toY) {
  mouse("mouseMoved", fromX, fromY, 0);
  mouse("mousePressed", fromX, fromY, 1);
  // Eight intermediate moves with the button held, so the page sees a drag in progress. Going from
  // 0 to 80, the moves land at 10, 20, and so on up to 80.
  const int steps = 8;
  for (int i = 1; i <= steps; ++i)
    mouse("mouseMoved", fromX + (toX - fromX) * i / steps, fromY + (toY - fromY) * i / steps, 1);
  mouse("mouseReleased", toX, toY, 0);
}

void Browser::type(const std::string& text) { call("Input.insertText", {{"text", text}}); }

std::string Browser::screenshot(const std::vector<double>& clip) {
  json params = {{"format", "png"}};
  // A clip of any other length is ignored, and the visible part is captured instead.
  if (clip.size() == 4)
    params["clip"] = {{"x", clip[0]}, {"y", clip[1]}, {"width", clip[2]}, {"height", clip[3]},
                      {"scale", 1}};
  return fromBase64(call("Page.captureScreenshot", params)["data"]);
}

std::string Browser::fullPage() {
  // The content's CSS size is rounded up so the clip covers a final partial pixel;
  // `captureBeyondViewport` lets the capture reach past the window.
  const json metrics = call("Page.getLayoutMetrics");
  const json& size = metrics["cssContentSize"];
  return fromBase64(call("Page.captureScreenshot",
                         {{"format", "png"},
                          {"captureBeyondViewport", true},
                          {"clip", {{"x", 0}, {"y", 0}, {"width", std::ceil(size["width"].get<double>())},
                                    {"height", std::ceil(size["height"].get<double>())}, {"scale", 1}}}})["data"]);
}

std::vector<std::string> Browser::requests() {
  // Drains, through `note`, the messages already held in `pending_` before returning the record.
  while (!receive(Clock::now()).is_null())
    ;
  return requests_;
}

std::vector<std::string> Browser::errors() {
  while (!receive(Clock::now()).is_null())
    ;
  return errors_;
}

} // namespace support
