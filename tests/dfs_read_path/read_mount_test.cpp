// Reads through a real DFS mount (one qel-node over qel-meta on a local-file
// log): a writer's uncommitted data is read back through every handle of
// the file, committed versions are read after close and remount, and a
// long random mix of writes, truncates, reads, fsyncs, reopens and remounts
// is checked against an in-memory model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/dfs_backend/node_mount.h"

namespace {

using qel::dfs_testing::DfsCluster;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t salt) {
  std::vector<std::uint8_t> b(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (salt * 0x100000001b3ull);
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

// Reads until `n` bytes or the end of the file; the count, or -1.
ssize_t read_all(int fd, std::uint8_t* p, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, at + static_cast<off_t>(done));
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

class DfsReadMount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new DfsCluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "local-file");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cluster_->error().empty()) << cluster_->error(); }
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string log = cluster_->node_log(0);
    std::cerr << "node log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  std::string path(const std::string& name) const { return cluster_->mount(0) + "/" + name; }
  static DfsCluster* cluster_;
};
DfsCluster* DfsReadMount::cluster_ = nullptr;

// Uncommitted writes are read back through the writer's handle and through a
// read-only handle of the same file; after the commit the read-only handle,
// opened before it, reads the new version; so does a fresh open after the
// node restarted.
TEST_F(DfsReadMount, DirtyWritesOverlayTheCommittedVersion) {
  const std::string p = path("overlay");
  int w = ::open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(w, 0) << std::strerror(errno);
  const auto base = pattern(5u << 20, 1);  // more than one chunk
  ASSERT_TRUE(write_all(w, base.data(), base.size(), 0));
  ASSERT_EQ(::fsync(w), 0) << std::strerror(errno);

  int r = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);
  auto model = base;
  // Overwrite across the chunk boundary, extend past the end, punch a hole
  // by truncating down and up again: none of it committed yet.
  const auto patch = pattern(300000, 2);
  const off_t at = (4 << 20) - 100000;
  ASSERT_TRUE(write_all(w, patch.data(), patch.size(), at));
  std::memcpy(model.data() + at, patch.data(), patch.size());
  const auto tail = pattern(4096, 3);
  const off_t tail_at = static_cast<off_t>(model.size()) + 10000;
  ASSERT_TRUE(write_all(w, tail.data(), tail.size(), tail_at));
  model.resize(static_cast<std::size_t>(tail_at), 0);
  model.insert(model.end(), tail.begin(), tail.end());
  ASSERT_EQ(::ftruncate(w, 1000000), 0);
  ASSERT_EQ(::ftruncate(w, 1200000), 0);
  model.resize(1000000);
  model.resize(1200000, 0);

  for (int fd : {w, r}) {
    SCOPED_TRACE(fd == w ? "writer" : "reader");
    std::vector<std::uint8_t> got(model.size() + 4096);
    ASSERT_EQ(read_all(fd, got.data(), got.size(), 0), static_cast<ssize_t>(model.size()));
    got.resize(model.size());
    EXPECT_TRUE(got == model);
  }
  ASSERT_EQ(::fsync(w), 0) << std::strerror(errno);
  ASSERT_EQ(::close(w), 0);
  {
    std::vector<std::uint8_t> got(model.size());
    ASSERT_EQ(read_all(r, got.data(), got.size(), 0), static_cast<ssize_t>(model.size()));
    EXPECT_TRUE(got == model) << "the reader's view did not advance to the commit";
  }
  ::close(r);
  ASSERT_EQ(cluster_->restart_node(0), "");
  r = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);
  std::vector<std::uint8_t> got(model.size() + 1);
  EXPECT_EQ(read_all(r, got.data(), got.size(), 0), static_cast<ssize_t>(model.size()));
  got.resize(model.size());
  EXPECT_TRUE(got == model);
  ::close(r);
}

// A write-only handle cannot read; a read at or past the end reads nothing.
TEST_F(DfsReadMount, WriteOnlyHandlesAndEndOfFile) {
  const std::string p = path("wronly");
  int w = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(w, 0);
  const auto data = pattern(1000, 4);
  ASSERT_TRUE(write_all(w, data.data(), data.size(), 0));
  std::uint8_t b[16];
  EXPECT_EQ(::pread(w, b, sizeof b, 0), -1);
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(::close(w), 0);
  int r = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(::pread(r, b, sizeof b, 1000), 0);
  EXPECT_EQ(::pread(r, b, sizeof b, 5000), 0);
  EXPECT_EQ(::pread(r, b, sizeof b, 990), 10);
  EXPECT_EQ(std::memcmp(b, data.data() + 990, 10), 0);
  ::close(r);
}

