// The hub's reading of the central PostgreSQL database: a connection per
// web worker, made when first needed and made again after the database went
// away, so that the hub outlives an outage without a restart. Every query
// binds its values; a database that cannot be reached is one exception
// (Unavailable) that the routes answer with 503.
#ifndef QUILLMOR_HUB_HUB_DATABASE_H
#define QUILLMOR_HUB_HUB_DATABASE_H

#include <pqxx/pqxx>

#include <functional>
#include <stdexcept>
#include <string>

namespace hub {

// The database cannot be reached or broke off; what() is one line that
// names the database by its host, port and name, never its password.
class Unavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Database {
public:
  // `conninfo` as libpq takes it (its password from its passfile or
  // libpq's own means); `label` names it in messages.
  Database(std::string conninfo, std::string label);

  // Runs `read` in a read-only statement sequence on this thread's
  // connection (made, or made again, as needed). Throws Unavailable when
  // the database cannot be reached or breaks off; other errors (a query the
  // database refuses) propagate as pqxx's.
  void read(const std::function<void(pqxx::nontransaction&)>& read) const;

  const std::string& label() const { return label_; }

private:
  std::string conninfo_, label_;
};

} // namespace hub

#endif // QUILLMOR_HUB_HUB_DATABASE_H
