#include "src/node/chunk/peer_serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/peer_reader.h"
#include "src/node/chunk/store.h"
#include "src/node/chunk/test_support.h"

namespace {

namespace ps = qel::node::chunk::peer_serve;
using qel::config::DfsReadCrcMode;
using qel::node::chunk::LocalChunkState;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::testing::TempDir;
using qel_error::ErrorKind;
using namespace std::chrono_literals;
namespace code = qel_error::code;

constexpr std::uint64_t G = 32768;

void flip(const std::string& path, off_t at) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c;
  ASSERT_EQ(::pread(fd, &c, 1, at), 1);
  c ^= 0x40;
  ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  ::close(fd);
}

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::vector<std::uint8_t> out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  std::uint8_t buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

// A store with chunks persisted in it.
struct Served {
  TempDir dir;
  std::shared_ptr<qel::clock::ManualClock> manual;
  std::shared_ptr<const qel::clock::Clock> clock;
  std::shared_ptr<LocalChunkStore> store;
  struct Chunk {
    std::string id;
    std::vector<std::uint8_t> body;
  };

  explicit Served(bool manual_clock = false) {
    if (manual_clock) manual = std::make_shared<qel::clock::ManualClock>();
    clock = manual ? std::shared_ptr<const qel::clock::Clock>(manual) : qel::clock::system_clock();
    store = *LocalChunkStore::open(dir.sub("dfs"), "node-a", clock);
  }
  Chunk add(std::size_t n, std::uint8_t seed, bool crc = false, bool sidecar = false) {
    using namespace qel::node::chunk::testing;
    auto staged = crc ? crc_chunk(n, seed) : blake3_chunk(n, seed);
    Chunk c{staged.object.id.str(), pattern(n, seed)};
    EXPECT_TRUE(store->persist(staged, target_of(*store), 0, 0));
    if (sidecar) {
      EXPECT_TRUE(store->open_verified(c.id));  // scans and writes the sidecar
    }
    return c;
  }
  std::string file(const Chunk& c) const { return store->chunks_dir() + "/" + c.id; }
  ps::Deadline soon() const { return clock->steady_now() + 100ms; }
  qel_error::Result<ps::PeerReadPayload> read(const Chunk& c, std::uint64_t off, std::uint64_t len,
                                              DfsReadCrcMode mode = DfsReadCrcMode::Both) {
    return store->read_peer_range_until(c.id, off, len, soon(), mode);
  }
};

bool same(const ps::PeerReadPayload& p, const std::vector<std::uint8_t>& body, std::uint64_t off) {
  const auto b = p.bytes();
  if (b.empty()) return true;
  return off + b.size() <= body.size() &&
         std::equal(b.begin(), b.end(), body.begin() + static_cast<std::ptrdiff_t>(off));
}

