// MetaLog behaviour over the memory log and over the key-value log on a
// real Redis server and a real etcd member, plus what only a shared store
// shows: fencing of an older writer, a server killed mid-append, and writes
// of unknown outcome.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "src/meta/store/etcd_log/etcd_log.h"
#include "src/meta/store/journal/memory_log.h"
#include "src/meta/store/journal/test_records.h"
#include "src/meta/store/records/image.h"
#include "src/meta/store/redis_log/redis_log.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/kv_log/fixture.h"
#include "tests/kv_log/servers.h"

namespace qel::meta::store::kv_log::testing {

using journal::LogTip;
using journal::MetaLog;
using journal::Record;
using journal::WriterTip;
namespace code = qel_error::code;

qel::runtime::AwaitPool& await_pool() {
  static qel::runtime::AwaitPool p{4};
  return p;
}

asio::thread_pool& pool() { return await_pool().pool(); }

// The servers shared by the tests of this program, stopped at exit.
namespace {
std::unique_ptr<RedisServer> shared_redis;
std::unique_ptr<EtcdServer> shared_etcd;
class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    shared_redis.reset();
    shared_etcd.reset();
  }
};
const auto* const server_environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
}  // namespace

RedisServer& redis() {
  if (!shared_redis) {
    shared_redis = std::make_unique<RedisServer>();
    shared_redis->start();
  }
  return *shared_redis;
}

EtcdServer& etcd() {
  if (!shared_etcd) {
    shared_etcd = std::make_unique<EtcdServer>();
    shared_etcd->start();
  }
  return *shared_etcd;
}

std::string unique_prefix() {
  static std::atomic<int> n{0};
  return "qel-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

etcd_log::EtcdLogSettings etcd_settings(const std::string& prefix) {
  etcd_log::EtcdLogSettings s;
  s.endpoints = {etcd().endpoint()};
  s.prefix = prefix;
  s.max_request = etcd().max_request_bytes();
  s.record_max = 1 << 20;
  s.batch_max = 1 << 22;
  s.wal_max = 1 << 26;
  s.call_deadline = std::chrono::seconds(3);
  return s;
}

namespace {

// A decision at `base` whose request key is padded so its frame has at
// least `pad` bytes.
Record decision(std::uint64_t base, std::size_t pad = 0) {
  auto d = journal::testing::own_decision(base);
  if (pad) {
    d.request.caller_id = std::string(pad, 'c');
    d.outcomes[0].request = d.request;
  }
  return Record{Record::Decision{std::move(d), std::nullopt}};
}

std::vector<std::uint8_t> image_at(std::uint64_t revision) {
  records::CapturedState st;
  st.revision = revision;
  return records::StateImage::encode(st, journal::kMemoryCheckpointLimit).value();
}

struct Backend {
  virtual ~Backend() = default;
  // A writer over the backend's one store; for the memory log the same log.
  virtual std::shared_ptr<MetaLog> open() = 0;
  virtual std::string name() const = 0;
};

struct MemoryBackend : Backend {
  std::shared_ptr<MetaLog> open() override {
    if (!log)
      log = journal::MemoryLog::create(1 << 16, 1 << 20, 1 << 24, pool().get_executor()).value();
    return log;
  }
  std::string name() const override { return "memory"; }
  std::shared_ptr<MetaLog> log;
};

redis_log::RedisLogSettings redis_settings(const std::string& prefix) {
  redis_log::RedisLogSettings s;
  s.url = redis().url();
  s.prefix = prefix;
  s.record_max = 1 << 16;
  s.batch_max = 1 << 20;
  s.wal_max = 1 << 24;
  // Small parts, so ordinary test records are staged.
  s.chunk_bytes = 1024;
  s.call_deadline = std::chrono::seconds(5);
  return s;
}

struct RedisBackend : Backend {
  std::shared_ptr<MetaLog> open() override {
    auto log = run(redis_log::open_redis(pool().get_executor(), redis_settings(prefix)));
    EXPECT_TRUE(log) << log.error().display();
    return log ? *log : nullptr;
  }
  std::string name() const override { return "redis"; }
  std::string prefix = unique_prefix();
};

struct EtcdBackend : Backend {
  std::shared_ptr<MetaLog> open() override {
    auto log = run(etcd_log::open_etcd(pool().get_executor(), etcd_settings(prefix)));
    EXPECT_TRUE(log) << log.error().display();
    return log ? *log : nullptr;
  }
  std::string name() const override { return "etcd"; }
  std::string prefix = unique_prefix();
};

// Appends `n` decisions after the log's tip; returns the new tip.
LogTip append(MetaLog& log, std::uint64_t term, std::uint64_t& revision, std::size_t n,
              std::size_t pad = 0) {
  auto st = run(log.status());
  EXPECT_TRUE(st) << st.error().display();
  std::vector<Record> recs;
  for (std::size_t i = 0; i < n; ++i) recs.push_back(decision(revision++, pad));
  auto tip = run(log.append_and_sync(WriterTip{st->tip, term}, std::move(recs)));
  EXPECT_TRUE(tip) << tip.error().display();
  return tip ? *tip : LogTip{};
}

class Conformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      backend = std::make_unique<MemoryBackend>();
    } else if (GetParam() == "redis") {
      backend = std::make_unique<RedisBackend>();
    } else {
      backend = std::make_unique<EtcdBackend>();
    }
  }
  // Padding that makes a record several parts long: the Redis test service
  // stages above 1 KiB, etcd above its part size of 192 KiB.
  std::size_t large(std::size_t redis_pad) const {
    return GetParam() == "etcd" ? redis_pad * 50 : redis_pad;
  }
  std::unique_ptr<Backend> backend;
};

