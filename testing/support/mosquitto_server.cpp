/*
 * Runs a Mosquitto broker for a test and listens to it. MosquittoServer writes its config, plus a
 * password file when a user is given, into its own scratch folder at construction. `start`
 * launches the broker and waits until its port accepts or it exits, while `stop` and destruction
 * kill it. MqttSubscriber connects a libmosquitto client on the library's background thread,
 * subscribes to one filter on each connect, and appends every message under a mutex, waking
 * waiters through a condition variable. Tests read copies of that list or wait on predicates over
 * it.
 */
#include "mosquitto_server.h"

#include "stream_server.h"
#include "test_support.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace support {
namespace {

// The library must be initialised before any client is made; call_once keeps this to a single call
// across subscribers and threads.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Tries a TCP connection to the loopback port; success means the broker is listening, and the
// socket is closed at once.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

} // namespace

MosquittoServer::MosquittoServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // The counter gives each broker in the process its own folder, so two brokers in one test never
  // share a config.
  static int made = 0;
  folder_ = scratchDir() + "/mosquitto-" + std::to_string(++made);
  std::filesystem::create_directories(folder_);
  // Chosen once at construction and kept across restarts, so clients reconnect to the same
  // address.
  port_ = testing_live::freePort();
  std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n"
                       "persistence false\n"
                       "log_dest stderr\n"
                       "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  // As root the broker would become the user "mosquitto", who may not read
  // the test's folder.
  if (::geteuid() == 0)
    config += "user root\n";
  // With no user, anonymous clients are allowed; otherwise only the given user, added to the file
  // by mosquitto_passwd, may connect.
  if (user_.empty()) {
    config += "allow_anonymous true\n";
  } else {
    const std::string passwords = folder_ + "/passwords";
    writeFile(passwords, "");
    const Outcome added = run({"mosquitto_passwd", "-b", passwords, user_, password_});
    if (!added.exited || added.status != 0)
      throw std::runtime_error("mosquitto_passwd failed: " + added.err);
    config += "allow_anonymous false\npassword_file " + passwords + "\n";
  }
  writeFile(folder_ + "/mosquitto.conf", config);
}

MosquittoServer::~MosquittoServer() { stop(); }

bool MosquittoServer::start() {
  // Any running broker is killed first, so calling `start` again restarts it.
  stop();
  broker_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", folder_ + "/mosquitto.conf"});
  // Waits until the port accepts or the broker dies; the final `running` check turns an early exit
  // into false.
  return waitUntil([this] { return !broker_->running() || accepts(port_); }) && broker_->running();
}

void MosquittoServer::stop() {
  if (broker_)
    broker_->kill();
  broker_.reset();
}

// Empty when no broker has been started or after `stop`, because the process object and its output
// are gone.
std::string MosquittoServer::log() const { return broker_ ? broker_->err() : std::string(); }

MqttSubscriber::MqttSubscriber(int port, const std::string& filter) : filter_(filter) {
  initLibrary();
  // The client carries `this` as user data, which each callback casts back; the session is a clean
  // one.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_)
    throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_subscribe_callback_set(client_, onSubscribe);
  mosquitto_message_callback_set(client_, onMessage);
  // Reconnects every second with no backoff, so a restarted broker is rejoined quickly; the async
  // connect lets the constructor return before the broker answers.
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  mosquitto_connect_async(client_, "127.0.0.1", port, 10);
  // From here on the callbacks run on the library's thread, which is why the shared fields are
  // guarded by `mutex_`.
  mosquitto_loop_start(client_);
}

MqttSubscriber::~MqttSubscriber() {
  // Disconnects first so that the non-forced loop stop can see its thread end.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttSubscriber::onConnect(mosquitto* client, void* self, int rc) {
  // Again after every reconnection: the session is a clean one.
  if (rc == 0)
    mosquitto_subscribe(client, nullptr, static_cast<MqttSubscriber*>(self)->filter_.c_str(), 1);
}

// Any acknowledgement sets the flag, and nothing resets it, so after a reconnect `waitSubscribed`
// returns at once.
void MqttSubscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* me = static_cast<MqttSubscriber*>(self);
  std::lock_guard<std::mutex> lock(me->mutex_);
  me->subscribed_ = true;
  me->changed_.notify_all();
}

void MqttSubscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* me = static_cast<MqttSubscriber*>(self);
  MqttMessage m;
  m.topic = message->topic;
  // Copied by its length, so the payload may hold NUL bytes.
  m.payload.assign(static_cast<const char*>(message->payload),
                   static_cast<std::size_t>(message->payloadlen));
  m.retained = message->retain;
  std::lock_guard<std::mutex> lock(me->mutex_);
  me->messages_.push_back(std::move(m));
  me->changed_.notify_all();
}

bool MqttSubscriber::waitSubscribed(Seconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True as soon as the flag is set, or false if the limit passes first.
  return changed_.wait_for(lock, limit, [this] { return subscribed_; });
}

std::vector<MqttMessage> MqttSubscriber::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<MqttMessage> MqttSubscriber::on(const std::string& topic) const {
  std::vector<MqttMessage> found;
  // Filters a copy taken under the lock, so its entries can be moved out.
  for (MqttMessage& m : messages())
    if (m.topic == topic)
      found.push_back(std::move(m));
  return found;
}

bool MqttSubscriber::waitFor(const std::function<bool(const std::vector<MqttMessage>&)>& pred,
                             Seconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under the lock on the live list, first at once and then each time a
  // callback notifies.
  return changed_.wait_for(lock, limit, [&] { return pred(messages_); });
}

bool MqttSubscriber::waitForMessage(const std::string& topic, const std::string& payload,
                                    std::size_t after, Seconds limit) {
  return waitFor(
      [&](const std::vector<MqttMessage>& all) {
        // Only messages from index `after` onward count, so a test can pass the size of
        // `messages()` taken before acting; an empty payload matches any payload.
        for (std::size_t i = after; i < all.size(); ++i)
          if (all[i].topic == topic && (payload.empty() || all[i].payload == payload))
            return true;
        return false;
      },
      limit);
}

void MqttSubscriber::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

} // namespace support
