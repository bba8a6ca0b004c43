// The station's database: what goes in comes out, counted by interval;
// values are bound, never spliced into the SQL; a full disk keeps the rows
// until there is room; a process killed mid-run leaves a sound file with
// every committed crossing.
#include "crossing_store.h"

#include "process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sqlite3.h>

namespace {

using station::CountBin;
using station::CrossingReader;
using station::CrossingRecord;
using station::CrossingWriter;

CrossingRecord row(const std::string& camera, const std::string& line, bool in,
                   std::int64_t utcMs, const std::string& label = "car",
                   std::optional<double> speed = std::nullopt) {
  CrossingRecord r;
  r.camera = camera;
  r.line = line;
  r.in = in;
  r.utcMs = utcMs;
  r.label = label;
  r.frame = utcMs / 40;
  r.track = static_cast<int>(utcMs % 1000);
  r.speedKmh = speed;
  return r;
}

std::string text(const std::vector<CountBin>& bins) {
  std::string s;
  for (const CountBin& b : bins)
    s += std::to_string(b.startMs) + " " + b.camera + " " + b.line + " " + b.direction + " " +
         b.label + " " + std::to_string(b.count) + "\n";
  return s;
}

long long rowsIn(const std::string& path) {
  std::string error;
  auto reader = CrossingReader::open(path, error);
  EXPECT_TRUE(reader) << error;
  long long n = 0;
  if (reader)
    reader->crossings("", 0, INT64_MAX, 0, [&](const CrossingRecord&) { ++n; }, error);
  return n;
}

TEST(CrossingStore, CountsByIntervalAndReadsRowsBack) {
  const std::string db = support::scratchDir() + "/station.db";
  std::string error;
  std::vector<long long> committedSeqs;
  {
    auto writer = CrossingWriter::open(db, error, {}, {}, [&](const std::vector<CrossingRecord>& rows) {
      for (const CrossingRecord& r : rows)
        committedSeqs.push_back(r.seq);
    });
    ASSERT_TRUE(writer) << error;
    // Two cameras, 15-minute bins (900,000 ms): bin 0 and bin 900000.
    writer->add(row("north", "gate", true, 1000, "car", 48.25));
    writer->add(row("north", "gate", true, 899999, "car"));
    writer->add(row("north", "gate", false, 2000, "bus"));
    writer->add(row("north", "gate", true, 900000, "car"));
    writer->add(row("south", "exit", false, 5000, "car"));
    ASSERT_TRUE(writer->flush());
    EXPECT_EQ(writer->committed(), 5);
  }
  // Each committed row is handed on with its number, in the order added.
  EXPECT_EQ(committedSeqs, (std::vector<long long>{1, 2, 3, 4, 5}));
  auto reader = CrossingReader::open(db, error);
  ASSERT_TRUE(reader) << error;
  std::vector<CountBin> bins;
  ASSERT_TRUE(reader->counts("north", 0, 2000000, 900, bins, error)) << error;
  EXPECT_EQ(text(bins),
            "0 north gate in car 2\n"
            "0 north gate out bus 1\n"
            "900000 north gate in car 1\n");
  // Every camera; the upper end is left out.
  ASSERT_TRUE(reader->counts("", 0, 900000, 900, bins, error)) << error;
  EXPECT_EQ(text(bins),
            "0 north gate in car 2\n"
            "0 north gate out bus 1\n"
            "0 south exit out car 1\n");

  std::vector<CrossingRecord> rows;
  ASSERT_TRUE(reader->crossings("north", 0, 2000000, 2, [&](const CrossingRecord& r) {
    rows.push_back(r);
  }, error));
  ASSERT_EQ(rows.size(), 2u);  // the limit, oldest first
  EXPECT_EQ(rows[0].utcMs, 1000);
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_EQ(rows[0].speedKmh, 48.25);
  EXPECT_FALSE(rows[0].lengthM);
  EXPECT_EQ(rows[1].label, "bus");
  EXPECT_EQ(rows[1].seq, 3);
  EXPECT_FALSE(rows[1].in);
  EXPECT_EQ(reader->integrity(), "ok");
}

// A camera's view quality per 15-minute bin: read back per interval, the
// shares weighed by the seconds seen and the worst state kept; a bin told
// again (a camera started anew within it) adds to it and moves past every
// other bin for a sender to send it again.
TEST(CrossingStore, ViewQualityByBinAddsUpABinToldTwice) {
  const std::string path = support::scratchDir() + "/station.db";
  const std::int64_t eight = 1797148800000;  // 2026-12-13T08:00:00Z
  const auto bin = [](std::string camera, std::int64_t ms, double seconds, double ok, std::string state,
                      int severity) {
    return station::QualityRecord{std::move(camera), ms, seconds, ok, std::move(state), severity};
  };
  std::string error;
  {
    auto writer = CrossingWriter::open(path, error);
    ASSERT_TRUE(writer) << error;
    writer->addQuality(bin("north", eight, 900, 1, "", 0));
    writer->addQuality(bin("north", eight + station::kQualityBinMs, 600, 0.5, "blocked", 3));
    writer->addQuality(bin("south", eight, 900, 0.25, "dark", 1));
    ASSERT_TRUE(writer->flush());
    // North's second bin again: 300 s more, dark throughout.
    writer->addQuality(bin("north", eight + station::kQualityBinMs, 300, 0, "dark", 1));
    ASSERT_TRUE(writer->flush());
  }
  auto reader = CrossingReader::open(path, error);
  ASSERT_TRUE(reader) << error;
  std::vector<station::QualityBin> bins;
  ASSERT_TRUE(reader->quality("", eight, eight + 3600000, 900, bins, error)) << error;
  std::string seen;
  for (const auto& b : bins)
    seen += std::to_string((b.startMs - eight) / 60000) + " " + b.camera + " " +
            std::to_string(b.quality).substr(0, 5) + " " + b.state + "\n";
  EXPECT_EQ(seen, "0 north 1.000 \n0 south 0.250 dark\n15 north 0.333 blocked\n");
  // Half an hour: north's two bins weighed by their seconds, 1800 s seen.
  ASSERT_TRUE(reader->quality("north", eight, eight + 3600000, 1800, bins, error)) << error;
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_NEAR(bins[0].quality, (900 + 300) / 1800.0, 0.001);
  EXPECT_EQ(bins[0].state, "blocked");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT camera, bin_ms FROM camera_quality ORDER BY seq DESC LIMIT 1", -1,
                               &q, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 0))), "north");
  EXPECT_EQ(sqlite3_column_int64(q, 1), eight + station::kQualityBinMs);
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST(CrossingStore, NamesAreValuesNeverSql) {
  const std::string db = support::scratchDir() + "/station.db";
  std::string error;
  const std::string tricky = "x' OR '1'='1";
  {
    auto writer = CrossingWriter::open(db, error);
    ASSERT_TRUE(writer) << error;
    writer->add(row("plain", "a", true, 10));
    writer->add(row(tricky, "l'); DROP TABLE crossings; --", true, 20, "c\"ar"));
    ASSERT_TRUE(writer->flush());
  }
  auto reader = CrossingReader::open(db, error);
  ASSERT_TRUE(reader) << error;
  std::vector<CountBin> bins;
  ASSERT_TRUE(reader->counts(tricky, 0, 100, 60, bins, error)) << error;
  EXPECT_EQ(text(bins), "0 " + tricky + " l'); DROP TABLE crossings; -- in c\"ar 1\n");
  EXPECT_EQ(rowsIn(db), 2);
}

