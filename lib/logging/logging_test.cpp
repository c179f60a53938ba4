/*
 * Exercises the logger mostly end to end: a typical test swaps standard error for a temporary
 * file, starts the process logger, logs some events, drops the guard and then parses what was
 * written. The inner scope in those tests matters, because dropping the guard writes the queued
 * records, and only then is the captured text complete. Other tests call level parsing, config
 * validation and the JSON helpers directly. The logger, the correlation provider and descriptor 2
 * belong to the whole process, so a test that leaves one of them changed would disturb the tests
 * after it.
 */
#include "lib/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/logging/json_writer.h"

namespace qel_logging {
namespace {

using nlohmann::ordered_json;

// Points standard error at a temporary file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    // mkstemp rewrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qel-log-capture-XXXXXX";
    // The name is unlinked at once while the descriptor stays open, so no file is left behind even
    // when a test ends early.
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
  }
  // Can be called twice: saved_ becomes -1 the first time, so the destructor does nothing more
  // after a test has restored early. Tests restore before reading the text so that later output to
  // standard error stays out of it.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      // fd_ and descriptor 2 share one file offset after dup2, and it stands at the end of what
      // was written. pread with its own offset reads from the start without moving the shared one.
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      // End of file and a read error both end the loop, so an error shows up as shorter text.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Drops empty lines and accepts a last line without a line feed: "a\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// parse throws on a line that is not JSON, so stray output on standard error fails the test. The
// ordered type keeps members in written order, which keys_of depends on.
std::vector<ordered_json> records_of(const std::string& text) {
  std::vector<ordered_json> out;
  for (const auto& line : lines_of(text)) out.push_back(ordered_json::parse(line));
  return out;
}

std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The members are service_name, then instance_id; records write the second one under the key
// "instance".
const ServiceIdentity kIdentity{"qel-node", "node-7"};

config::LoggingConfig config_at(Level level) {
  config::LoggingConfig c;
  c.level = level;
  return c;
}

// A case without a level must be refused. Blanks, tabs and line feeds around the name are trimmed,
// and the short "crit" passes while "err" does not.
TEST(LoggingConfigTest, ParseLevelAcceptsTheNamesOnly) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  } cases[] = {
      {" WARNING ", Level::Warn}, {"Crit", Level::Critical},     {"critical", Level::Critical},
      {"error", Level::Error},    {"warn", Level::Warn},         {"\tinfo\n", Level::Info},
      {"DEBUG", Level::Debug},    {"trace", Level::Trace},       {"", std::nullopt},
      {"fatal", std::nullopt},    {"information", std::nullopt}, {"err", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = config::parse_level(c.text);
    if (c.level) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.level) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().variant(), config::LoggingError::Variant::InvalidConfig);
      EXPECT_EQ(r.error().display(),
                "invalid logging configuration: log level must be "
                "trace/debug/info/warn/error/critical");
    }
  }
}

// Three limits are set to zero together and then repaired one at a time, so the messages reveal
// the order of the checks: queue capacity, file size, age.
TEST(LoggingConfigTest, ValidateReportsTheFirstFailingRule) {
  config::LoggingConfig c;
  EXPECT_TRUE(c.validate().has_value());
  // Zero files is a valid setting, unlike zero for the other limits.
  c.max_files = 0;
  EXPECT_TRUE(c.validate().has_value());
  c.max_age = std::chrono::seconds(0);
  c.max_file_size = 0;
  c.async_queue_capacity = 0;
  EXPECT_EQ(c.validate().error().display(),
            "invalid logging configuration: log async queue capacity must be positive");
  c.async_queue_capacity = 1;
  EXPECT_EQ(c.validate().error().display(),
            "invalid logging configuration: log max file size must be positive");
  c.max_file_size = 1;
  EXPECT_EQ(c.validate().error().display(),
            "invalid logging configuration: log max age must be positive");
  // max_age is still zero here, so the start must fail and leave even Critical disabled.
  auto r = init::init_process_logging(c, kIdentity);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(level_enabled(Level::Critical));
}