// Random writes, truncates, reads, fsyncs, reopens and remounts on a few
// files; every read and size is checked against the model.
TEST_F(DfsReadMount, RandomOperationsMatchAModel) {
  const char* env = std::getenv("QEL_FSX_SEED");
  const std::uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 20261217;
  const int ops = std::getenv("QEL_FSX_OPS") ? std::atoi(std::getenv("QEL_FSX_OPS")) : 20000;
  SCOPED_TRACE("fsx seed " + std::to_string(seed) + " (QEL_FSX_SEED reproduces it)");
  std::mt19937_64 rng(seed);
  constexpr int kFiles = 3;
  constexpr std::uint64_t kMaxSize = 6u << 20;  // crosses the 4 MiB chunk size
  std::array<std::vector<std::uint8_t>, kFiles> model;
  std::array<int, kFiles> fds{};
  constexpr int kMaxRemounts = 2;
  int remounts = 0;
  auto name = [&](int f) { return path("fsx" + std::to_string(f)); };
  for (int f = 0; f < kFiles; ++f) {
    fds[f] = ::open(name(f).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fds[f], 0) << std::strerror(errno);
  }
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  std::vector<std::uint8_t> got;
  // The last operations, printed when one fails.
  std::vector<std::string> recent;
  auto note = [&](std::string line) {
    if (recent.size() >= 12) recent.erase(recent.begin());
    recent.push_back(std::move(line));
  };
  struct Dump {
    std::vector<std::string>* lines;
    ~Dump() {
      if (!::testing::Test::HasFailure()) return;
      std::cerr << "last operations:\n";
      for (const auto& l : *lines) std::cerr << "  " << l << "\n";
    }
  } dump{&recent};
  // Time spent per kind of operation, printed at the end.
  std::array<double, 6> spent{};
  std::array<int, 6> counts{};
  for (int i = 0; i < ops; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Tally {
      std::array<double, 6>& spent;
      std::array<int, 6>& counts;
      std::chrono::steady_clock::time_point t0;
      int kind = 0;
      ~Tally() {
        spent[kind] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        counts[kind] += 1;
      }
    } tally{spent, counts, t0};
    const int f = static_cast<int>(uniform(0, kFiles - 1));
    auto& m = model[f];
    const std::uint64_t pick = uniform(0, 999);
    // Remounts at fixed points; each waits for the leases of the previous
    // node session.
    const bool remount =
        i > 0 && i % (ops / (kMaxRemounts + 1) + 1) == 0 && remounts < kMaxRemounts;
    if (!remount && pick < 500) {  // read
      tally.kind = 0;
      const std::uint64_t off = uniform(0, m.size() + 8192);
      const std::size_t len = static_cast<std::size_t>(uniform(1, pick < 20 ? 1u << 20 : 65536));
      note("read f" + std::to_string(f) + " " + std::to_string(off) + "+" + std::to_string(len));
      got.assign(len, 0xee);
      const ssize_t n = read_all(fds[f], got.data(), len, static_cast<off_t>(off));
      const std::size_t want = off >= m.size() ? 0 : std::min<std::size_t>(len, m.size() - off);
      ASSERT_EQ(n, static_cast<ssize_t>(want)) << "op " << i << " read f" << f << " at " << off
                                               << " len " << len << ": " << std::strerror(errno);
      if (want > 0 && std::memcmp(got.data(), m.data() + off, want) != 0) {
        std::size_t k = 0;
        while (got[k] == m[off + k]) ++k;
        FAIL() << "op " << i << " read f" << f << " at " << off << " len " << len
               << " differs first at file offset " << off + k;
      }
      struct stat st {};
      ASSERT_EQ(::fstat(fds[f], &st), 0);
      ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), m.size()) << "op " << i << " fstat f" << f;
    } else if (!remount && pick < 870) {  // write
      tally.kind = 1;
      const std::uint64_t off = uniform(0, std::min<std::uint64_t>(m.size() + 65536, kMaxSize));
      const std::size_t len = static_cast<std::size_t>(
          std::min<std::uint64_t>(uniform(1, pick < 520 ? 1u << 20 : 32768), kMaxSize - off + 1));
      note("write f" + std::to_string(f) + " " + std::to_string(off) + "+" + std::to_string(len));
      const auto data = pattern(len, static_cast<std::uint64_t>(i));
      ASSERT_TRUE(write_all(fds[f], data.data(), len, static_cast<off_t>(off)))
          << "op " << i << " write f" << f << ": " << std::strerror(errno);
      if (m.size() < off + len) m.resize(off + len, 0);
      std::memcpy(m.data() + off, data.data(), len);
    } else if (!remount && pick < 970) {  // truncate
      tally.kind = 2;
      const std::uint64_t size = uniform(0, 100) < 30 ? 0 : uniform(0, kMaxSize);
      note("truncate f" + std::to_string(f) + " " + std::to_string(size));
      ASSERT_EQ(::ftruncate(fds[f], static_cast<off_t>(size)), 0)
          << "op " << i << " truncate f" << f << ": " << std::strerror(errno);
      m.resize(size, 0);
    } else if (!remount && pick < 990) {  // fsync
      tally.kind = 3;
      note("fsync f" + std::to_string(f));
      ASSERT_EQ(::fsync(fds[f]), 0)
          << "op " << i << " fsync f" << f << ": " << std::strerror(errno);
    } else if (!remount) {  // reopen
      tally.kind = 4;
      note("reopen f" + std::to_string(f));
      ASSERT_EQ(::close(fds[f]), 0)
          << "op " << i << " close f" << f << ": " << std::strerror(errno);
      fds[f] = ::open(name(f).c_str(), O_RDWR);
      ASSERT_GE(fds[f], 0) << "op " << i << " reopen f" << f << ": " << std::strerror(errno);
    } else {  // remount
      tally.kind = 5;
      ++remounts;
      note("remount");
      for (int g = 0; g < kFiles; ++g) {
        ASSERT_EQ(::fsync(fds[g]), 0) << "op " << i << " fsync before remount";
        ASSERT_EQ(::close(fds[g]), 0);
      }
      ASSERT_EQ(cluster_->restart_node(0), "") << "op " << i;
      for (int g = 0; g < kFiles; ++g) {
        // The committed contents, read-only, before the writers come back.
        int r = ::open(name(g).c_str(), O_RDONLY);
        ASSERT_GE(r, 0) << "op " << i << " open after remount: " << std::strerror(errno);
        got.assign(model[g].size() + 1, 0xee);
        ASSERT_EQ(read_all(r, got.data(), got.size(), 0), static_cast<ssize_t>(model[g].size()))
            << "op " << i << " f" << g << " after remount";
        got.resize(model[g].size());
        ASSERT_TRUE(got == model[g]) << "op " << i << " f" << g << " differs after remount";
        ::close(r);
        // The restarted node gets its files' write leases back once its
        // previous session's leases expire; a same-size truncate asks for
        // the lease without an open (an open refused with ENOSYS would make
        // the kernel stop sending opens to the mount).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (::truncate(name(g).c_str(), static_cast<off_t>(model[g].size())) != 0) {
          ASSERT_LT(std::chrono::steady_clock::now(), until)
              << "op " << i << " f" << g << " write lease not back: " << std::strerror(errno);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fds[g] = ::open(name(g).c_str(), O_RDWR);
        ASSERT_GE(fds[g], 0) << "op " << i << " open after remount: " << std::strerror(errno);
      }
    }
  }
  for (int f = 0; f < kFiles; ++f) EXPECT_EQ(::close(fds[f]), 0);
  const char* kinds[] = {"read", "write", "truncate", "fsync", "reopen", "remount"};
  for (int k = 0; k < 6; ++k) {
    std::printf("%-9s %6d ops %8.2f s\n", kinds[k], counts[k], spent[k]);
  }
}