// Every route (resident hit, Bao exact range, full fill, CRC32C in each mode)
// serves exactly the body's bytes, clamped at the end, and the first whole
// read leaves a resident that later readers hit without touching the file.
TEST(PeerRangeRead, EveryRouteServesVerifiedBytes) {
  Served s;
  const auto b3 = s.add(100001, 1, false, true);
  const auto crc = s.add(100001, 2, true);
  struct Case {
    const Served::Chunk* chunk;
    std::uint64_t off, len;
    DfsReadCrcMode mode;
    std::uint64_t want;
  };
  const Case cases[] = {
      {&b3, 40000, 1000, DfsReadCrcMode::Both, 1000},  // exact, through the sidecar
      {&b3, 100000, 50, DfsReadCrcMode::Both, 1},      // cut at the end
      {&b3, 100001, 5, DfsReadCrcMode::Both, 0},       // at the end: nothing
      {&b3, std::uint64_t{1} << 40, 5, DfsReadCrcMode::Both, 0},
      {&crc, G, 2 * G, DfsReadCrcMode::Receiver, 2 * G},
      {&crc, 100, 2 * G, DfsReadCrcMode::Receiver, 2 * G},
      {&crc, 3 * G, 5000, DfsReadCrcMode::Both, 100001 - 3 * G},
      {&crc, 7, 90000, DfsReadCrcMode::Off, 90000},
  };
  for (const auto& k : cases) {
    auto got = s.read(*k.chunk, k.off, k.len, k.mode);
    ASSERT_TRUE(got) << k.off << ": " << got.error().message();
    EXPECT_EQ(got->length, k.want) << k.off;
    EXPECT_TRUE(same(*got, k.chunk->body, k.off)) << k.off;
  }
  EXPECT_GE(s.store->peer_events().exact_reads.load(), 2u);
  EXPECT_EQ(s.store->peer_events().full_fills.load(), 0u);
  EXPECT_EQ(s.store->peer_serve_counts().residents, 0u);

  auto whole = s.read(b3, 0, b3.body.size());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(same(*whole, b3.body, 0));
  EXPECT_EQ(s.store->peer_serve_counts().residents, 1u);
  whole->object.reset();
  const auto hits = s.store->peer_events().cache_hit.load();
  auto sub = s.read(b3, 70000, 20000);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(same(*sub, b3.body, 70000));
  EXPECT_EQ(sub->object->bytes.size(), b3.body.size());  // a view of the resident
  EXPECT_EQ(s.store->peer_events().cache_hit.load(), hits + 1);

  // CRC32C tables come from the record; BLAKE3 chunks have none.
  auto table = s.store->peer_crc32c_table(crc.id);
  ASSERT_TRUE(table && *table);
  EXPECT_EQ((*table)->checksums.size(), 4u);
  EXPECT_FALSE(*s.store->peer_crc32c_table(b3.id));
  EXPECT_EQ(s.store->peer_crc32c_table("blake3-none").error().message(),
            "local Chunk 'blake3-none' is not cataloged");
}

// A flipped byte anywhere in the body is refused with the reason of the check
// that caught it and never served; the copy is quarantined. A flipped byte in
// the sidecar only costs a scan: the bytes are served and the sidecar rebuilt.
TEST(PeerRangeRead, FlippedByteIsRefusedAndNeverServed) {
  struct Case {
    bool crc;
    bool sidecar_flip;
    bool resident_first;  // the chunk was resident before the flip
    off_t at;
    std::uint64_t off, len;
    const char* reason;  // nullptr: served
  };
  const Case cases[] = {
      {false, false, false, 0, 0, 10, "digest mismatch"},
      {false, false, false, 65536, 65000, 1000, "digest mismatch"},
      {false, false, false, 100000, 99990, 11, "digest mismatch"},
      {false, false, false, 10, 50000, 100, nullptr},  // outside the range: its groups verify
      {false, false, true, 50000, 0, 100001, "digest mismatch"},
      {true, false, false, 32768 + 5, 32768, 100, "CRC32C segment mismatch"},
      {true, false, false, 100000, 99000, 2000, "CRC32C segment mismatch"},
      {false, true, false, 64 + 5, 40000, 1000, nullptr},
      {false, true, false, 64 + 64 * 2 + 31, 99000, 1001, nullptr},
  };
  for (const auto& k : cases) {
    Served s;
    const auto c = s.add(100001, 9, k.crc, !k.crc);
    const std::string sidecar = s.store->sidecar_path(c.id);
    const auto good_sidecar = slurp(sidecar);
    if (k.resident_first) {
      ASSERT_TRUE(s.read(c, 0, c.body.size()));
    }
    flip(k.sidecar_flip ? sidecar : s.file(c), k.at);
    auto got = s.read(c, k.off, k.len);
    if (!k.reason) {
      ASSERT_TRUE(got) << k.at << ": " << got.error().message();
      EXPECT_TRUE(same(*got, c.body, k.off));
      if (!k.crc) {
        EXPECT_EQ(slurp(sidecar), good_sidecar) << "sidecar rebuilt";
      }
      EXPECT_EQ(s.store->record(c.id)->state, LocalChunkState::Durable);
      continue;
    }
    ASSERT_FALSE(got) << k.at;
    EXPECT_EQ(got.error().code(), code::NODE_TRANSFER_CORRUPT_DATA);
    EXPECT_EQ(got.error().message(), "local Chunk '" + c.id + "' " + k.reason) << k.at;
    EXPECT_EQ(s.store->record(c.id)->state, LocalChunkState::Quarantined) << k.at;
    EXPECT_EQ(s.store->peer_serve_counts().residents, 0u);
    auto again = s.read(c, 0, 10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "local Chunk '" + c.id + "' local copy is quarantined");
  }
}

