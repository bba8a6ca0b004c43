// What libpq is given and what messages say of a connection: the passfile
// and the link's timeouts added to what the configuration gives, the
// database named by host, port and name alone.
#include "network_config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Output is compared as sorted keyword='value' pairs. The second case checks that what the URI
// sets (port, connect_timeout 3, sslmode) survives over the defaults, and that a quote in the
// passfile is escaped.
TEST(NetworkConfig, LibpqGetsThePassfileAndTimeoutsTheTextDoesNotSet) {
  const struct {
    std::string conninfo, passfile, expected;
  } cases[] = {
      {"host=hub.example dbname=traffic user=quillmor", "/etc/quillmor/pg.pass",
       "user='quillmor' passfile='/etc/quillmor/pg.pass' dbname='traffic' host='hub.example' "
       "connect_timeout='10' application_name='traffic_station' keepalives='1' "
       "keepalives_idle='30' keepalives_interval='10' keepalives_count='3' "
       "tcp_user_timeout='30000'"},
      // A URI, its settings kept over the defaults; a value with a quote.
      {"postgresql://quillmor@hub.example:6543/traffic?connect_timeout=3&sslmode=require",
       "/p/it's.pass",
       "user='quillmor' passfile='/p/it\\'s.pass' dbname='traffic' host='hub.example' "
       "port='6543' connect_timeout='3' application_name='traffic_station' sslmode='require' "
       "keepalives='1' keepalives_idle='30' keepalives_interval='10' keepalives_count='3' "
       "tcp_user_timeout='30000'"},
  };
  for (const auto& c : cases) {
    std::string error;
    std::string made = network::connectionString(c.conninfo, c.passfile, error);
    EXPECT_EQ(error, "");
    // The order is libpq's; compare the pairs.
    const auto pairs = [](const std::string& text) {
      std::vector<std::string> all;
      std::string one;
      bool quoted = false;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          one += text.substr(i, 2);
          ++i;
          continue;
        }
        if (text[i] == '\'')
          quoted = !quoted;
        if (text[i] == ' ' && !quoted) {
          all.push_back(one);
          one.clear();
        } else {
          one += text[i];
        }
      }
      all.push_back(one);
      // Sorting makes the comparison independent of the order in which libpq lists its keywords.
      std::sort(all.begin(), all.end());
      return all;
    };
    // The whole string made is printed on a mismatch.
    EXPECT_EQ(pairs(made), pairs(c.expected)) << made;
  }
  std::string error;
  // An unterminated quote makes libpq refuse the text, so the result is empty and the fixed error
  // is set.
  EXPECT_EQ(network::connectionString("host='open", "", error), "");
  EXPECT_EQ(error, "the postgres key is not a libpq connection string or URI");
}

// A password in the text never shows, a URI without a port shows 5432, and a text libpq cannot
// read is named without being quoted.
TEST(NetworkConfig, AConnectionIsNamedByHostPortAndDatabaseAlone) {
  EXPECT_EQ(network::describeConninfo("postgresql://quillmor@hub.example/traffic"),
            "host hub.example port 5432 database traffic");
  EXPECT_EQ(network::describeConninfo("host=10.0.0.2 port=6543 dbname=t user=u password=hunter2"),
            "host 10.0.0.2 port 6543 database t");
  EXPECT_EQ(network::describeConninfo("dbname=t"), "host (local socket) port 5432 database t");
  EXPECT_EQ(network::describeConninfo("host='hunter2"), "an unreadable connection string");
}

// The edges of the rule: 64 bytes pass and 65 fail, and the empty name, a space, a slash, a plus
// and a non-ASCII letter are all refused.
TEST(NetworkConfig, StationNames) {
  for (const std::string& good : std::vector<std::string>{"a", "site-7.north_B", std::string(64, 'x')})
    EXPECT_TRUE(network::goodStationName(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "ä", "a+", std::string(65, 'x')})
    EXPECT_FALSE(network::goodStationName(bad)) << bad;
}

} // namespace