// Concurrent reads of one committed file, through one shared read-only
// handle, handles of their own and an O_DIRECT handle: every byte matches.
TEST_F(DfsReadMount, ConcurrentReadsOfACommittedFile) {
  const std::string p = path("concurrent");
  const auto data = pattern((9u << 20) + 12345, 5);
  {
    int w = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(w, 0) << std::strerror(errno);
    ASSERT_TRUE(write_all(w, data.data(), data.size(), 0));
    ASSERT_EQ(::fsync(w), 0);
    ASSERT_EQ(::close(w), 0);
  }
  int shared = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(shared, 0) << std::strerror(errno);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto fail = [&](const std::string& what) {
    std::lock_guard g(mu);
    if (failures.fetch_add(1) == 0) first_failure = what;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&, t] {
      // Threads 0-7 share one handle; 8-11 have their own; 12-15 read with
      // O_DIRECT (aligned), past the page cache.
      const bool direct = t >= 12;
      int fd = t < 8 ? shared : ::open(p.c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
      if (fd < 0) return fail("open: " + std::string(std::strerror(errno)));
      std::mt19937_64 rng(static_cast<unsigned>(t) * 7919 + 1);
      void* raw = nullptr;
      if (::posix_memalign(&raw, 4096, 1u << 20) != 0) return fail("memalign");
      auto* buf = static_cast<std::uint8_t*>(raw);
      for (int i = 0; i < 150; ++i) {
        std::uint64_t off = rng() % (data.size() + 8192);
        std::size_t len = 1 + rng() % (i % 10 == 0 ? (1u << 20) : 65536);
        if (direct) {
          off &= ~std::uint64_t{4095};
          len = ((len + 4095) & ~std::size_t{4095});
          len = std::min<std::size_t>(len, 1u << 20);
        }
        const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(off));
        const std::size_t want =
            off >= data.size() ? 0 : std::min<std::size_t>(len, data.size() - off);
        // A buffered read may stop short at a page boundary; a short read
        // must still be a prefix of the right bytes.
        if (n < 0 || static_cast<std::size_t>(n) > want || (n == 0 && want > 0) ||
            std::memcmp(buf, data.data() + off, static_cast<std::size_t>(n)) != 0) {
          fail("thread " + std::to_string(t) + " read " + std::to_string(off) + "+" +
               std::to_string(len) + " gave " + std::to_string(n));
          break;
        }
      }
      std::free(raw);
      if (t >= 8) ::close(fd);
    });
  }
  for (auto& r : readers) r.join();
  ::close(shared);
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// While the writer's changes are unpublished, concurrent reads through the
// writer's handle and a read-only handle see the committed base with the
// writes over it; after the commit, a handle opened before it reads the
// new version.
TEST_F(DfsReadMount, ConcurrentReadsSeeUnpublishedWrites) {
  const std::string p = path("concurrent-overlay");
  int w = ::open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(w, 0) << std::strerror(errno);
  auto model = pattern(6u << 20, 6);
  ASSERT_TRUE(write_all(w, model.data(), model.size(), 0));
  ASSERT_EQ(::fsync(w), 0);
  int before = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(before, 0);
  // Unpublished: a patch over the chunk boundary and a tail past the end.
  const auto patch = pattern(200000, 7);
  const off_t at = (4 << 20) - 70000;
  ASSERT_TRUE(write_all(w, patch.data(), patch.size(), at));
  std::memcpy(model.data() + at, patch.data(), patch.size());
  const auto tail = pattern(50000, 8);
  ASSERT_TRUE(write_all(w, tail.data(), tail.size(), static_cast<off_t>(model.size())));
  model.insert(model.end(), tail.begin(), tail.end());
  int after = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(after, 0);

  auto hammer = [&](std::vector<int> fds) {
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 12; ++t) {
      ts.emplace_back([&, t] {
        const int fd = fds[static_cast<std::size_t>(t) % fds.size()];
        std::mt19937_64 rng(static_cast<unsigned>(t) + 101);
        std::vector<std::uint8_t> buf(300000);
        for (int i = 0; i < 60; ++i) {
          // Half of the reads land on the patch or the tail.
          std::uint64_t off = i % 2 == 0 ? static_cast<std::uint64_t>(at) - 1000 + rng() % 150000
                                         : rng() % (model.size() + 4096);
          const std::size_t len = 1 + rng() % buf.size();
          const ssize_t n = read_all(fd, buf.data(), len, static_cast<off_t>(off));
          const std::size_t want =
              off >= model.size() ? 0 : std::min<std::size_t>(len, model.size() - off);
          if (n != static_cast<ssize_t>(want) ||
              std::memcmp(buf.data(), model.data() + off, want) != 0) {
            bad.fetch_add(1);
            break;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    return bad.load();
  };
  EXPECT_EQ(hammer({w, after}), 0) << "unpublished writes";
  ASSERT_EQ(::fsync(w), 0);
  ASSERT_EQ(::close(w), 0);
  EXPECT_EQ(hammer({before, after}), 0) << "after the commit";
  ::close(before);
  ::close(after);
}

// Chunk files of the node's store written since `since`.
std::vector<std::string> chunk_files_since(const std::string& root, std::time_t since) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string s = it->path().string();
    if (s.find("/dfs/chunks/") == std::string::npos || !it->is_regular_file()) continue;
    struct stat st {};
    if (::stat(s.c_str(), &st) == 0 && st.st_mtime >= since) out.push_back(s);
  }
  return out;
}

// A chunk whose stored bytes no longer match their digest fails the read
// (EIO) instead of returning them; other files still read.
TEST_F(DfsReadMount, ACorruptChunkFailsTheRead) {
  const std::string p = path("corrupt");
  const auto data = pattern(3u << 20, 9);
  const std::time_t since = std::time(nullptr) - 1;
  {
    int w = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(write_all(w, data.data(), data.size(), 0));
    ASSERT_EQ(::fsync(w), 0);
    ASSERT_EQ(::close(w), 0);
  }
  auto files = chunk_files_since(cluster_->dir(), since);
  ASSERT_FALSE(files.empty()) << "no chunk file found under " << cluster_->dir();
  int corrupted = 0;
  for (const auto& f : files) {
    // A chunk of an earlier test's file may be collected meanwhile.
    int fd = ::open(f.c_str(), O_WRONLY);
    if (fd < 0 && errno == ENOENT) continue;
    ASSERT_GE(fd, 0) << f << ": " << std::strerror(errno);
    ++corrupted;
    const std::uint8_t junk[64] = {0x5a};
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::pwrite(fd, junk, sizeof junk, st.st_size / 2), static_cast<ssize_t>(sizeof junk));
    ::close(fd);
  }
  ASSERT_GT(corrupted, 0) << "every chunk file found was gone";
  int r = ::open(p.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(r, 0);
  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, 4096, 1u << 20), 0);
  errno = 0;
  EXPECT_EQ(::pread(r, raw, 1u << 20, 1u << 20), -1);
  EXPECT_EQ(errno, EIO);
  std::free(raw);
  ::close(r);
  // The mount still serves other files.
  int ok = ::open(path("concurrent").c_str(), O_RDONLY);
  if (ok >= 0) {
    std::uint8_t b[4096];
    EXPECT_EQ(::pread(ok, b, sizeof b, 0), static_cast<ssize_t>(sizeof b));
    ::close(ok);
  }
}