// Concurrent readers of one chunk verify it once and all get its bytes.
TEST(PeerRangeRead, ConcurrentReadersShareOneVerification) {
  Served s;
  const auto c = s.add(300000, 3);
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&, i] {
      const std::uint64_t off = i % 2 ? 0 : 1000u * static_cast<std::uint64_t>(i);
      auto p = s.store->read_peer_range_until(c.id, off, 300000, s.clock->steady_now() + 5s,
                                              DfsReadCrcMode::Both);
      if (p && same(*p, c.body, off)) good++;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(s.store->peer_events().full_fills.load(), 1u);
  EXPECT_EQ(s.store->peer_serve_counts().flights, 0u);
  EXPECT_EQ(s.store->peer_serve_counts().readers, 0u);
}

// An id over 512 bytes never takes a flight and never becomes resident.
TEST(PeerRangeRead, LongIdsAreReadPrivately) {
  Served s;
  const std::string id(513, 'x');
  auto got = s.store->read_peer_range_until(id, 0, 1, s.soon(), DfsReadCrcMode::Both);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "local Chunk '" + id + "' is not cataloged");
  EXPECT_EQ(s.store->peer_serve_counts().flights, 0u);
}

// Limits of the payload and control budgets, eviction of idle residents
// only, configuration bounds, and what closing does.
TEST(PeerServeAdmission, BudgetsResidentsAndClose) {
  Served s(true);
  struct Config {
    std::uint64_t residents, payload;
    bool ok;
  };
  for (const auto& k :
       {Config{0, 4194304, false}, Config{17, 4194304, false}, Config{2, 4194303, false},
        Config{2, 67108865, false}, Config{16, 67108864, true}, Config{2, 4194304, true}}) {
    auto r = s.store->with_peer_serve_config(k.residents, k.payload);
    EXPECT_EQ(r.has_value(), k.ok) << k.residents << " " << k.payload;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Peer serve requires 1..=16 residents and 4..=64MiB payload");
    }
  }
  EXPECT_EQ(s.store->with_peer_serve_wait(51ms).error().message(),
            "Peer serve admission wait must be 0..=50 ms");
  ASSERT_TRUE(s.store->with_peer_serve_wait(5ms));

  const auto exhausted = "shared Peer read payload budget exhausted";
  // Larger than the limit: at once, without waiting for the (far) deadline.
  auto big = s.store->reserve_peer_read_payload_until(4194305, s.clock->steady_now() + 1h);
  EXPECT_EQ(big.error().message(), exhausted);
  EXPECT_EQ(s.store->reserve_peer_control_until(65125, s.soon()).error().message(), exhausted);
  {
    auto all = s.store->reserve_peer_control_until(65124, s.soon());
    ASSERT_TRUE(all);
    EXPECT_EQ(s.store->reserve_peer_control_until(1, s.clock->steady_now()).error().message(),
              exhausted);
    auto busy = s.store->with_peer_serve_wait(1ms);
    EXPECT_EQ(busy.error().message(), "Peer serve budget still has owners");
  }
  EXPECT_EQ(s.store->peer_budget().control_bytes(), 0u);

  // Two whole chunks of 2,000,000 bytes fill the 4 MiB limit as residents.
  const auto a = s.add(2000000, 1), b = s.add(2000000, 2);
  ASSERT_TRUE(s.read(a, 0, a.body.size()));
  auto held = s.read(b, 0, b.body.size());  // b stays referenced
  ASSERT_TRUE(held);
  EXPECT_EQ(s.store->peer_serve_counts().residents, 2u);
  EXPECT_EQ(s.store->with_peer_serve_config(2, 4194304).error().message(),
            "cannot reconfigure active Peer serve owners");
  // Room is made by evicting the idle, older resident; never the held one.
  auto r1 = s.store->reserve_peer_read_payload_until(1000000, s.clock->steady_now());
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(s.store->peer_serve_counts().residents, 1u);
  auto r2 = s.store->reserve_peer_read_payload_until(1500000, s.clock->steady_now());
  EXPECT_EQ(r2.error().message(), exhausted);
  EXPECT_EQ(s.store->peer_serve_counts().residents, 1u);
  *r1 = ps::PeerReadReservation();

  // Closing: everything new fails; the held object keeps the drain waiting
  // until 10 s after the first close.
  s.store->close_peer_serve_admission();
  EXPECT_EQ(s.store->peer_serve_counts().residents, 0u);
  const auto stopped = "Peer serve is stopped";
  EXPECT_EQ(s.store->begin_peer_serve_read().error().message(), stopped);
  EXPECT_EQ(s.store->reserve_peer_read_payload_until(1, s.soon()).error().message(), stopped);
  EXPECT_EQ(s.store->reserve_peer_control_until(1, s.soon()).error().message(), stopped);
  EXPECT_EQ(s.read(a, 0, 1).error().message(), stopped);
  s.manual->advance(6s);
  s.store->close_peer_serve_admission();  // keeps the first deadline
  s.manual->advance(5s);
  auto drain = s.store->shutdown_peer_serve();
  ASSERT_FALSE(drain);
  EXPECT_EQ(drain.error().code(), code::IO_TIMEOUT);
  EXPECT_EQ(drain.error().message(), "Peer serve drain deadline exceeded");
  held->object.reset();
  EXPECT_TRUE(s.store->shutdown_peer_serve());
}

