// One real qel-node over qel-meta with a DFS mount: files are written and
// closed, some are deleted, and the node's GC passes remove exactly their
// chunk files from the data directory; the chunks of the kept files stay.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/dfs_backend/node_mount.h"

namespace {

using qel::dfs_testing::DfsCluster;

std::set<std::string> chunk_files(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.insert(e->d_name);
  }
  ::closedir(d);
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
  std::vector<std::uint8_t> b(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ salt;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Writes, syncs and closes the file; the chunk files it added.
std::set<std::string> write_file(const std::string& path, std::size_t size, unsigned salt,
                                 const std::string& chunks, std::string* error) {
  const auto before = chunk_files(chunks);
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) {
    *error = std::string("open: ") + std::strerror(errno);
    return {};
  }
  const auto data = pattern(size, salt);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w =
        ::write(fd, data.data() + done, std::min<std::size_t>(1u << 20, data.size() - done));
    if (w <= 0) {
      *error = std::string("write: ") + std::strerror(errno);
      ::close(fd);
      return {};
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) *error = std::string("fsync: ") + std::strerror(errno);
  if (::close(fd) != 0) *error = std::string("close: ") + std::strerror(errno);
  std::set<std::string> added;
  for (const auto& f : chunk_files(chunks))
    if (!before.count(f)) added.insert(f);
  return added;
}

TEST(SingleNodeGc, DeletedFilesLeaveTheDataDirectoryAndKeptOnesStay) {
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "local-file");
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  const std::string chunks = cluster.dir() + "/node1/data/dfs/chunks";
  std::set<std::string> deleted_chunks, kept_chunks;
  for (unsigned i = 0; i < 4; ++i) {
    const std::string path = cluster.mount(0) + "/f" + std::to_string(i);
    std::string error;
    // Two chunks each (the builder seals at 4 MiB).
    auto added = write_file(path, (5u << 20) + i * 4096, i, chunks, &error);
    ASSERT_TRUE(error.empty()) << error << "\n" << cluster.node_log(0);
    ASSERT_EQ(added.size(), 2u);
    (i % 2 == 0 ? deleted_chunks : kept_chunks).insert(added.begin(), added.end());
  }
  for (unsigned i = 0; i < 4; i += 2) {
    const std::string path = cluster.mount(0) + "/f" + std::to_string(i);
    ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
  }
  // The reaper passes every 5 seconds; the write lease of a closed file
  // lapses within its 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::set<std::string> now;
  for (;;) {
    now = chunk_files(chunks);
    bool gone = true;
    for (const auto& c : deleted_chunks) gone = gone && !now.count(c);
    if (gone || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (const auto& c : deleted_chunks)
    EXPECT_FALSE(now.count(c)) << c << "\n" << cluster.node_log(0);
  for (const auto& c : kept_chunks) EXPECT_TRUE(now.count(c)) << c;
  // The kept files are still whole in the namespace.
  for (unsigned i = 1; i < 4; i += 2) {
    struct stat st {};
    const std::string path = cluster.mount(0) + "/f" + std::to_string(i);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), (5u << 20) + i * 4096);
  }
  EXPECT_TRUE(cluster.stop()) << cluster.stop_failure() << cluster.node_log(0);
}