TEST(LevelTest, LevelEnabledFollowsTheProcessMaximum) {
  for (Level l :
       {Level::Critical, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    // Holds only while no guard is alive, so an earlier test that kept one would break it.
    EXPECT_FALSE(level_enabled(l)) << "before start";
  }
  StderrCapture cap;
  {
    auto guard = init::init_process_logging(config_at(Level::Info), kIdentity);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(level_enabled(Level::Critical));
    EXPECT_TRUE(level_enabled(Level::Error));
    EXPECT_TRUE(level_enabled(Level::Warn));
    EXPECT_TRUE(level_enabled(Level::Info));
    EXPECT_FALSE(level_enabled(Level::Debug));
    EXPECT_FALSE(level_enabled(Level::Trace));
  }
}

// level_enabled is a coarse gate: with Critical configured it still passes Error, and the record
// is dropped later. A true result therefore does not promise a written line.
TEST(LevelTest, CriticalProcessAdmitsErrorButTheCellDropsIt) {
  StderrCapture cap;
  {
    auto guard = init::init_process_logging(config_at(Level::Critical), kIdentity);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(level_enabled(Level::Error));
    EXPECT_FALSE(level_enabled(Level::Warn));
    QEL_LOG(Level::Error, "test.error");
    QEL_LOG(Level::Critical, "test.critical");
  }
  // The guard is gone by now, so the file holds everything the writer had to write.
  cap.restore();
  auto recs = records_of(cap.text());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "test.critical");
  EXPECT_EQ(recs[0]["level"], "CRIT");
}

TEST(RecordTest, KeysComeInTheFixedOrderWithEventKeysReversed) {
  StderrCapture cap;
  {
    auto guard = init::init_process_logging(config_at(Level::Trace), kIdentity);
    ASSERT_TRUE(guard.has_value());
    QEL_LOG(Level::Info, "services.stopped", {"first", 1}, {"second", "two"});
    Correlation c{"0123456789abcdef0123456789abcdef", "0123456789abcdef"};
    QEL_LOG_CTX(&c, Level::Warn, "dfs.commit", {"inode", 5});
    // A key equal to a root key is written again, not merged.
    QEL_LOG(Level::Debug, "dup", {"msg", "again"});
  }
  cap.restore();
  std::string text = cap.text();
  auto recs = records_of(text);
  ASSERT_EQ(recs.size(), 3u);
  // Without a correlation the keys span_id and trace_id are left out, not written as null. The
  // fields were passed as first, second and come out as second, first.
  EXPECT_EQ(keys_of(recs[0]), (std::vector<std::string>{"msg", "level", "ts", "instance",
                                                        "service_name", "second", "first"}));
  EXPECT_EQ(recs[0]["msg"], "services.stopped");
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["instance"], "node-7");
  EXPECT_EQ(recs[0]["service_name"], "qel-node");
  EXPECT_EQ(recs[0]["first"], 1);
  EXPECT_EQ(recs[0]["second"], "two");
  // With a correlation, its two keys stand between ts and the root keys, span_id first.
  EXPECT_EQ(keys_of(recs[1]), (std::vector<std::string>{"msg", "level", "ts", "span_id", "trace_id",
                                                        "instance", "service_name", "inode"}));
  EXPECT_EQ(recs[1]["span_id"], "0123456789abcdef");
  EXPECT_EQ(recs[1]["trace_id"], "0123456789abcdef0123456789abcdef");
  // A parsed object keeps one entry per key, so the repeated "msg" can be seen only in the raw
  // line.
  EXPECT_NE(lines_of(text)[2].find("\"service_name\":\"qel-node\",\"msg\":\"again\"}"),
            std::string::npos);
  // Compact: no blank outside strings.
  EXPECT_EQ(lines_of(text)[0].find(": "), std::string::npos);
}

std::optional<Correlation> test_provider() {
  return Correlation{"11111111111111111111111111111111", "2222222222222222"};
}