TEST(PeerServeState, InstallShiftsAndEvictsAtTheLimit) {
  ps::PeerServeState st;
  auto obj = [](const char* id) {
    auto o = std::make_shared<ps::PeerVerifiedObject>();
    o->record.emplace();
    o->record->chunk.id = qel::dfs::ChunkId(id);
    return o;
  };
  auto a = obj("a"), b = obj("b"), c = obj("c");
  EXPECT_EQ(st.install(a), nullptr);
  EXPECT_EQ(st.install(b), nullptr);
  EXPECT_EQ(st.install(c), a);
  EXPECT_EQ(st.residents[0], c);
  EXPECT_EQ(st.residents[1], b);
  EXPECT_EQ(st.resident("b"), b);
  EXPECT_EQ(st.remove_resident("c"), c);
  EXPECT_EQ(st.residents[0], b);
  EXPECT_EQ(st.resident_count(), 1u);
}

// ---- group streams ----

ps::StreamChecks always() {
  return {[] { return true; }, [] { return qel_error::Status(); }};
}

std::optional<ps::PeerStreamFrame> next(ps::PeerGroupReader& r) {
  auto g = r.next_group(always());
  EXPECT_TRUE(g) << g.error().message();
  if (!g) return std::nullopt;
  return std::move(*g);
}

TEST(PeerGroupStream, StreamsVerifiedGroupsThroughTwoBlocks) {
  Served s;
  const auto c = s.add(32769, 5, false, true);
  auto opened = s.store->open_peer_group_stream_until(c.id, 0, 32769, s.soon());
  ASSERT_TRUE(opened && *opened) << (opened ? "declined" : opened.error().message());
  auto& stream = **opened;
  EXPECT_EQ(stream.outboard()->body_length(), 32769u);
  auto g0 = next(stream);
  auto g1 = next(stream);
  ASSERT_TRUE(g0 && g1);
  EXPECT_EQ(g0->bytes().size(), G);
  EXPECT_EQ(g1->bytes().size(), 1u);
  EXPECT_TRUE(std::equal(g0->bytes().begin(), g0->bytes().end(), c.body.begin()));
  EXPECT_EQ(g1->bytes()[0], c.body[G]);
  auto end = stream.next_group(always());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // 64 KiB of payload at most, returned with the frames and the stream.
  EXPECT_EQ(s.store->peer_budget().charged_bytes(), 2 * G);
  g0.reset();
  g1.reset();
  opened->reset();
  EXPECT_EQ(s.store->peer_budget().charged_bytes(), 0u);
  EXPECT_EQ(s.store->peer_budget().control_bytes(), 0u);
  EXPECT_EQ(s.store->peer_serve_counts().readers, 0u);
}