// The same through a buffered read of a read-only handle, which the node
// answers on the thread that received it while the bytes are local: the
// damaged segment is found there and the read fails (EIO) all the same,
// although the node verified the copy (and keeps its reader) from a read
// made before the damage. That clean read goes through a direct handle, and
// the buffered handle is opened only after the damage (its open drops what
// the writer left in the kernel's page cache): nothing the kernel could
// answer from was read before the chunk was damaged.
TEST_F(DfsReadMount, ACorruptChunkFailsABufferedRead) {
  const std::string p = path("corrupt-buffered");
  const auto data = pattern(3u << 20, 11);
  const std::time_t since = std::time(nullptr) - 1;
  {
    int w = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(w, 0);
    ASSERT_TRUE(write_all(w, data.data(), data.size(), 0));
    ASSERT_EQ(::fsync(w), 0);
    ASSERT_EQ(::close(w), 0);
  }
  const off_t at = (3u << 20) / 2;  // where each chunk file is damaged
  {
    int d = ::open(p.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(d, 0) << std::strerror(errno);
    void* raw = nullptr;
    ASSERT_EQ(::posix_memalign(&raw, 4096, 4096), 0);
    ASSERT_EQ(::pread(d, raw, 4096, at), 4096) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(raw, data.data() + at, 4096), 0);
    std::free(raw);
    ::close(d);
  }
  int corrupted = 0;
  for (const auto& f : chunk_files_since(cluster_->dir(), since)) {
    int fd = ::open(f.c_str(), O_WRONLY);
    if (fd < 0 && errno == ENOENT) continue;
    ASSERT_GE(fd, 0) << f << ": " << std::strerror(errno);
    ++corrupted;
    const std::uint8_t junk[64] = {0x5a};
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::pwrite(fd, junk, sizeof junk, st.st_size / 2), static_cast<ssize_t>(sizeof junk));
    ::close(fd);
  }
  ASSERT_GT(corrupted, 0);
  int r = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  std::vector<std::uint8_t> buf(4096);
  errno = 0;
  EXPECT_EQ(::pread(r, buf.data(), buf.size(), at), -1);
  EXPECT_EQ(errno, EIO);
  ::close(r);
}

}  // namespace