TEST_P(Conformance, AppendRecoverAndInstallCheckpoint) {
  auto log = backend->open();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->supports_checkpoint());
  EXPECT_EQ(log->limits().batch_records, 64u);
  auto empty = run(log->recover());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->records.empty());
  EXPECT_FALSE(empty->checkpoint);
  EXPECT_EQ(run(log->status()).value(), journal::LogStatus{});
  const std::uint64_t term = empty->term;

  std::uint64_t rev = 0;
  append(*log, term, rev, 3);
  const LogTip mid = append(*log, term, rev, 2);
  EXPECT_EQ(mid.sequence, 5u);
  auto rec = run(log->recover());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->records.size(), 5u);
  EXPECT_EQ(rec->tip, mid);

  // Checkpoint at the tip, then more records after it.
  auto installed = run(log->install_checkpoint(mid, image_at(5)));
  ASSERT_TRUE(installed) << installed.error().display();
  // The same image again at the same anchor changes nothing.
  EXPECT_TRUE(run(log->install_checkpoint(mid, image_at(5))));
  auto st = run(log->status()).value();
  EXPECT_EQ(st.checkpoint, mid);
  EXPECT_EQ(st.bytes, 0u);
  const LogTip end = append(*log, term, rev, 4);
  EXPECT_GT(run(log->status()).value().bytes, 0u);

  // A wrong revision, a future anchor and a regressing one are refused.
  auto wrong = run(log->install_checkpoint(end, image_at(99)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), code::CONFIG_INVALID);
  auto future = run(log->install_checkpoint(LogTip{end.sequence + 1, end.hash}, image_at(10)));
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().code(), code::CONFIG_INVALID);

  auto after = backend->open();
  auto rec2 = run(after->recover());
  ASSERT_TRUE(rec2) << rec2.error().display();
  ASSERT_TRUE(rec2->checkpoint);
  EXPECT_EQ(rec2->checkpoint->anchor, mid);
  EXPECT_EQ(rec2->checkpoint->image, image_at(5));
  EXPECT_EQ(rec2->records.size(), 4u);
  EXPECT_EQ(rec2->records.front().start_revision(), 5u);
  EXPECT_EQ(rec2->tip, end);
}

TEST_P(Conformance, LargeRecordsRoundTrip) {
  auto log = backend->open();
  const std::uint64_t term = run(log->recover()).value().term;
  std::uint64_t rev = 0;
  // Frames of several parts (the Redis test service stages above 1 KiB),
  // mixed with small ones in one batch.
  auto st = run(log->status()).value();
  std::vector<Record> recs;
  recs.push_back(decision(rev++, large(5000)));
  recs.push_back(decision(rev++));
  recs.push_back(decision(rev++, large(2100)));
  auto tip = run(log->append_and_sync(WriterTip{st.tip, term}, std::move(recs)));
  ASSERT_TRUE(tip) << tip.error().display();
  const LogTip last = append(*log, term, rev, 1, large(1500));

  auto reader = backend->open();
  auto rec = run(reader->recover());
  ASSERT_TRUE(rec) << rec.error().display();
  ASSERT_EQ(rec->records.size(), 4u);
  EXPECT_EQ(rec->tip.sequence, last.sequence);
  const auto& d = std::get<Record::Decision>(rec->records[0].body);
  EXPECT_EQ(d.decision.request.caller_id.size(), large(5000));

  // A checkpoint over staged records, then a reopen.
  ASSERT_TRUE(run(reader->install_checkpoint(rec->tip, image_at(rev))));
  auto again = run(backend->open()->recover());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->records.empty());
  EXPECT_EQ(again->checkpoint->anchor, rec->tip);
}

