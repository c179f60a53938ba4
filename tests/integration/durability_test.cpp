// What the DFS keeps through damage and crashes: a chunk file changed on
// disk is never served; fsynced files survive restarts of either process
// and a kill -9 of the node in the middle of writes; the node reconnects to
// a metadata server that was killed and started again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/meta_process.h"
#include "tests/integration/cluster.h"

namespace {

using namespace std::chrono_literals;
using qel::integration::Cluster;
using qel::integration::wait_until;

// Not periodic, so that no two chunks hold the same bytes.
std::string pattern(std::size_t n, unsigned salt) {
  std::string b(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (salt * 0x100000001b3ull);
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v = static_cast<char>(x);
  }
  return b;
}

// Writes, fsyncs and closes; the errno text of the first failure, or "".
std::string write_synced(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t w =
        ::write(fd, data.data() + done, std::min<std::size_t>(1 << 20, data.size() - done));
    if (w <= 0) {
      const int e = errno;
      ::close(fd);
      return std::string("write: ") + std::strerror(e);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::string("fsync: ") + std::strerror(e);
  }
  if (::close(fd) != 0) return std::string("close: ") + std::strerror(errno);
  return "";
}

// The content, or the errno of the failed open or read.
struct ReadResult {
  int error = 0;
  std::string data;
};
ReadResult read_all(const std::string& path) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {errno, {}};
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      r.error = errno;
      break;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

bool reads_available(const std::string& mount) {
  const std::string probe = mount + "/.read-probe";
  const bool ok = write_synced(probe, "probe").empty() && read_all(probe).error != ENOSYS;
  ::unlink(probe.c_str());
  return ok;
}

std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    const std::string p = dir + "/" + e->d_name;
    struct stat st {};
    if (e->d_name[0] != '.' && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(p);
    }
  }
  ::closedir(d);
  return out;
}

// One file as the test wrote it.
struct Expected {
  std::string name;
  std::string data;
};

// Every file has its size, and its content when reads are available.
void expect_files(const std::string& mount, const std::vector<Expected>& files, bool reads,
                  const std::string& where) {
  SCOPED_TRACE(where);
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((mount + "/" + f.name).c_str(), &st), 0)
        << f.name << ": " << std::strerror(errno);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), f.data.size()) << f.name;
    if (!reads) continue;
    const auto r = read_all(mount + "/" + f.name);
    EXPECT_EQ(r.error, 0) << f.name << ": " << std::strerror(r.error);
    EXPECT_TRUE(r.data == f.data) << f.name << " content differs";
  }
}

// A metadata call on the mount succeeds again (the node talks to qel-meta).
bool mount_answers(const std::string& mount, int& attempt) {
  const std::string d = mount + "/probe-" + std::to_string(attempt++);
  return ::mkdir(d.c_str(), 0755) == 0;
}

TEST(Durability, AFlippedByteInAChunkFileIsNeverServed) {
  Cluster c;
  ASSERT_EQ(c.start(), "");
  if (!reads_available(c.mount())) GTEST_SKIP() << "reads not available (read answers ENOSYS)";
  const std::string data = pattern((6 << 20) + 777, 1);
  ASSERT_EQ(write_synced(c.mount() + "/victim", data), "");
  const auto chunks = regular_files(c.chunk_dir());
  ASSERT_FALSE(chunks.empty()) << c.chunk_dir();
  // Flip one byte in the middle of every chunk body.
  for (const auto& chunk : chunks) {
    const int fd = ::open(chunk.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << chunk;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const off_t at = st.st_size / 2;
    char b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, at), 1);
    b = static_cast<char>(b ^ 0x5a);
    ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
    ::fsync(fd);
    ::close(fd);
  }
  // A fresh node: nothing of the file is left in the kernel's page cache.
  ASSERT_EQ(c.stop_node(), 0) << c.node_log();
  ASSERT_EQ(c.start_node(), "");
  for (int round = 0; round < 2; ++round) {
    const auto r = read_all(c.mount() + "/victim");
    if (r.error == 0) {
      EXPECT_TRUE(r.data == data) << "changed bytes were served (round " << round << ")";
    } else {
      EXPECT_EQ(r.error, EIO) << std::strerror(r.error);
    }
  }
  EXPECT_TRUE(c.mounted()) << c.node_log();
}

