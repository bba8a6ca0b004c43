// The hub's connections to the central database (see hub_database.h).
#include "hub_database.h"

#include "pg_schema.h"

#include <map>
#include <memory>

namespace hub {

Database::Database(std::string conninfo, std::string label)
    : conninfo_(std::move(conninfo)), label_(std::move(label)) {}

void Database::read(const std::function<void(pqxx::nontransaction&)>& read) const {
  // Each worker keeps its own connection: libpq's connections are not to
  // be shared between threads, and the workers are few and fixed.
  thread_local std::map<std::string, std::unique_ptr<pqxx::connection>> connections;
  std::unique_ptr<pqxx::connection>& db = connections[conninfo_];
  try {
    if (db && !db->is_open())
      db.reset();
    if (!db) {
      db = std::make_unique<pqxx::connection>(conninfo_);
      // Times are read and written as UTC whatever the server's zone.
      pqxx::nontransaction setup(*db);
      setup.exec("SET TIME ZONE 'UTC'");
    }
    pqxx::nontransaction work(*db);
    read(work);
  } catch (const pqxx::broken_connection& e) {
    db.reset();
    throw Unavailable("the network's database (" + label_ + ") cannot be reached: " +
                      network::pgMessage(e.what()));
  } catch (const pqxx::sql_error& e) {
    // An outage seen in the middle of a statement ("terminating connection
    // due to administrator command") leaves the connection unusable.
    if (!db || !db->is_open()) {
      db.reset();
      throw Unavailable("the network's database (" + label_ + ") went away: " +
                        network::pgMessage(e.what()));
    }
    throw;
  }
}

} // namespace hub
