// qel-node processes with DFS mounts over a real qel-meta: namespace
// operations through the kernel, errno of refused ones, listings longer than
// one directory page, and two mounts seeing each other's changes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/dfs_backend/node_mount.h"

namespace {

using namespace std::chrono_literals;
using qel::dfs_testing::DfsCluster;

// All tests share one two-node cluster, so anything a test leaves in the tree stays visible to
// later ones. Each test therefore works under a top-level directory of its own; a new test that
// reuses a name such as "many", which is not removed, would fail at its mkdir.
class DfsMount : public ::testing::Test {
 protected:
  // The cluster pointer is set before the watchdog thread starts, because that thread reads it
  // without further synchronisation.
  static void SetUpTestSuite() {
    cluster_ = new DfsCluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 2);
    // A stuck system call must not hang the run: kill the nodes (their
    // mounts then answer ENOTCONN) and detach the mounts.
    watchdog_ = new std::thread([] {
      std::unique_lock lock(mu_);
      // The wait releases mu_ while it sleeps and returns false only if done_ is still unset after
      // 100 seconds. That limit covers all the tests of the suite together, plus the stop, not
      // each test.
      if (!cv_.wait_for(lock, 100s, [] { return done_; })) cluster_->abort();
    });
  }
  static void TearDownTestSuite() {
    // Stopping comes before done_ is set, so a stop that hangs is still cut short by the watchdog.
    EXPECT_TRUE(cluster_->stop()) << cluster_->node_log(0) << cluster_->node_log(1);
    {
      // Setting the flag under the mutex keeps the watchdog from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The join must precede both deletes: destroying a joinable thread terminates the process, and
    // the watchdog may still be using the cluster in abort().
    watchdog_->join();
    delete watchdog_;
    delete cluster_;
  }
  // A cluster that failed to start is reported here for each test, and the fatal assertion keeps
  // the test body from running.
  void SetUp() override { ASSERT_TRUE(cluster_->error().empty()) << cluster_->error(); }

  static std::string at(int node, const std::string& rel) {
    return cluster_->mount(node) + "/" + rel;
  }
  static int err_of(int rc) { return rc == 0 ? 0 : errno; }
  // O_EXCL makes an existing name a failure with EEXIST instead of a silent open. On failure errno
  // is left for the caller to print or compare.
  static bool make_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
    if (fd < 0) return false;
    return ::close(fd) == 0;
  }
  // Polls until `ok` holds; the kernel caches entries and attributes for a
  // short while, so another mount's change shows within that time-out.
  static bool eventually(const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  static inline DfsCluster* cluster_ = nullptr;
  static inline std::thread* watchdog_ = nullptr;
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  // Guarded by mu_.
  static inline bool done_ = false;
};

TEST_F(DfsMount, NamespaceOperationsThroughTheKernel) {
  const std::string d = at(0, "ns");
  ASSERT_EQ(::mkdir(d.c_str(), 0750), 0) << strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // 0750 is untouched by umask 022

  ASSERT_TRUE(make_file(d + "/f")) << strerror(errno);
  ASSERT_EQ(::stat((d + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_nlink, 1u);
  const ino_t ino = st.st_ino;

  ASSERT_EQ(::rename((d + "/f").c_str(), (d + "/g").c_str()), 0) << strerror(errno);
  EXPECT_EQ(err_of(::stat((d + "/f").c_str(), &st)), ENOENT);
  ASSERT_EQ(::stat((d + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);  // the inode keeps its number

  ASSERT_EQ(::link((d + "/g").c_str(), (d + "/h").c_str()), 0) << strerror(errno);
  ASSERT_EQ(::stat((d + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  ASSERT_EQ(::symlink("../target", (d + "/s").c_str()), 0) << strerror(errno);
  // readlink adds no terminator; the zeroed buffer supplies it for the string comparison. The
  // target is 9 characters long.
  char buf[64] = {};
  ASSERT_EQ(::readlink((d + "/s").c_str(), buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "../target");
  // lstat looks at the link itself, where stat would follow it to a target that was never created.
  ASSERT_EQ(::lstat((d + "/s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ASSERT_EQ(::chmod((d + "/g").c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(::stat((d + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first entry is the access time, the second the modification time, here 2000.5 seconds,
  // which also shows that the fraction of a second is kept.
  const struct timespec times[2] = {{1000, 0}, {2000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/g").c_str(), times, 0), 0) << strerror(errno);
  ASSERT_EQ(::stat((d + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);

  // Extended attributes.
  const std::string g = d + "/g";
  ASSERT_EQ(::setxattr(g.c_str(), "user.k", "val", 3, 0), 0) << strerror(errno);
  // One name is a prefix of the other, so lookup and removal have to match whole names.
  ASSERT_EQ(::setxattr(g.c_str(), "user.kk", "v2", 2, 0), 0);
  char value[16] = {};
  ASSERT_EQ(::getxattr(g.c_str(), "user.k", value, sizeof value), 3);
  EXPECT_EQ(std::string(value, 3), "val");
  char names[64] = {};
  const ssize_t n = ::listxattr(g.c_str(), names, sizeof names);
  // Each name is returned with its terminator: 7 bytes for "user.k" and 8 for "user.kk".
  ASSERT_EQ(n, 15);
  EXPECT_EQ(std::string(names, 15), std::string("user.k\0user.kk\0", 15));
  ASSERT_EQ(::removexattr(g.c_str(), "user.k"), 0);
  EXPECT_EQ(::getxattr(g.c_str(), "user.k", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(::unlink((d + "/h").c_str()), 0);
  ASSERT_EQ(::stat((d + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::unlink((d + "/g").c_str()), 0);
  ASSERT_EQ(::unlink((d + "/s").c_str()), 0);
  ASSERT_EQ(::rmdir(d.c_str()), 0) << strerror(errno);
  EXPECT_EQ(err_of(::stat(d.c_str(), &st)), ENOENT);
}

// statfs of the mount describes the node's chunk storage.
TEST_F(DfsMount, StatfsReportsTheNodesChunkStorage) {
  struct statvfs mounted {};
  struct statvfs data {};
  ASSERT_EQ(::statvfs(cluster_->mount(0).c_str(), &mounted), 0) << strerror(errno);
  ASSERT_EQ(::statvfs(cluster_->dir().c_str(), &data), 0) << strerror(errno);
  // Only totals and fixed limits are compared; free counts could change between the two calls.
  EXPECT_EQ(mounted.f_blocks, data.f_blocks);
  EXPECT_EQ(mounted.f_files, data.f_files);
  EXPECT_EQ(mounted.f_bsize, data.f_bsize);
  EXPECT_EQ(mounted.f_namemax, data.f_namemax);
}

TEST_F(DfsMount, RefusedOperationsGiveTheirErrno) {
  const std::string d = at(0, "errs");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_TRUE(make_file(d + "/a"));
  ASSERT_TRUE(make_file(d + "/b"));
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(make_file(d + "/sub/x"));
  char value[8];
  const std::string a = d + "/a";
  struct Case {
    const char* what;
    std::function<int()> run;
    int err;
  };
  // The cases run in order on the same files. Each must be refused without changing the tree,
  // since later ones still need "a" and "b" in place.
  const std::vector<Case> cases = {
      {"mkdir existing", [&] { return ::mkdir(a.c_str(), 0755); }, EEXIST},
      {"create exclusive existing", [&] { return make_file(a) ? 0 : -1; }, EEXIST},
      {"rmdir non-empty", [&] { return ::rmdir((d + "/sub").c_str()); }, ENOTEMPTY},
      {"unlink missing", [&] { return ::unlink((d + "/none").c_str()); }, ENOENT},
      {"rmdir of a file", [&] { return ::rmdir(a.c_str()); }, ENOTDIR},
      {"rename noreplace onto a name",
       [&] {
         return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, (d + "/b").c_str(), RENAME_NOREPLACE);
       },
       EEXIST},
      {"rename exchange",
       [&] {
         // Both names exist, so the refusal comes from the flag and not from a missing file.
         return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, (d + "/b").c_str(), RENAME_EXCHANGE);
       },
       EINVAL},
      {"missing xattr", [&] { return ::getxattr(a.c_str(), "user.none", value, 8) < 0 ? -1 : 0; },
       ENODATA},
      {"xattr create-only on an existing name",
       [&] {
         (void)::setxattr(a.c_str(), "user.once", "1", 1, 0);
         // The call before this one creates the attribute; without it the create-only flag would
         // have nothing to collide with.
         return ::setxattr(a.c_str(), "user.once", "2", 1, XATTR_CREATE);
       },
       EEXIST},
      {"capability is answered locally",
       [&] { return ::getxattr(a.c_str(), "security.capability", value, 8) < 0 ? -1 : 0; },
       EOPNOTSUPP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing errno keeps a value left by an earlier case from passing as this one's.
    errno = 0;
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(errno, c.err) << strerror(errno);
  }
}

TEST_F(DfsMount, ListingsLongerThanOnePage) {
  const std::string d = at(0, "many");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  constexpr int kEntries = 1300;  // more than one page of 1024
  std::set<std::string> want;
  for (int i = 0; i < kEntries; ++i) {
    char name[16];
    // Zero padding makes name order equal creation order: e00999 sorts before e01000, whereas e999
    // would sort after e1000.
    std::snprintf(name, sizeof name, "e%05d", i);
    want.insert(name);
    ASSERT_TRUE(make_file(d + "/" + name)) << name << ": " << strerror(errno);
  }
  DIR* dir = ::opendir(d.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> got;
  // readdir returns null both at the end and on an error, so a listing that breaks off shows up as
  // a short count below.
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_EQ(e->d_type, DT_REG) << name;
    got.push_back(name);
  }
  ::closedir(dir);
  // The count is taken from the vector because a set would hide an entry returned twice, for
  // example at a page boundary.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(DfsMount, TwoMountsSeeEachOthersChanges) {
  const std::string d0 = at(0, "shared");
  const std::string d1 = at(1, "shared");
  ASSERT_EQ(::mkdir(d0.c_str(), 0755), 0);
  ASSERT_TRUE(make_file(d0 + "/one"));
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return ::stat((d1 + "/one").c_str(), &st) == 0; }));
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // The second mount renames and adds; the first sees both.
  ASSERT_EQ(::rename((d1 + "/one").c_str(), (d1 + "/two").c_str()), 0) << strerror(errno);
  ASSERT_EQ(::mkdir((d1 + "/sub").c_str(), 0700), 0);
  // Both names are checked, as the first mount may still have the old one cached when the new one
  // already resolves.
  ASSERT_TRUE(eventually([&] {
    return ::stat((d0 + "/two").c_str(), &st) == 0 && ::stat((d0 + "/one").c_str(), &st) != 0;
  }));
  ASSERT_TRUE(eventually([&] { return ::stat((d0 + "/sub").c_str(), &st) == 0; }));
  // st holds the result of the last, successful poll.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A change of attributes shows after the attribute time-out.
  ASSERT_EQ(::chmod((d0 + "/two").c_str(), 0604), 0);
  // The mode is part of the condition because stat already succeeds with the old cached
  // attributes.
  ASSERT_TRUE(eventually(
      [&] { return ::stat((d1 + "/two").c_str(), &st) == 0 && (st.st_mode & 07777) == 0604; }));

  // Removal on one side is seen on the other.
  ASSERT_EQ(::unlink((d1 + "/two").c_str()), 0);
  ASSERT_EQ(::rmdir((d1 + "/sub").c_str()), 0);
  // Requiring ENOENT keeps another failure, such as ENOTCONN from a dead mount, from counting as
  // the removal.
  ASSERT_TRUE(
      eventually([&] { return ::stat((d0 + "/two").c_str(), &st) != 0 && errno == ENOENT; }));
  // Here the polled condition does the work itself: rmdir is retried until it succeeds, and
  // polling then ends, so it is not repeated on the removed directory.
  ASSERT_TRUE(eventually([&] { return ::rmdir(d0.c_str()) == 0; })) << strerror(errno);
}

}  // namespace
