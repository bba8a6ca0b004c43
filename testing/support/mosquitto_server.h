// A real MQTT broker for tests: Debian's mosquitto on a free loopback port,
// configured from a folder of its own (anonymous clients, or one user with a
// password), which a test can stop and start again on the same port to play
// an outage; and a subscriber that collects what the broker hands it, with
// each message's retain flag, for the test to wait on.
#ifndef QUILLMOR_TESTS_SUPPORT_MOSQUITTO_SERVER_H
#define QUILLMOR_TESTS_SUPPORT_MOSQUITTO_SERVER_H

#include "process.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace support {

class MosquittoServer {
public:
  // With a `user`, only that user with `password` may connect; without,
  // anyone may. Nothing runs until start().
  explicit MosquittoServer(std::string user = {}, std::string password = {});
  ~MosquittoServer();  // stops the broker
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  // Starts the broker (on the port it had before, after a stop()); true once
  // it accepts connections. Retained messages do not outlive a stop.
  bool start();
  // Ends the broker at once, as a crash or a cut link would.
  void stop();

  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  // What the broker has logged (for a failed case to show).
  std::string log() const;

private:
  std::string folder_;
  std::string user_, password_;
  int port_ = 0;
  std::unique_ptr<Process> broker_;
};

// One message as a subscriber got it.
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;  // the broker's stored copy, given on subscribing
};

// Subscribes to `filter` on the broker at 127.0.0.1:`port` at QoS 1 and
// keeps every message, in order of arrival, on a network thread of its own.
class MqttSubscriber {
public:
  MqttSubscriber(int port, const std::string& filter);
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // True once the broker has confirmed the subscription.
  bool waitSubscribed(Seconds limit = Seconds(20));
  std::vector<MqttMessage> messages() const;
  // The messages on exactly `topic`.
  std::vector<MqttMessage> on(const std::string& topic) const;
  // Waits until the messages so far satisfy `pred`; true when they did.
  // `pred` runs under the subscriber's lock: it reads the messages it is
  // given, never the subscriber.
  bool waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& pred,
               Seconds limit = Seconds(20));
  // Waits for a message on `topic` whose payload is `payload` (any, when
  // empty) arriving after the first `after` messages.
  bool waitForMessage(const std::string& topic, const std::string& payload, std::size_t after = 0,
                      Seconds limit = Seconds(20));
  void clear();

private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onConnect(mosquitto*, void* self, int rc);

  std::string filter_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MqttMessage> messages_;
  bool subscribed_ = false;
};

} // namespace support

#endif // QUILLMOR_TESTS_SUPPORT_MOSQUITTO_SERVER_H
