// Files written through a real DFS mount (one qel-node over qel-meta):
// sizes around the builder capacity are written and closed and their chunk
// bodies land in the node's chunk store; a full chunk store refuses writes
// at once and takes them again once space returns.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// A size-limited tmpfs made for one test; unmounted and removed after it.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) {
    char tmpl[] = "/tmp/qel-write-tmpfs-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::string("tmpfs mount: ") + std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// With the chunk store's file system full, the data of a large write fails
// to upload and holds the node's whole dirty budget. Later writes then
// cannot be admitted: they answer the kept error (ENOSPC) at once instead
// of each waiting for admission until its deadline (ETIMEDOUT). Once space
// returns, writes are taken again at once and the data reaches the store.
TEST(DfsWriteMount, AFullChunkStoreRefusesWritesAtOnceAndTakesThemOnceSpaceReturns) {
  Tmpfs storage("96m");
  ASSERT_TRUE(storage.error().empty()) << storage.error();
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "memory", storage.dir());
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  // Everything left on the file system goes to a filler file.
  const std::string filler = storage.dir() + "/filler";
  {
    int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<std::uint8_t> block(1u << 20, 0x5a);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    for (std::size_t n = 4096; n > 0; n /= 2) {
      while (::write(fd, block.data(), n) > 0) {
      }
    }
    ::close(fd);
  }
  const std::string path = cluster.mount(0) + "/big";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // More than the 64 MiB dirty budget: a write past it finds the budget
  // held by data that failed to upload.
  const auto block = pattern(1u << 20, 7);
  int first_error = 0;
  for (int i = 0; i < 96 && first_error == 0; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) first_error = errno;
  }
  EXPECT_EQ(first_error, ENOSPC) << std::strerror(first_error) << "\n" << cluster.node_log(0);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  // Each new file's data fails to upload too and is held: more than the
  // budget in all. Every write answers at once, taken or refused with the
  // kept error; none waits for admission until its deadline (ETIMEDOUT).
  const std::string other = cluster.mount(0) + "/other";
  const auto small = pattern(1u << 20, 8);
  for (int k = 0; k < 40; ++k) {
    const std::string held = cluster.mount(0) + "/held" + std::to_string(k);
    fd = ::open(held.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (int i = 0; i < 4; ++i) {
      if (::write(fd, small.data(), small.size()) < 0) {
        ASSERT_EQ(errno, ENOSPC) << "file " << k << " write " << i << ": " << std::strerror(errno)
                                 << "\n"
                                 << cluster.node_log(0);
        break;
      }
    }
    ::close(fd);
  }
  // Space returns: writes are taken and stored again.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  fd = ::open(other.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(::write(fd, small.data(), small.size()), static_cast<ssize_t>(small.size()))
        << std::strerror(errno) << "\n"
        << cluster.node_log(0);
  }
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno) << "\n" << cluster.node_log(0);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * static_cast<off_t>(small.size()));
  EXPECT_TRUE(cluster.stop()) << cluster.node_log(0);
}

}  // namespace