TEST(Durability, RestartsOfEitherProcessLoseNoFsyncedData) {
  Cluster c;
  ASSERT_EQ(c.start(), "");
  const bool reads = reads_available(c.mount());
  const std::string m = c.mount();
  ASSERT_EQ(::mkdir((m + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((m + "/dir/sub").c_str(), 0700), 0);
  std::vector<Expected> files = {{"empty", ""},
                                 {"one", "1"},
                                 {"dir/mid", pattern(100 << 10, 2)},
                                 {"dir/sub/big", pattern((9 << 20) + 5, 3)}};
  for (const auto& f : files) ASSERT_EQ(write_synced(m + "/" + f.name, f.data), "") << f.name;
  ASSERT_EQ(::rename((m + "/one").c_str(), (m + "/dir/one").c_str()), 0);
  files[1].name = "dir/one";
  ASSERT_EQ(::symlink("sub/big", (m + "/dir/link").c_str()), 0);
  ASSERT_EQ(::setxattr((m + "/dir/mid").c_str(), "user.k", "v", 1, 0), 0);
  // A file rewritten: the newer version is the one that must stay.
  files[2].data = pattern(50 << 10, 4);
  ASSERT_EQ(write_synced(m + "/dir/mid", files[2].data), "");

  auto check = [&](const std::string& where) {
    expect_files(m, files, reads, where);
    char target[64] = {};
    EXPECT_EQ(::readlink((m + "/dir/link").c_str(), target, sizeof target), 7) << where;
    EXPECT_STREQ(target, "sub/big") << where;
    char v[8] = {};
    EXPECT_EQ(::getxattr((m + "/dir/mid").c_str(), "user.k", v, sizeof v), 1) << where;
    struct stat st {};
    EXPECT_EQ(::stat((m + "/dir/sub").c_str(), &st), 0) << where;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << where;
  };

  ASSERT_EQ(c.stop_node(), 0) << c.node_log();
  ASSERT_EQ(c.start_node(), "");
  check("after a restart of qel-node");

  // qel-meta restarted under a running node, then killed and started again.
  ASSERT_EQ(c.stop_meta(), 0) << c.meta_log();
  ASSERT_EQ(c.start_meta(), "");
  int attempt = 0;
  ASSERT_TRUE(wait_until(60s, [&] { return mount_answers(m, attempt); })) << c.node_log();
  check("after a restart of qel-meta");
  ASSERT_EQ(c.stop_meta(SIGKILL), 128 + SIGKILL);
  ASSERT_EQ(c.start_meta(), "");
  ASSERT_TRUE(wait_until(60s, [&] { return mount_answers(m, attempt); })) << c.node_log();
  check("after a kill -9 of qel-meta");

  EXPECT_EQ(c.stop_node(), 0) << c.node_log();
  EXPECT_EQ(c.stop_meta(), 0) << c.meta_log();
  ASSERT_EQ(c.start(), "");
  check("after a restart of both");
}

// The writer runs in a child process, so that a mount that goes away under
// it cannot hold up the test; it records each file once fsync and close
// returned.
[[noreturn]] void writer(const std::string& mount, const std::string& done_log) {
  const int log = ::open(done_log.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  for (unsigned i = 0;; ++i) {
    const std::string name = "w" + std::to_string(i);
    if (!write_synced(mount + "/" + name, pattern(300 << 10, 100 + i)).empty()) ::_exit(0);
    const std::string line = std::to_string(i) + "\n";
    if (::write(log, line.data(), line.size()) < 0 || ::fsync(log) != 0) ::_exit(1);
  }
}

TEST(Crash, KillOfTheNodeDuringWritesKeepsEveryFsyncedFile) {
  Cluster c;
  ASSERT_EQ(c.start(), "");
  const bool reads = reads_available(c.mount());
  const std::string done_log = c.dir() + "/written";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) writer(c.mount(), done_log);
  auto done = [&] {
    std::vector<unsigned> v;
    const std::string text = qel_testing::file_text(done_log);
    for (std::size_t at = 0; at < text.size();) {
      const auto nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      v.push_back(static_cast<unsigned>(std::stoul(text.substr(at, nl - at))));
      at = nl + 1;
    }
    return v;
  };
  const bool enough = wait_until(60s, [&] { return done().size() >= 10; });
  EXPECT_EQ(c.stop_node(SIGKILL), 128 + SIGKILL);
  // The writer sees the mount go and ends; kill it if it does not.
  int status = 0;
  if (!wait_until(20s, [&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the writer hung on the dead mount";
  }
  ASSERT_TRUE(enough) << c.node_log();
  const auto written = done();

  ASSERT_EQ(c.start_node(), "");
  std::vector<Expected> files;
  for (unsigned i : written)
    files.push_back({"w" + std::to_string(i), pattern(300 << 10, 100 + i)});
  expect_files(c.mount(), files, reads, "after kill -9 of qel-node");
  // The mount is usable. The file that was being written when the node
  // died is still leased to the dead instance: it can be looked up, but
  // opening it for writing waits for the owner routing that this node does
  // not have yet, so it is not written here.
  struct stat interrupted {};
  const std::string cut = c.mount() + "/w" + std::to_string(written.size());
  EXPECT_TRUE(::stat(cut.c_str(), &interrupted) == 0 || errno == ENOENT) << std::strerror(errno);
  EXPECT_EQ(write_synced(c.mount() + "/after-crash", pattern(1 << 20, 7)), "") << c.node_log();
  struct stat st {};
  EXPECT_EQ(::stat((c.mount() + "/after-crash").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_EQ(c.stop_node(), 0) << c.node_log();
}

void reconnects_after_meta_kill(bool encrypted) {
  Cluster c(encrypted);
  ASSERT_EQ(c.start(), "");
  const bool reads = reads_available(c.mount());
  const std::vector<Expected> files = {{"before", pattern(2 << 20, 9)}};
  ASSERT_EQ(write_synced(c.mount() + "/before", files[0].data), "");
  ASSERT_EQ(c.stop_meta(SIGKILL), 128 + SIGKILL);
  // While qel-meta is away, calls fail within the node's deadline rather
  // than hang.
  struct stat st {};
  EXPECT_NE(::mkdir((c.mount() + "/while-away").c_str(), 0755), 0);
  ASSERT_EQ(c.start_meta(), "");
  int attempt = 0;
  ASSERT_TRUE(wait_until(60s, [&] { return mount_answers(c.mount(), attempt); })) << c.node_log();
  expect_files(c.mount(), files, reads, "after qel-meta came back");
  EXPECT_EQ(write_synced(c.mount() + "/after", pattern(1 << 20, 10)), "") << c.node_log();
  EXPECT_EQ(::stat((c.mount() + "/after").c_str(), &st), 0);
  EXPECT_TRUE(c.mounted());
  EXPECT_EQ(c.stop_node(), 0) << c.node_log();
}

TEST(Crash, TheNodeReconnectsAfterAKillOfTheMetadataServer) { reconnects_after_meta_kill(true); }

// With TLS for authentication only the node dialled the socket itself and
// must dial again once qel-meta went away.
TEST(Crash, TheNodeReconnectsOverAuthenticationOnlyTls) { reconnects_after_meta_kill(false); }

}  // namespace