// The "disk" of the database connections opened while it is registered
// (sqlite3_auto_extension): they hold at most this many pages, so a writer is
// given a full disk without a setting of its own.
long long diskPages = 0;
int limitToDisk(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_exec(db, ("PRAGMA max_page_count=" + std::to_string(diskPages)).c_str(), nullptr,
                      nullptr, nullptr);
}

TEST(CrossingStore, AFullDiskKeepsTheRowsUntilThereIsRoom) {
  const std::string db = support::scratchDir() + "/station.db";
  std::string error;
  // Filler rows make the file reach its page limit; deleting them later
  // frees pages inside the file, as freeing disk space would.
  {
    auto writer = CrossingWriter::open(db, error);
    ASSERT_TRUE(writer) << error;
    for (int i = 0; i < 400; ++i)
      writer->add(row("filler", std::string(200, 'f'), true, i));
    ASSERT_TRUE(writer->flush());
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* pages = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA page_count", -1, &pages, nullptr);
  ASSERT_EQ(sqlite3_step(pages), SQLITE_ROW);
  const long long filled = sqlite3_column_int64(pages, 0);
  sqlite3_finalize(pages);

  std::mutex m;
  std::vector<std::string> notices;
  station::StoreSettings settings;
  settings.retryMs = 50;
  diskPages = filled;
  // (void (*)(): SQLite's type for every extension's entry point.)
  const auto limit = reinterpret_cast<void (*)()>(limitToDisk);
  sqlite3_auto_extension(limit);
  auto writer = CrossingWriter::open(db, error, settings, [&](const std::string& said) {
    std::lock_guard<std::mutex> lock(m);
    notices.push_back(said);
  });
  sqlite3_cancel_auto_extension(limit);
  ASSERT_TRUE(writer) << error;
  for (int i = 0; i < 300; ++i)
    writer->add(row("north", std::string(200, 'n'), true, 10000 + i));
  EXPECT_FALSE(writer->flush());
  EXPECT_EQ(writer->waiting(), 300u);
  EXPECT_FALSE(writer->flush());  // tried again, said once
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("full"), std::string::npos) << notices[0];
  }
  // Room again: every waiting row is written, in order, and it is said.
  ASSERT_EQ(sqlite3_exec(raw, "DELETE FROM crossings WHERE camera = 'filler'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_TRUE(support::waitUntil([&] { return writer->flush(); }));
  EXPECT_EQ(writer->waiting(), 0u);
  EXPECT_EQ(writer->dropped(), 0);
  writer.reset();
  EXPECT_EQ(rowsIn(db), 300);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], "the database takes crossings again");
}

