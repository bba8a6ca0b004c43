// A station's cameras read into traffic_count's options, each checked as its
// count would check it before it starts: the one reading that --check, the
// start and a re-read configuration share (see cameraOptions in station.h).
#include "station.h"

#include "live_connection.h"
#include "traffic_count_options.h"
#include "traffic_count_plan.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace station {
namespace {

// "--max-missed" in a message of traffic_count's, as the key that gives it:
// "max_missed".
std::string asKeys(const std::string& message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message.compare(i, 2, "--") == 0 && i + 2 < message.size() &&
        std::isalpha(static_cast<unsigned char>(message[i + 2]))) {
      i += 2;
      while (i < message.size() &&
             (std::isalnum(static_cast<unsigned char>(message[i])) || message[i] == '-'))
        out += message[i] == '-' ? '_' : message[i], ++i;
      --i;
      continue;
    }
    out += message[i];
  }
  return out;
}

// The key of a camera's table that gave traffic_count's `option`.
std::string keyOf(const std::string& option, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& keys) {
  if (option.empty())
    return {};
  if (option == "SOURCE")
    return "source";
  if (option == "CASCADE")
    return "detector";
  for (std::size_t i = 0; i < arguments.size() && i < keys.size(); ++i)
    if (arguments[i] == option)
      return keys[i];
  return asKeys(option);
}

// A message of traffic_count's about `option` in the words of the keys:
// the option's own name, which the key already says, left out of its start
// ("--max-speed must be above 0" and "--max-speed: 0 not in range" become
// "must be above 0" and "0 not in range"), any other option named as its
// key.
std::string keyWords(const std::string& message, const std::string& option) {
  std::string rest = message;
  if (!option.empty() && option.rfind("--", 0) == 0 && rest.rfind(option, 0) == 0) {
    rest = rest.substr(option.size());
    if (rest.rfind(":", 0) == 0)
      rest = rest.substr(1);
    if (rest.rfind(" ", 0) == 0)
      rest = rest.substr(1);
  }
  return asKeys(rest);
}

} // namespace

std::vector<counting::TrafficCountOptions> cameraOptions(const StationConfig& config,
                                                         std::vector<std::string>& problems) {
  const std::vector<std::string> alreadySaid = problems;
  std::vector<counting::TrafficCountOptions> all;
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const CameraConfig& camera = config.cameras[i];
    const std::string where = cameraLabel(i, camera.name) + ": ";
    // A problem under the key that gave it, unless the file's own reading
    // has already said one of that key.
    const auto say = [&](const std::string& key, const std::string& what) {
      const std::string line = where + (key.empty() ? "" : "key \"" + key + "\": ") + what;
      const std::string head = where + "key \"" + key + "\"";
      for (const std::string& said : alreadySaid)
        if (!key.empty() && said.rfind(head, 0) == 0)
          return;
      problems.push_back(line);
    };
    std::vector<std::string> arguments = camera.arguments;
    std::vector<std::string> keys = camera.keys;
    // The motion detector counts on day one, with nothing to train.
    if (std::find(keys.begin(), keys.end(), "detector") == keys.end()) {
      arguments.insert(arguments.begin(), {"--detector", "motion"});
      keys.insert(keys.begin(), {"detector", "detector"});
    }
    // Each key's settings read alone first, so that every key at fault is
    // said, not only the first the parser meets; the rest is then checked
    // without them.
    std::vector<std::string> sound, soundKeys;
    for (std::size_t a = 0; a < arguments.size();) {
      std::size_t end = a;
      while (end < arguments.size() && keys[end] == keys[a])
        ++end;
      // With a detector and a source of their own, so that only the
      // key's settings can be at fault.
      std::vector<std::string> part;
      if (keys[a] != "detector")
        part = {"--detector", "motion"};
      part.insert(part.end(), arguments.begin() + static_cast<long>(a),
                  arguments.begin() + static_cast<long>(end));
      part.insert(part.end(), {"--", "source"});
      counting::TrafficCountOptions alone;
      if (const std::string wrong = counting::parseTrafficCountArguments(part, alone);
          !wrong.empty()) {
        say(keys[a], keyWords(wrong, arguments[a]));
      } else {
        sound.insert(sound.end(), arguments.begin() + static_cast<long>(a),
                     arguments.begin() + static_cast<long>(end));
        soundKeys.insert(soundKeys.end(), end - a, keys[a]);
      }
      a = end;
    }
    const bool parsed = sound.size() == arguments.size();
    arguments = std::move(sound);
    keys = std::move(soundKeys);
    // After "--" the source is the source, whatever the list before it.
    arguments.push_back("--");
    arguments.push_back(camera.source);
    counting::TrafficCountOptions o;
    // Every camera's run may use every core: their task arenas draw on the
    // one worker pool of the process, which shares the cores among them.
    o.run.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // A camera's summary file kept current every few seconds unless the
    // camera's table says otherwise.
    o.live.summaryEvery = 5;
    // A camera left alone for months is knocked now and then: its lines
    // follow a small bump unless its table says follow_view = false.
    o.followView = true;
    if (const std::string wrong = counting::parseTrafficCountArguments(arguments, o); !wrong.empty()) {
      say("", keyWords(wrong, ""));
      continue;
    }
    const std::string folder = config.data + "/" + camera.name;
    o.noWindow = true;
    o.csv = folder + "/crossings.csv";
    o.json = folder + "/summary.json";
    // A live camera's files roll over each day unless told otherwise; a
    // video file (for a test, or counting a recording) has one of each.
    if (o.live.rotate.empty() && live::isLive(live::classifySource(camera.source)))
      o.live.rotate = "daily";
    // Everything the camera's run would refuse, refused now, by key; its
    // files' folders are made when the station starts.
    counting::TrafficCountPlan plan;
    const std::vector<counting::OptionProblem> refused =
        counting::planTrafficCount(o, plan, counting::OutputCheck::NamesOnly);
    for (const counting::OptionProblem& problem : refused)
      say(keyOf(problem.option, arguments, keys), keyWords(problem.text, problem.option));
    // A camera or a stream is timed by its frames' arrival.
    const bool timed = !(camera.startMs && live::isLive(live::classifySource(camera.source)));
    if (!timed)
      say("start", "only a video file has a start; the frames of " + quoted(camera.source) +
                       " are timed as they arrive");
    if (parsed && refused.empty() && timed)
      all.push_back(std::move(o));
  }
  return all;
}

} // namespace station