TEST_P(Conformance, TipAndTermChecks) {
  auto log = backend->open();
  const std::uint64_t term = run(log->recover()).value().term;
  std::uint64_t rev = 0;
  const LogTip tip = append(*log, term, rev, 2);

  // Admission with the tip, with a stale tip and with another term.
  EXPECT_TRUE(run(log->can_append(WriterTip{tip, term}, 100)).value());
  EXPECT_FALSE(run(log->can_append(WriterTip{tip, term}, 1ull << 62)).value());
  auto stale = run(log->can_append(WriterTip{LogTip{}, term}, 1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), code::IO_UNAVAILABLE);
  auto other = run(log->can_append(WriterTip{tip, term + 1}, 1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), code::META_LOG_FENCED);

  // Appends after a stale tip or under another term write nothing.
  std::vector<Record> recs;
  recs.push_back(decision(rev));
  auto bad_tip = run(log->append_and_sync(WriterTip{LogTip{1, tip.hash}, term}, std::move(recs)));
  ASSERT_FALSE(bad_tip);
  EXPECT_EQ(bad_tip.error().code(), code::IO_UNAVAILABLE);
  recs.clear();
  recs.push_back(decision(rev));
  auto bad_term = run(log->append_and_sync(WriterTip{tip, term + 7}, std::move(recs)));
  ASSERT_FALSE(bad_term);
  EXPECT_EQ(bad_term.error().code(), code::META_LOG_FENCED);
  EXPECT_EQ(run(log->status()).value().tip, tip);
  // The log still accepts the right append.
  EXPECT_EQ(append(*log, term, rev, 1).sequence, 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values("memory", "redis", "etcd"),
                         [](const auto& info) { return info.param; });

// One prefix of a shared store, Redis or etcd, that several writers open.
class SharedStore : public ::testing::TestWithParam<std::string> {
 protected:
  bool on_etcd() const { return GetParam() == "etcd"; }
  std::shared_ptr<MetaLog> open() { return on_etcd() ? etcd_store.open() : redis_store.open(); }
  const std::string& prefix() const { return on_etcd() ? etcd_store.prefix : redis_store.prefix; }
  std::string key(std::string_view name) const { return prefix() + "/" + std::string(name); }
  // Keys stored under `name`, a key or (ending in "/") a family of keys.
  std::uint64_t stored(std::string_view name) const {
    const std::string k = key(name);
    if (on_etcd())
      return name.ends_with('/') ? etcd().count(k, k.substr(0, k.size() - 1) + "0")
                                 : etcd().count(k);
    if (!name.ends_with('/')) return std::stoull(redis().command({"EXISTS", k}));
    const std::string r = redis().command({"KEYS", k + "*"});
    return std::stoull(r.substr(std::string("(array ").size()));
  }
  // A record padding that stages the record in parts.
  std::size_t staged_pad() const { return on_etcd() ? 150000 : 3000; }
  RedisBackend redis_store;
  EtcdBackend etcd_store;
};

TEST_P(SharedStore, NewerWriterFencesTheOlder) {
  auto a = open();
  const std::uint64_t ta = run(a->recover()).value().term;
  std::uint64_t rev = 0;
  const LogTip before = append(*a, ta, rev, 2);

  auto b = open();
  auto rb = run(b->recover());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->term, ta + 1);
  EXPECT_EQ(rb->tip, before);

  auto h = run(a->health());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code(), code::META_LOG_FENCED);
  EXPECT_EQ(h.error().message(),
            fmt::format("Meta operation log writer fenced: found term {}, current term {}; a newer "
                        "writer owns the log and nothing was written",
                        ta, ta + 1));
  // The older writer's appends (plain and staged) and checkpoint are
  // refused and leave nothing.
  for (std::size_t pad : {std::size_t{0}, staged_pad()}) {
    std::vector<Record> recs;
    recs.push_back(decision(rev, pad));
    auto late = run(a->append_and_sync(WriterTip{before, ta}, std::move(recs)));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), code::META_LOG_FENCED);
  }
  auto cp = run(a->install_checkpoint(before, image_at(2)));
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().code(), code::META_LOG_FENCED);
  EXPECT_EQ(stored("wal/00000000000000000003"), 0u);
  EXPECT_EQ(stored("part/"), 0u);
  EXPECT_EQ(stored("chunk/"), 0u);
  EXPECT_EQ(stored("checkpoint"), 0u);

  // The newer writer goes on from the tip the older one left.
  EXPECT_EQ(append(*b, rb->term, rev, 1).sequence, 3u);
  auto rc = run(open()->recover());
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->records.size(), 3u);
}

