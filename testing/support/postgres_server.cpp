// The throwaway PostgreSQL server of the network's tests (see
// postgres_server.h). Settings favour speed over durability (no fsync): a
// test's cluster lives for one test program.
#include "postgres_server.h"

#include "process.h"
#include "stream_server.h"

#include <pqxx/pqxx>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace support {
namespace {

namespace fs = std::filesystem;

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// `argv` as the user that runs the server: root runs it as "postgres".
std::vector<std::string> asServer(std::vector<std::string> argv) {
  if (::geteuid() == 0)
    argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

// `text` between `quote` characters, each one in it doubled: an SQL
// literal ('...') or name ("...").
std::string quotedSql(const std::string& text, char quote) {
  std::string out(1, quote);
  for (const char c : text) {
    out += c;
    if (c == quote)
      out += c;
  }
  return out + quote;
}

std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

} // namespace

PostgresServer::PostgresServer(const std::string& password) {
  if (!setUp(password) && error_.empty())
    error_ = "the PostgreSQL server could not be made";
}

PostgresServer::~PostgresServer() {
  if (running())
    stop();
  server_.reset();
  std::error_code ignored;
  if (!folder_.empty())
    fs::remove_all(folder_, ignored);
}

bool PostgresServer::setUp(const std::string& password) {
  // Short and outside the build tree: the socket's path must fit in a
  // sockaddr_un, and every folder above it must be open to the server's user.
  char name[] = "/tmp/quillmor-pg-XXXXXX";
  if (!::mkdtemp(name)) {
    error_ = "cannot make a folder for PostgreSQL";
    return false;
  }
  folder_ = name;
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (!user || ::chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      error_ = "the test runs as root and there is no user \"postgres\" to run PostgreSQL";
      return false;
    }
  }
  ProcessOptions options;
  options.workingDir = folder_;
  std::vector<std::string> initdb = {kBin + "initdb", "-D", folder_ + "/data", "-U", "postgres",
                                     "--no-locale", "-E", "UTF8", "--no-sync", "--auth-local=trust",
                                     std::string("--auth-host=") +
                                         (password.empty() ? "trust" : "scram-sha-256")};
  const Outcome made = run(asServer(initdb), options, Seconds(120));
  if (!made.exited || made.status != 0) {
    error_ = "initdb failed: " + tail(made.err);
    return false;
  }
  if (!start())
    return false;
  return admin("postgres", "CREATE ROLE quillmor LOGIN" +
                               (password.empty() ? "" : " PASSWORD " + quotedSql(password, '\''))) &&
         makeDatabase("quillmor");
}

std::string PostgresServer::conninfo(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=quillmor";
}

std::string PostgresServer::adminConninfo(const std::string& database) const {
  return "host=" + folder_ + " port=" + std::to_string(port_) + " dbname=" + database +
         " user=postgres";
}

bool PostgresServer::admin(const std::string& database, const std::string& sql) {
  try {
    pqxx::connection db(adminConninfo(database));
    pqxx::nontransaction t(db);
    t.exec(sql);
    return true;
  } catch (const std::exception& e) {
    error_ = std::string("PostgreSQL refused a change of the test cluster: ") + e.what();
    return false;
  }
}

bool PostgresServer::makeDatabase(const std::string& name) {
  return admin("postgres", "CREATE DATABASE " + quotedSql(name, '"') + " OWNER quillmor");
}

bool PostgresServer::running() const { return server_ && server_->running(); }

bool PostgresServer::start() {
  if (running())
    return true;
  // Another program may take a port between our look and the server's
  // bind; a few tries with fresh ports, keeping the first that works.
  const int tries = port_ == 0 ? 5 : 1;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (port_ == 0 || attempt > 0)
      port_ = testing_live::freePort();
    ProcessOptions options;
    options.workingDir = folder_;
    options.endsWithThread = true;
    server_ = std::make_unique<Process>(
        asServer({kBin + "postgres", "-D", folder_ + "/data", "-p", std::to_string(port_), "-k",
                  folder_, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                  "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=40"}),
        options);
    const bool ready = waitUntil(
        [&] {
          if (!server_->running())
            return true;
          try {
            pqxx::connection probe(adminConninfo("postgres"));
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        Seconds(60));
    if (ready && server_->running()) {
      error_.clear();
      return true;
    }
    error_ = "PostgreSQL did not start on port " + std::to_string(port_) + ": " + tail(server_->err());
    server_->kill();
  }
  return false;
}

bool PostgresServer::stop() {
  if (!running())
    return true;
  // SIGINT is PostgreSQL's fast shutdown.
  server_->signal(SIGINT);
  const Outcome ended = server_->wait(Seconds(60));
  if (ended.timedOut) {
    error_ = "PostgreSQL did not stop: " + tail(ended.err);
    return false;
  }
  return true;
}

PostgresServer* PostgresTest::server_ = nullptr;

void PostgresTest::SetUpTestSuite() { server_ = new PostgresServer(); }

void PostgresTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void PostgresTest::SetUp() {
  ASSERT_TRUE(server_->ok()) << server_->error();
  // PostgreSQL folds an unquoted name to lower case; the name is made so,
  // and is then the same quoted or not.
  std::string name;
  for (const char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(server_->makeDatabase(name)) << server_->error();
  database_ = name;
}

} // namespace support