TEST(CrossingStore, AKilledWriterLosesNoCommittedCrossing) {
  const std::string db = support::scratchDir() + "/station.db";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes 1000 rows and says so once they are committed, then writes on
    // without end until it is killed.
    std::string error;
    auto writer = CrossingWriter::open(db, error);
    if (!writer)
      ::_exit(2);
    long long t = 0;
    for (; t < 1000; ++t)
      writer->add(row("north", "gate", t % 2 == 0, t));
    if (!writer->flush())
      ::_exit(3);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1)
      ::_exit(4);
    for (;; ++t)
      writer->add(row("north", "gate", true, t));
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::usleep(300000);  // some commits on top of those reported
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::string error;
  auto reader = CrossingReader::open(db, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->integrity(), "ok");
  long long n = 0, lastFirst = -1;
  ASSERT_TRUE(reader->crossings("", 0, 1000, 0, [&](const CrossingRecord& r) {
    ++n;
    lastFirst = r.utcMs;
  }, error));
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(lastFirst, 999);
  // And writing goes on in the same file.
  auto writer = CrossingWriter::open(db, error);
  ASSERT_TRUE(writer) << error;
  writer->add(row("north", "gate", true, -5));
  EXPECT_TRUE(writer->flush());
}

TEST(CrossingStore, RefusesAFileItCannotUse) {
  const std::string dir = support::scratchDir();
  support::writeFile(dir + "/not-a-db", std::string(4096, 'x'));
  std::string error;
  EXPECT_FALSE(CrossingWriter::open(dir + "/not-a-db", error));
  EXPECT_EQ(error.rfind("the database \"" + dir + "/not-a-db\": ", 0), 0u) << error;
  EXPECT_FALSE(CrossingWriter::open(dir + "/missing/station.db", error));
  EXPECT_NE(error.find(dir + "/missing/station.db"), std::string::npos) << error;
  EXPECT_FALSE(CrossingReader::open(dir + "/none.db", error));
}

} // namespace