TEST_P(SharedStore, UnansweredAppendLatchesUntilReopened) {
  auto log = open();
  const std::uint64_t term = run(log->recover()).value().term;
  std::uint64_t rev = 0;
  const LogTip tip = append(*log, term, rev, 1);
  if (on_etcd()) {
    etcd().pause();
  } else {
    redis().pause();
  }
  std::vector<Record> recs;
  recs.push_back(decision(rev));
  auto r = run(log->append_and_sync(WriterTip{tip, term}, std::move(recs)));
  if (on_etcd()) {
    etcd().resume();
  } else {
    redis().resume();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::IO_UNAVAILABLE);
  // Redis answers within its reply limit; etcd's call runs into the log's
  // deadline.
  const std::string cause =
      on_etcd() ? "Meta log append: request deadline exceeded" : "redis Meta log: ";
  EXPECT_TRUE(r.error().message().starts_with(cause)) << r.error().message();
  auto h = run(log->health());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), GetParam() + " Meta log write outcome unknown; reopen required");
  // The reopened log finds whichever outcome the server kept and goes on.
  auto reopened = open();
  auto rec = run(reopened->recover());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_GE(rec->tip.sequence, 1u);
  rev = rec->records.size();
  EXPECT_EQ(append(*reopened, rec->term, rev, 1).sequence, rec->tip.sequence + 1);
}

// Kills the server with SIGKILL while a writer appends, then restarts it.
template <typename Server, typename Open>
void kill_mid_append(Server& server, Open open_log, std::size_t staged_pad) {
  auto log = open_log().value();
  auto rec = run(log->recover()).value();
  std::atomic<std::uint64_t> acked{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::uint64_t rev = 0;
    LogTip tip{};
    while (!stop) {
      std::vector<Record> recs;
      recs.push_back(decision(rev, rev % 3 == 0 ? staged_pad : 0));
      auto r = run(log->append_and_sync(WriterTip{tip, rec.term}, std::move(recs)));
      if (!r) break;
      tip = *r;
      ++rev;
      acked = tip.sequence;
    }
  });
  for (int i = 0; i < 20000 && acked < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool reached = acked >= 20;
  server.kill_hard();
  writer.join();
  ASSERT_TRUE(reached) << "the writer stopped after " << acked << " records";
  const std::uint64_t acknowledged = acked;
  server.restart();
  auto again = open_log();
  ASSERT_TRUE(again) << again.error().display();
  auto back = run((*again)->recover());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_GE(back->tip.sequence, acknowledged);
  EXPECT_EQ(back->records.size(), back->tip.sequence);
  // It accepts the next append.
  std::uint64_t rev = back->records.size();
  EXPECT_EQ(append(**again, back->term, rev, 1).sequence, back->tip.sequence + 1);
}