TEST(RecordTest, ProviderCorrelatesSynchronousCalls) {
  StderrCapture cap;
  {
    auto guard = init::init_process_logging(config_at(Level::Info), kIdentity);
    ASSERT_TRUE(guard.has_value());
    set_correlation_provider(&test_provider);
    QEL_LOG(Level::Info, "inside");
    // The provider is process-wide. Left in place, it would add span_id and trace_id to the
    // records of later tests and break their exact key lists.
    set_correlation_provider(nullptr);
    QEL_LOG(Level::Info, "outside");
  }
  cap.restore();
  auto recs = records_of(cap.text());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["span_id"], "2222222222222222");
  EXPECT_FALSE(recs[1].contains("span_id"));
}

TEST(RecordTest, LevelNamesAndValueTypes) {
  StderrCapture cap;
  {
    auto guard = init::init_process_logging(config_at(Level::Trace), kIdentity);
    ASSERT_TRUE(guard.has_value());
    for (Level l :
         {Level::Critical, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      QEL_LOG(l, "lvl");
    }
    // An empty optional becomes a null value; the key is still written.
    std::optional<int> none;
    // Uses the ends of the integer ranges, to show that neither passes through a double. The
    // minimum is spelled as a subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal.
    QEL_LOG(Level::Info, "types", {"none", none}, {"u", std::uint64_t{18446744073709551615u}},
            {"i", std::int64_t{-9223372036854775807 - 1}}, {"f", 0.25}, {"b", true},
            {"s", std::string_view("x\x01y")});
  }
  cap.restore();
  std::string text = cap.text();
  auto recs = records_of(text);
  // Six records from the level loop and one from "types".
  ASSERT_EQ(recs.size(), 7u);
  const char* names[] = {"CRIT", "ERRO", "WARN", "INFO", "DEBG", "TRCE"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(recs[i]["level"], names[i]);
  // Compares raw text, since parsing would hide how the numbers and the control character were
  // spelled.
  EXPECT_NE(text.find(",\"s\":\"x\\u0001y\",\"b\":true,\"f\":0.25,"
                      "\"i\":-9223372036854775808,\"u\":18446744073709551615,\"none\":null}\n"),
            std::string::npos)
      << text;
}

TEST(RecordTest, TimestampIsRfc3339UtcTakenAtWriteTime) {
  StderrCapture cap;
  auto before = qel::clock::system_clock()->wall_now();
  {
    auto guard = init::init_process_logging(config_at(Level::Info), kIdentity);
    ASSERT_TRUE(guard.has_value());
    QEL_LOG(Level::Info, "ts");
  }
  auto after = qel::clock::system_clock()->wall_now();
  cap.restore();
  auto recs = records_of(cap.text());
  ASSERT_EQ(recs.size(), 1u);
  std::string ts = recs[0]["ts"];
  std::tm tm{};
  int n = 0;
  // %n stores the number of characters read so far and is not counted in the result, hence six
  // conversions. The part up to the seconds, as in 2024-05-01T10:20:30, is 19 characters long.
  ASSERT_EQ(std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n),
            6)
      << ts;
  ASSERT_EQ(n, 19) << ts;
  std::string rest = ts.substr(19);
  ASSERT_TRUE(rest.ends_with("Z")) << ts;
  rest.pop_back();
  // A time on a whole second has no fraction, so nothing is left after the Z is removed.
  if (!rest.empty()) {
    // "." and one to nine digits without a trailing zero.
    ASSERT_EQ(rest[0], '.') << ts;
    ASSERT_GE(rest.size(), 2u);
    ASSERT_LE(rest.size(), 10u);
    EXPECT_EQ(rest.find_first_not_of("0123456789", 1), std::string::npos) << ts;
    EXPECT_NE(rest.back(), '0') << ts;
  }
  // struct tm counts years from 1900 and months from zero: 2024 and 5 become 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  auto secs = timegm(&tm);
  // The fraction was cut from ts, and to_time_t may round instead of truncating, so the lower
  // bound is given one second of slack.
  EXPECT_GE(secs, std::chrono::system_clock::to_time_t(before) - 1);
  EXPECT_LE(secs, std::chrono::system_clock::to_time_t(after));
}

// Nanoseconds count forward from the second even before the epoch: -1 with 500000000 is half a
// second before 1970. 253402300800 is the first second of the year 10000, which four digits cannot
// hold, and 1000000000 nanoseconds is a full second; both give no text.
TEST(JsonWriterTest, Rfc3339Forms) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::optional<std::string> text;
  } cases[] = {
      {1714558830, 0, "2024-05-01T10:20:30Z"},
      {1714558830, 123400000, "2024-05-01T10:20:30.1234Z"},
      {1714558830, 1, "2024-05-01T10:20:30.000000001Z"},
      {1714558830, 999999999, "2024-05-01T10:20:30.999999999Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, std::nullopt},
      {0, 1000000000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_rfc3339(c.secs, c.nanos), c.text) << c.secs;
}

// Bytes that do not form valid UTF-8 are replaced one by one with U+FFFD (ef bf bd): the overlong
// pair c0 af gives two replacements and f4 90 80 80, beyond U+10FFFF, gives four. The byte 7f is
// valid and passes unescaped. The split literals keep the letter b from being read as another
// hexadecimal digit of \xff.
TEST(JsonWriterTest, StringEscapesAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/slash", "\"plain/slash\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // truncated
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // The output must be valid UTF-8 whatever the input was.
    EXPECT_TRUE(json::valid_utf8(out));
  }
  std::string d;
  // JSON has no spelling for infinity, so null stands in for it.
  json::append_double(d, std::numeric_limits<double>::infinity());
  EXPECT_EQ(d, "null");
}

