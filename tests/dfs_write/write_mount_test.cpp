// Files written through a real DFS mount (one qel-node over qel-meta on a
// local-file log): sizes around the builder capacity are written and
// closed; their chunk bodies land in the node's chunk store.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/dfs_backend/node_mount.h"

namespace {

using qel::dfs_testing::DfsCluster;
constexpr std::size_t kChunk = 4u << 20;  // the node's builder capacity

// Not periodic, so that no two chunks of one commit have the same content
// (those would be stored once).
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

std::uint64_t chunk_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += st.st_size;
  }
  ::closedir(d);
  return total;
}

TEST(DfsWriteMount, FilesAroundTheChunkSizeReachTheNodesStore) {
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "local-file");
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  const std::vector<std::size_t> sizes = {0,          1,         kChunk - 1,        kChunk,
                                          kChunk + 1, 12u << 20, 3 * kChunk + 12345};
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    const std::string path = cluster.mount(0) + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto data = pattern(sizes[i], static_cast<unsigned>(i));
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t n = std::min<std::size_t>(1u << 20, data.size() - done);
      ssize_t w = ::write(fd, data.data() + done, n);
      ASSERT_GT(w, 0) << std::strerror(errno);
      done += static_cast<std::size_t>(w);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), sizes[i]);
    // The commit carries this node's receipts: the metadata server accepts
    // them only on its current placement, for the registered device.
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno) << "\n" << cluster.node_log(0);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    // The committed size is what a fresh lookup sees.
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << std::strerror(errno);
    EXPECT_EQ(static_cast<std::size_t>(after.st_size), sizes[i]);
    written += sizes[i];
  }
  // One copy of every byte in the node's own store, uploaded before the
  // commit was sent.
  EXPECT_EQ(chunk_bytes(cluster.dir() + "/node1/data/dfs/chunks"), written);
  // Nothing is left for the drain to refuse: the node exits cleanly.
  EXPECT_TRUE(cluster.stop()) << cluster.node_log(0);
}

}  // namespace
