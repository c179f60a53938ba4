// Files written through a real DFS mount (one qel-node over qel-meta):
// sizes around the builder capacity are written and closed and their chunk
// bodies land in the node's chunk store; writes by another user clear
// set-id bits as tmpfs does; a full chunk store refuses writes at once and
// takes them again once space returns; the configured write timeout bounds
// an fsync that cannot publish.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// Runs `script` with sh as uid and gid 65534 without groups, in `dir`.
int as_nobody(const std::string& dir, const std::string& script) {
  ::setenv("QEL_SCRIPT", ("cd '" + dir + "' && " + script).c_str(), 1);
  const int rc = std::system(
      "timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"$QEL_SCRIPT\"");
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool put_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// What another user's write, truncation and creation do to set-id bits in
// `root`: one line per case with its exit status, mode and size.
std::string setid_transcript(const std::string& root) {
  std::string out;
  // A file of root's with the mode, changed by uid 65534.
  const struct {
    const char* name;
    const char* script;
  } changes[] = {
      {"append", "echo x >> f"},
      {"truncating open", ": > f"},
      {"ftruncate", "truncate -s 2 f"},
      {"read only", "cat f > /dev/null"},
  };
  const unsigned modes[] = {04777, 02777, 02767, 06777, 06767, 0777};
  int n = 0;
  for (const auto& c : changes) {
    for (unsigned mode : modes) {
      const std::string dir = root + "/" + std::to_string(n++);
      ::mkdir(dir.c_str(), 0777);
      ::chmod(dir.c_str(), 0777);
      const std::string f = dir + "/f";
      if (!put_file(f, "data")) return "writing failed: " + f + ": " + std::strerror(errno);
      if (::chmod(f.c_str(), mode) != 0) return "chmod failed: " + f + ": " + std::strerror(errno);
      const int rc = as_nobody(dir, c.script);
      struct stat st {};
      ::stat(f.c_str(), &st);
      char line[160];
      std::snprintf(line, sizeof line, "%s %04o: rc=%d mode=%04o size=%lld\n", c.name, mode, rc,
                    st.st_mode & 07777, static_cast<long long>(st.st_size));
      out += line;
    }
  }
  // Files that uid 65534 creates with set-id bits, then writes or not.
  for (unsigned mode : {06777u, 02777u, 04755u}) {
    for (bool write : {false, true}) {
      const std::string dir = root + "/" + std::to_string(n++);
      ::mkdir(dir.c_str(), 0777);
      ::chmod(dir.c_str(), 0777);
      char script[256];
      std::snprintf(script, sizeof script,
                    "perl -MFcntl -e 'umask 0; sysopen(my $h, \"g\", O_CREAT|O_EXCL|O_WRONLY, "
                    "0%o) or exit 3; %s close($h) or exit 5'",
                    mode, write ? "syswrite($h, \"xy\") or exit 4;" : "");
      const int rc = as_nobody(dir, script);
      struct stat st {};
      ::stat((dir + "/g").c_str(), &st);
      char line[160];
      std::snprintf(line, sizeof line, "create %04o%s: rc=%d mode=%04o size=%lld uid=%u\n", mode,
                    write ? " and write" : "", rc, st.st_mode & 07777,
                    static_cast<long long>(st.st_size), st.st_uid);
      out += line;
    }
  }
  return out;
}

// Before writing, truncating or chowning a set-id file, the kernel clears
// the bits itself by a mode change with the writer's credentials, unless
// the mount asked it to leave that to the file system: the metadata server
// refuses such a chmod by a non-owner, and the write failed with EPERM.
TEST(DfsWriteMount, AnotherUsersWritesClearSetIdBitsAsOnTmpfs) {
  Tmpfs native("16m");
  ASSERT_TRUE(native.error().empty()) << native.error();
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1);
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  // uid 65534 must reach the mount.
  ASSERT_EQ(::chmod(cluster.dir().c_str(), 0711), 0);
  const std::string dfs = cluster.mount(0) + "/setid";
  ASSERT_EQ(::mkdir(dfs.c_str(), 0755), 0) << std::strerror(errno);
  const std::string on_tmpfs = setid_transcript(native.dir());
  const std::string on_dfs = setid_transcript(dfs);
  // One difference is expected: a set-group-ID file without group execute
  // keeps that bit on a write (the FUSE protocol's rule and the metadata
  // server's), while newer kernels clear it on tmpfs too when the writer is
  // outside the file's group.
  std::string expected = on_tmpfs;
  for (const std::string mode : {"2767", "6767"}) {
    const std::string cleared = " " + mode + ": rc=0 mode=0767 ";
    const std::string kept = " " + mode + ": rc=0 mode=2767 ";
    for (auto at = expected.find(cleared); at != std::string::npos;
         at = expected.find(cleared, at + kept.size())) {
      expected.replace(at, cleared.size(), kept);
    }
  }
  EXPECT_EQ(on_dfs, expected) << "tmpfs:\n" << on_tmpfs << "\n" << cluster.node_log(0);
  EXPECT_TRUE(cluster.stop()) << cluster.node_log(0);
}