TEST(PeerGroupStream, IneligibleRequestsAreDeclined) {
  Served s;
  const auto c = s.add(100000, 6, false, true);
  const auto bare = s.add(100000, 7);  // no sidecar, nothing resident
  const auto crc = s.add(100000, 8, true);
  struct Case {
    const Served::Chunk* chunk;
    std::uint64_t off, len;
  };
  for (const auto& k : {Case{&c, G, 100000 - G}, Case{&c, 0, 99999}, Case{&bare, 0, 100000},
                        Case{&crc, 0, 100000}}) {
    auto got = s.store->open_peer_group_stream_until(k.chunk->id, k.off, k.len, s.soon());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got) << k.chunk->id << " " << k.off;
  }
  EXPECT_EQ(s.store->peer_serve_counts().readers, 0u);
  EXPECT_EQ(s.store->peer_budget().charged_bytes(), 0u);
}

// A peer that stops reading leaves two groups held; the next group waits in
// short slices and ends as soon as the receiver is gone or the grant fails.
TEST(PeerGroupStream, StalledReceiverAndExpiredGrantEndTheStream) {
  Served s;
  const auto c = s.add(4 * G, 5, false, true);
  for (int grant_fails = 0; grant_fails < 2; ++grant_fails) {
    auto opened = s.store->open_peer_group_stream_until(c.id, 0, 4 * G, s.soon());
    ASSERT_TRUE(opened && *opened);
    auto g0 = next(**opened);
    auto g1 = next(**opened);
    ASSERT_TRUE(g0 && g1);
    std::atomic<bool> alive{true}, valid{true};
    ps::StreamChecks checks{[&] { return alive.load(); },
                            [&]() -> qel_error::Status {
                              if (valid) return {};
                              return qel_error::fail(code::CLIENT_PERMISSION_DENIED,
                                                     "read grant expired");
                            }};
    std::thread stop([&] {
      std::this_thread::sleep_for(60ms);
      (grant_fails ? valid : alive) = false;
    });
    auto next = (*opened)->next_group(checks);
    stop.join();
    ASSERT_FALSE(next);
    if (grant_fails) {
      EXPECT_EQ(next.error().message(), "read grant expired");
    } else {
      EXPECT_EQ(next.error().kind(), ErrorKind::Cancelled);
      EXPECT_EQ(next.error().message(), "DFS range consumer disconnected");
    }
  }
}

