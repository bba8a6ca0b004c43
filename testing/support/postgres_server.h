// A throwaway PostgreSQL server for the network's tests: a cluster made
// with initdb in a temporary folder, served on a free loopback port (and a
// socket in that folder), with a database "quillmor" owned by a role of the
// same name. PostgreSQL refuses to run as root, so a test running as root
// runs it as the "postgres" user that Debian's package made. It can be
// stopped and started again (an outage), and is stopped and removed with
// the object.
#ifndef QUILLMOR_TESTS_SUPPORT_POSTGRES_SERVER_H
#define QUILLMOR_TESTS_SUPPORT_POSTGRES_SERVER_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace support {

class Process;

class PostgresServer {
public:
  // Makes and starts the cluster. With a `password`, connections over TCP
  // must give it (SCRAM) and the role "quillmor" has it; without one they
  // are trusted. Check ok() before use.
  explicit PostgresServer(const std::string& password = "");
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the server could not be made or started (the server's log's last
  // lines with it); empty while all is well.
  const std::string& error() const { return error_; }

  // The database "quillmor" as the role "quillmor", over TCP on the
  // loopback: "host=127.0.0.1 port=P dbname=quillmor user=quillmor" (no
  // password in it). `database` names another one that makeDatabase made.
  std::string conninfo(const std::string& database = "quillmor") const;
  // The same database as the superuser over the socket (always trusted):
  // for a test's look at what arrived, and for changes a station may not make.
  std::string adminConninfo(const std::string& database = "quillmor") const;
  int port() const { return port_; }
  const std::string& folder() const { return folder_; }

  // Makes another database owned by "quillmor"; false with error() set.
  bool makeDatabase(const std::string& name);

  // Stops the server as `pg_ctl stop -m fast` would (connections ended,
  // nothing lost) and waits until it is gone; start() serves the same
  // cluster on the same port again. Both false with error() set on failure.
  bool stop();
  bool start();
  bool running() const;

private:
  bool setUp(const std::string& password);
  bool admin(const std::string& database, const std::string& sql);

  std::string folder_;  // the cluster's data folder is folder_/data
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::string error_;
};

// A test suite against one server, started once for all its cases, each
// case with a database of its own (empty, named after the case).
class PostgresTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;  // fails the case when the server did not start

  static PostgresServer& server() { return *server_; }
  std::string database_;  // this case's

private:
  static PostgresServer* server_;
};

} // namespace support

#endif // QUILLMOR_TESTS_SUPPORT_POSTGRES_SERVER_H