// Sealed chunks upload before their commit. The GC passes that run in
// between see them in the node's inventory, and must neither delete them
// nor refuse the commit that publishes them, for a fresh file and for one
// whose next version reuses its committed chunks.
TEST(SingleNodeGc, UnpublishedUploadsSurvivePassesUntilTheirCommit) {
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "local-file");
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  const std::string path = cluster.mount(0) + "/f";
  const std::string chunks = cluster.dir() + "/node1/data/dfs/chunks";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<std::uint8_t> model;
  for (unsigned round = 0; round < 2; ++round) {
    // One full builder (sealed and uploaded at once) and a tail, written
    // past the committed bytes so that the new version keeps them.
    const auto data = pattern((4u << 20) + 65536, round + 7);
    const std::size_t at = model.size() / 2;
    const auto before = chunk_files(chunks);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t w =
          ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
      ASSERT_GT(w, 0) << std::strerror(errno);
      done += static_cast<std::size_t>(w);
    }
    if (model.size() < at + data.size()) model.resize(at + data.size());
    std::memcpy(model.data() + at, data.data(), data.size());
    // The sealed chunk lands in the store before any commit.
    std::set<std::string> uploaded;
    const auto landed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (uploaded.empty() && std::chrono::steady_clock::now() < landed) {
      for (const auto& c : chunk_files(chunks))
        if (!before.count(c)) uploaded.insert(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(uploaded.empty()) << "round " << round << ": no upload";
    // The reaper passes every 5 seconds: let two passes see the upload.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const auto after = chunk_files(chunks);
    for (const auto& c : uploaded)
      EXPECT_TRUE(after.count(c)) << "round " << round << ": unpublished chunk " << c
                                  << " was collected";
    std::vector<std::uint8_t> got(model.size());
    std::size_t read = 0;
    while (read < got.size()) {
      ssize_t r = ::pread(fd, got.data() + read, got.size() - read, static_cast<off_t>(read));
      ASSERT_GT(r, 0) << "round " << round << " at " << read << ": " << std::strerror(errno) << "\n"
                      << cluster.node_log(0);
      read += static_cast<std::size_t>(r);
    }
    EXPECT_TRUE(got == model) << "round " << round;
    ASSERT_EQ(::fsync(fd), 0) << "round " << round << ": " << std::strerror(errno) << "\n"
                              << cluster.node_log(0);
  }
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  // After more passes the committed file is still whole, read through a
  // new mount (no cached pages).
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_EQ(cluster.restart_node(0), "");
  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<std::uint8_t> got(model.size() + 1);
  std::size_t read = 0;
  for (;;) {
    ssize_t r = ::pread(fd, got.data() + read, got.size() - read, static_cast<off_t>(read));
    ASSERT_GE(r, 0) << std::strerror(errno) << "\n" << cluster.node_log(0);
    if (r == 0) break;
    read += static_cast<std::size_t>(r);
  }
  ::close(fd);
  got.resize(read);
  EXPECT_TRUE(got == model) << "read " << read << " of " << model.size();
  EXPECT_TRUE(cluster.stop()) << cluster.stop_failure() << cluster.node_log(0);
}

// A handle keeps the version it opened: the name is replaced by a rename
// over it, and the GC passes that collect a deleted file written at the
// same time leave the replaced version's chunks alone while the handle is
// open. Its reads (O_DIRECT, so each one reaches the node) return the
// bytes it opened; once it is closed, those chunks are collected too.
TEST(SingleNodeGc, OpenHandlesKeepTheirVersionUntilClosed) {
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "local-file");
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  const std::string chunks = cluster.dir() + "/node1/data/dfs/chunks";
  const std::string f = cluster.mount(0) + "/f";
  const std::size_t size = (5u << 20) + 8192;
  std::string error;
  const auto opened_chunks = write_file(f, size, 1, chunks, &error);
  ASSERT_TRUE(error.empty()) << error << "\n" << cluster.node_log(0);
  ASSERT_EQ(opened_chunks.size(), 2u);
  int fd = ::open(f.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // A deleted file of the same age: its collection shows that the passes
  // would have taken the replaced version too.
  const auto witness = write_file(cluster.mount(0) + "/w", size, 2, chunks, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(::unlink((cluster.mount(0) + "/w").c_str()), 0) << std::strerror(errno);
  (void)write_file(cluster.mount(0) + "/g", size / 2, 3, chunks, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(::rename((cluster.mount(0) + "/g").c_str(), f.c_str()), 0) << std::strerror(errno);

  auto collected = [&](const std::set<std::string>& which, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = chunk_files(chunks);
      bool gone = true;
      for (const auto& c : which) gone = gone && !now.count(c);
      if (gone) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  };
  ASSERT_TRUE(collected(witness, std::chrono::seconds(120))) << cluster.node_log(0);
  // One more pass after the witness went.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const auto now = chunk_files(chunks);
  for (const auto& c : opened_chunks)
    EXPECT_TRUE(now.count(c)) << "chunk " << c << " of the open version was collected";

  const auto expected = pattern(size, 1);
  constexpr std::size_t kStep = 1u << 20;
  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, 4096, kStep), 0);
  std::unique_ptr<void, decltype(&std::free)> buffer(raw, &std::free);
  auto* bytes = static_cast<std::uint8_t*>(raw);
  std::size_t read = 0;
  for (;;) {
    ssize_t r = ::pread(fd, bytes, kStep, static_cast<off_t>(read));
    ASSERT_GE(r, 0) << "at " << read << ": " << std::strerror(errno) << "\n" << cluster.node_log(0);
    if (r == 0) break;
    ASSERT_LE(read + static_cast<std::size_t>(r), size);
    ASSERT_EQ(std::memcmp(bytes, expected.data() + read, static_cast<std::size_t>(r)), 0)
        << "at " << read;
    read += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(read, size);
  // The name shows the new file.
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), size / 2);

  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_TRUE(collected(opened_chunks, std::chrono::seconds(120))) << cluster.node_log(0);
  EXPECT_TRUE(cluster.stop()) << cluster.stop_failure() << cluster.node_log(0);
}

}  // namespace