TEST_P(SharedStore, ServerKilledMidAppendKeepsAcknowledgedRecords) {
  // Its own server: this test kills it.
  if (on_etcd()) {
    EtcdServer server;
    server.start();
    auto settings = etcd_settings(unique_prefix());
    settings.endpoints = {server.endpoint()};
    kill_mid_append(
        server, [&] { return run(etcd_log::open_etcd(pool().get_executor(), settings)); },
        staged_pad());
  } else {
    RedisServer server;
    server.start();
    auto settings = redis_settings(unique_prefix());
    settings.url = server.url();
    // Only the kill may stop the writer, not a slow reply on a busy machine.
    settings.reply_limit = std::chrono::seconds(5);
    kill_mid_append(
        server, [&] { return run(redis_log::open_redis(pool().get_executor(), settings)); },
        staged_pad());
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SharedStore, ::testing::Values("redis", "etcd"),
                         [](const auto& info) { return info.param; });

class RedisLog : public ::testing::Test {
 protected:
  std::shared_ptr<MetaLog> open() { return backend.open(); }
  std::string key(std::string_view name) const { return backend.prefix + "/" + std::string(name); }
  RedisBackend backend;
};

TEST_F(RedisLog, ChangedTipLatchesUntilReopened) {
  auto log = open();
  const std::uint64_t term = run(log->recover()).value().term;
  std::uint64_t rev = 0;
  const LogTip tip = append(*log, term, rev, 1);
  // Another process of the same term moves the tip.
  const std::string saved = redis().command({"GET", key("tip")});
  ASSERT_EQ(redis().command({"SET", key("tip"), std::string(40, 'x')}), "OK");
  std::vector<Record> recs;
  recs.push_back(decision(rev));
  auto r = run(log->append_and_sync(WriterTip{tip, term}, std::move(recs)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Meta log tip changed under the current writer");
  for (int i = 0; i < 2; ++i) {
    auto h = run(log->health());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "redis Meta log write outcome unknown; reopen required");
  }
  EXPECT_FALSE(run(log->status()));
  ASSERT_EQ(redis().command({"SET", key("tip"), saved}), "OK");
  auto reopened = open();
  auto rec = run(reopened->recover());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->tip, tip);
}

TEST_F(RedisLog, LargeAppendsGetAReplyLimitScaledToTheirSize) {
  // 8 MiB parts with appendfsync always take longer than the 500 ms that a
  // small command is given (688 ms measured here).
  auto s = redis_settings(backend.prefix);
  s.reply_limit = std::chrono::milliseconds(500);
  s.chunk_bytes = redis_log::RedisLogSettings{}.chunk_bytes;
  s.record_max = 64 << 20;
  s.batch_max = 64 << 20;
  s.wal_max = 256 << 20;
  s.call_deadline = std::chrono::seconds(30);
  auto opened = run(redis_log::open_redis(pool().get_executor(), s));
  ASSERT_TRUE(opened) << opened.error().display();
  auto log = *opened;
  auto recovered = run(log->recover());
  ASSERT_TRUE(recovered) << recovered.error().display();
  std::uint64_t rev = 0;
  const LogTip tip = append(*log, recovered->term, rev, 1, 8 << 20);
  EXPECT_EQ(tip.sequence, 1u);
  // Reading back is not what is measured: small replies get more room on a
  // busy machine.
  s.reply_limit = std::chrono::seconds(5);
  auto reopened = run(redis_log::open_redis(pool().get_executor(), s));
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto rec = run((*reopened)->recover());
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->tip, tip);
}

TEST_F(RedisLog, OpeningChecksServerSettings) {
  ASSERT_EQ(redis().command({"CONFIG", "SET", "appendfsync", "everysec"}), "OK");
  auto r = run(redis_log::open_redis(pool().get_executor(), redis_settings(unique_prefix())));
  ASSERT_EQ(redis().command({"CONFIG", "SET", "appendfsync", "always"}), "OK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::CONFIG_INVALID);
  EXPECT_EQ(r.error().message(), "redis Meta log requires appendfsync=always, found \"everysec\"");

  auto s = redis_settings(unique_prefix());
  ASSERT_EQ(redis().command({"SET", s.prefix + "/term", "4", "PX", "100000"}), "OK");
  auto ttl = run(redis_log::open_redis(pool().get_executor(), s));
  ASSERT_FALSE(ttl);
  EXPECT_EQ(ttl.error().message(),
            "redis Meta log key " + s.prefix + "/term has a TTL; Meta keys must never expire");

  auto d = redis_settings(unique_prefix());
  d.url = "redis://127.0.0.1:" + std::to_string(free_port());
  auto down = run(redis_log::open_redis(pool().get_executor(), d));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with(
      "redis Meta log requires CONFIG GET to verify appendonly=yes: redis Meta log: "))
      << down.error().message();

  // A prefix with keys but no layout is refused and kept.
  auto p = redis_settings(unique_prefix());
  ASSERT_EQ(redis().command({"SET", p.prefix + "/wal/x", "1"}), "OK");
  auto foreign = run(redis_log::open_redis(pool().get_executor(), p));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "Meta operation log: redis Meta log prefix is not empty but has no layout key; data "
            "retained");
  EXPECT_EQ(redis().command({"GET", p.prefix + "/wal/x"}), "1");
}

}  // namespace
}  // namespace qel::meta::store::kv_log::testing
