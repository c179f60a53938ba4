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
#include <cstring>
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
  EXPECT_TRUE(cluster.stop()) << cluster.node_log(0);
}

}  // namespace