// A changed or replaced file, or a group that fails verification, ends the
// stream before anything unverified leaves; a bad group quarantines the copy
// and retires the sidecar that held the outboard in use.
TEST(PeerGroupStream, ChangesAndCorruptionEndTheStream) {
  enum class Fault { Touch, Replace, FlipBody, FlipOtherSidecar };
  struct Case {
    Fault fault;
    const char* reason;
    bool quarantined, sidecar_kept;
  };
  const Case cases[] = {
      {Fault::Touch, "identity changed during group stream", false, true},
      {Fault::Replace, "path changed during group stream", false, true},
      {Fault::FlipBody, nullptr, true, false},
      {Fault::FlipOtherSidecar, nullptr, true, true},
  };
  for (const auto& k : cases) {
    Served s;
    const auto c = s.add(3 * G, 4, false, true);
    const std::string path = s.file(c);
    const std::string sidecar = s.store->sidecar_path(c.id);
    // A flipped body byte: before the stream opens, so that only the group's
    // verification can catch it (any write changes the open file's times).
    const bool flips = k.fault == Fault::FlipBody || k.fault == Fault::FlipOtherSidecar;
    if (flips) flip(path, G + 7);
    auto opened = s.store->open_peer_group_stream_until(c.id, 0, 3 * G, s.soon());
    ASSERT_TRUE(opened && *opened);
    auto& stream = **opened;
    ASSERT_TRUE(stream.next_group(always()));
    if (k.fault == Fault::Touch) {
      const struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    if (k.fault == Fault::Replace) {
      // The path now names another file with the same bytes. Moving the
      // directory leaves the open file's own times alone (replacing the file
      // by rename would change its status-change time).
      const std::string dir = s.store->chunks_dir();
      ASSERT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      qel::node::chunk::testing::write_file(path, std::string(c.body.begin(), c.body.end()));
    }
    if (k.fault == Fault::FlipOtherSidecar) flip(sidecar, 64 + 3);  // no longer the one in use
    std::optional<qel_error::Error> failure;
    for (int i = 0; i < 4 && !failure; ++i) {
      auto got = stream.next_group(always());
      if (!got) failure = got.error();
      if (got && !*got) break;
    }
    ASSERT_TRUE(failure) << static_cast<int>(k.fault);
    const std::string reason = k.reason ? k.reason : "";
    if (k.reason) {
      EXPECT_EQ(failure->message(), "local Chunk '" + c.id + "' " + reason);
    } else {
      EXPECT_EQ(failure->code(), code::NODE_TRANSFER_CORRUPT_DATA);
      EXPECT_EQ(s.store->peer_events().stream_group_corrupt.load(), 1u);
    }
    EXPECT_EQ(s.store->record(c.id)->state == LocalChunkState::Quarantined, k.quarantined);
    EXPECT_EQ(::access(sidecar.c_str(), F_OK) == 0, k.sidecar_kept) << static_cast<int>(k.fault);
  }
}

}  // namespace

namespace {

// What a server of peers sees: the reader interface alone, which keeps the
// store (and its budget) alive after the last other owner let go.
TEST(PeerChunkReader, ServesThroughTheInterfaceAndHoldsTheStore) {
  Served s;
  const auto b3 = s.add(G + 1, 8, false, true);
  const auto crc = s.add(100001, 9, true);
  std::shared_ptr<ps::PeerChunkReader> reader = s.store->peer_reader();
  std::weak_ptr<LocalChunkStore> weak = s.store;
  s.store.reset();
  ASSERT_FALSE(weak.expired());

  ASSERT_TRUE(reader->ensure_peer_serve_open());
  auto range = reader->read_peer_range_until(b3.id, 10, 1000, s.soon(), DfsReadCrcMode::Both);
  ASSERT_TRUE(range) << range.error().message();
  ASSERT_EQ(range->bytes().size(), 1000u);
  EXPECT_TRUE(std::equal(range->bytes().begin(), range->bytes().end(), b3.body.begin() + 10));
  auto none = reader->peer_crc32c_table(b3.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto table = reader->peer_crc32c_table(crc.id);
  ASSERT_TRUE(table && *table);
  auto record = reader->peer_catalog_record(crc.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id(), crc.id);
  auto missing = reader->peer_catalog_record("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "local Chunk 'nope' is not cataloged");

  auto opened = reader->open_peer_group_stream_until(b3.id, 0, G + 1, s.soon());
  ASSERT_TRUE(opened && *opened) << (opened ? "declined" : opened.error().message());
  auto g0 = next(**opened);
  ASSERT_TRUE(g0);
  EXPECT_TRUE(std::equal(g0->bytes().begin(), g0->bytes().end(), b3.body.begin()));

  // An open stream holds the store too (through its read guard); a payload
  // holds only its bytes and their charges, and outlives the store.
  reader.reset();
  EXPECT_FALSE(weak.expired());
  g0.reset();
  opened->reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(std::equal(range->bytes().begin(), range->bytes().end(), b3.body.begin() + 10));
}

}  // namespace