TEST(PipelineTest, GuardDropWritesQueuedRecordsThenDiscards) {
  StderrCapture cap;
  {
    auto guard = init::init_process_logging(config_at(Level::Info), kIdentity);
    ASSERT_TRUE(guard.has_value());
    // A second logger cannot take over while one is active.
    auto second = init::init_process_logging(config_at(Level::Debug), kIdentity);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().variant(), config::LoggingError::Variant::Redirect);
    // The refused start must leave the running logger's Info level alone; had its Debug setting
    // been applied, this would be true.
    EXPECT_FALSE(level_enabled(Level::Debug));
    // 1000 records fit the default queue of 10240, so none can be dropped even if the writer lags
    // behind.
    for (int i = 0; i < 1000; ++i) QEL_LOG(Level::Info, "n", {"i", i});
  }
  // Calls log directly, without the level test of the macro, to show that the logger itself
  // discards records after the guard is gone.
  correlated_logger().log(Level::Error, "after.drop");
  cap.restore();
  auto recs = records_of(cap.text());
  ASSERT_EQ(recs.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(recs[i]["i"], i);
  // Logging can start again once the guard is gone.
  auto again = init::init_process_logging(config_at(Level::Info), kIdentity);
  EXPECT_TRUE(again.has_value());
}

// Tests the condition about once a millisecond and gives up after ten seconds. The steady clock
// keeps the limit unaffected by changes to the wall time.
bool wait_for(const std::function<bool()>& cond) {
  auto deadline = qel::clock::system_clock()->steady_now() + std::chrono::seconds(10);
  while (!cond()) {
    if (qel::clock::system_clock()->steady_now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PipelineTest, FullQueueDropsNewestAndReportsTheCountOnce) {
  // Standard error becomes a full pipe, so the writer blocks on its first
  // record and the queue fills deterministically.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  // The pipe is non-blocking only while it is being filled, so that write fails when there is no
  // room instead of hanging. The old flags are put back because the writer thread has to block.
  int fl = ::fcntl(p[1], F_GETFL);
  ::fcntl(p[1], F_SETFL, fl | O_NONBLOCK);
  // The filler is line feeds alone, which lines_of skips, so it leaves no trace among the parsed
  // records.
  std::string filler(4096, '\n');
  while (::write(p[1], filler.data(), filler.size()) > 0) {
  }
  // A write of up to PIPE_BUF bytes is all or nothing, so the 4096-byte block can fail with some
  // room left; single bytes take up the rest.
  while (::write(p[1], "\n", 1) > 0) {
  }
  ::fcntl(p[1], F_SETFL, fl);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(p[1], STDERR_FILENO);
  ::close(p[1]);

  std::string captured;
  std::thread reader;
  {
    config::LoggingConfig c = config_at(Level::Info);
    c.async_queue_capacity = 4;
    auto guard = init::init_process_logging(c, kIdentity);
    ASSERT_TRUE(guard.has_value());
    QEL_LOG(Level::Info, "sentinel");
    // Waits until the writer has taken the sentinel off the queue. Otherwise it could still hold
    // one of the four places, and only three "kept" records would fit.
    ASSERT_TRUE(wait_for([] { return diagnostics::queued_records() == 0; }));
    for (int i = 0; i < 4; ++i) QEL_LOG(Level::Info, "kept", {"i", i});
    // The queue holds four records and the writer is stuck, so these three are refused.
    for (int i = 0; i < 3; ++i) QEL_LOG(Level::Info, "lost", {"i", i});
    EXPECT_EQ(diagnostics::queued_records(), 4u);
    // The sentinel is still being written into the full pipe.
    EXPECT_EQ(diagnostics::unwritten_records(), 5u);

    // Reading starts only now, which frees the writer. Until the join, captured belongs to this
    // thread.
    reader = std::thread([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        captured.append(buf, static_cast<std::size_t>(n));
    });
    // Waits for the queue to empty so that "after" is sure of a place and comes behind the
    // overflow report.
    ASSERT_TRUE(wait_for([] { return diagnostics::unwritten_records() == 0; }));
    QEL_LOG(Level::Info, "after");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Restoring descriptor 2 closed the test's last write end of the pipe, so read returns 0 and the
  // thread can finish. Joining before that would wait forever.
  reader.join();
  ::close(p[0]);

  auto recs = records_of(captured);
  std::vector<std::string> msgs;
  for (const auto& r : recs) msgs.push_back(r["msg"]);
  // The three refused records yield a single report, placed after the records that were queued
  // before them.
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"sentinel", "kept", "kept", "kept", "kept",
                                      "logger dropped messages due to channel overflow", "after"}));
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[5]["level"], "ERRO");
  EXPECT_EQ(recs[5]["count"], 3);
  EXPECT_EQ(keys_of(recs[5]),
            (std::vector<std::string>{"msg", "level", "ts", "instance", "service_name", "count"}));
}