// With the chunk store's file system full, the data of a large write fails
// to upload and holds the node's whole dirty budget. Later writes then
// cannot be admitted: they answer the kept error (ENOSPC) at once instead
// of each waiting for admission until its deadline (ETIMEDOUT). Once space
// returns, writes are taken again at once and the data reaches the store.
// The node's log lives on the full file system too and loses its lines
// there, so a failure after space returned also says how full the file
// system is and what the store holds.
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
  const std::string store = cluster.dir() + "/node1/data/dfs";
  auto state = [&] {
    struct statvfs v {};
    const std::uint64_t free =
        ::statvfs(storage.dir().c_str(), &v) == 0 ? v.f_bavail * v.f_frsize : 0;
    return "\nfree " + std::to_string(free) + " bytes; chunks " +
           std::to_string(chunk_bytes(store + "/chunks")) + " bytes, staging " +
           std::to_string(chunk_bytes(store + "/staging")) + " bytes\n" + cluster.node_log(0);
  };
  fd = ::open(other.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(::write(fd, small.data(), small.size()), static_cast<ssize_t>(small.size()))
        << "write " << i << ": " << std::strerror(errno) << state();
  }
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno) << state();
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 * static_cast<off_t>(small.size()));
  EXPECT_TRUE(cluster.stop()) << cluster.node_log(0);
}

// The node's count of GC reference names dropped and not yet released at
// the metadata server, from its REST endpoint; -1 when it cannot be read.
long release_pending(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto r = client.Get("/metrics");
  if (!r || r->status != 200) return -1;
  const std::string name = "\nqel_dfs_gc_release_pending ";
  const auto at = r->body.find(name);
  if (at == std::string::npos) return -1;
  return std::strtol(r->body.c_str() + at + name.size(), nullptr, 10);
}

// Waits until every dropped GC reference name has been released (the
// reaper sends them on its next pass), at most `limit`.
bool releases_sent(std::uint16_t port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (release_pending(port) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The node bounds a write that cannot finish by its configured write
// timeout, not the 30 s default: with the metadata server stopped, an
// fsync fails with ETIMEDOUT after about 1.5 s (metadata calls themselves
// may take a minute here, so only the write timeout can end it that soon;
// the channel's keepalive would end it after about 13 s). Once the server
// resumes, the same commit is retried under the same write generation,
// whose name the failed attempt must not have given up: even after the
// node has sent every GC release it had queued, the next fsync publishes
// the data and the node drains cleanly. No background commit runs
// meanwhile, so the stopped server meets this fsync's commit.
TEST(DfsWriteMount, TheConfiguredWriteTimeoutBoundsAnFsyncThatCannotPublish) {
  DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, "memory", "/tmp",
                     {"--dfs-write-timeout-ms", "1500", "--timeout-ms", "60000",
                      "--dfs-background-commit-ms", "60000"});
  ASSERT_TRUE(cluster.error().empty()) << cluster.error();
  const std::string path = cluster.mount(0) + "/slow";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const auto block = pattern(64u << 10, 3);
  ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::kill(cluster.meta_pid(), SIGSTOP), 0);
  const auto from = std::chrono::steady_clock::now();
  const int rc = ::fsync(fd);
  const int error = errno;
  const auto took = std::chrono::steady_clock::now() - from;
  ASSERT_EQ(::kill(cluster.meta_pid(), SIGCONT), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, ETIMEDOUT) << std::strerror(error) << " after "
                              << std::chrono::duration<double>(took).count() << " s\n"
                              << cluster.node_log(0);
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(15)) << "the 30 s default applied";
  ASSERT_TRUE(releases_sent(cluster.node_rest_port(0), std::chrono::seconds(60)))
      << cluster.node_log(0);
  // With the server back, the data is published.
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno) << "\n" << cluster.node_log(0);
  EXPECT_EQ(::close(fd), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * static_cast<off_t>(block.size()));
  EXPECT_TRUE(cluster.stop()) << cluster.node_log(0);
}

}  // namespace