// Four threads logging 250 records each through a queue of two must wait for room again and again,
// yet all 1000 records have to arrive.
TEST(PipelineTest, BlockingQueueLosesNothing) {
  StderrCapture cap;
  {
    config::LoggingConfig c = config_at(Level::Info);
    c.async_queue_capacity = 2;
    c.block_when_full = true;
    auto guard = init::init_process_logging(c, kIdentity);
    ASSERT_TRUE(guard.has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 250; ++i) QEL_LOG(Level::Info, "m", {"t", t}, {"i", i});
      });
    }
    // Producers must finish before the guard is dropped, since later records would be discarded.
    for (auto& th : threads) th.join();
  }
  cap.restore();
  auto recs = records_of(cap.text());
  ASSERT_EQ(recs.size(), 1000u);
  std::vector<int> next(4, 0);
  for (const auto& r : recs) {
    int t = r["t"];
    // next[t] is the number expected next from thread t. Threads may interleave freely, but the
    // records of one thread must keep their order.
    EXPECT_EQ(r["i"], next[t]++);
  }
}

TEST(PipelineTest, PlainTextFormat) {
  StderrCapture cap;
  {
    config::LoggingConfig c = config_at(Level::Info);
    c.json = false;
    auto guard = init::init_process_logging(c, kIdentity);
    ASSERT_TRUE(guard.has_value());
    QEL_LOG(Level::Warn, "plain.event", {"a", 1}, {"b", "x"});
  }
  cap.restore();
  auto lines = lines_of(cap.text());
  ASSERT_EQ(lines.size(), 1u);
  // The time stamp contains no blank, so the first one ends it. Its value varies, so only the
  // closing Z is checked and the rest is compared exactly.
  auto sp = lines[0].find(' ');
  ASSERT_NE(sp, std::string::npos);
  EXPECT_EQ(lines[0][sp - 1], 'Z') << lines[0];
  EXPECT_EQ(lines[0].substr(sp),
            " WARN plain.event, instance: node-7, service_name: qel-node, b: x, a: 1");
}

}  // namespace
}  // namespace qel_logging
