// The FUSE front end on a real mount over the memory backend.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "src/node/fuse/front_write.h"
#include "tests/fuse/fixture.h"

namespace qel::node::fuse::testing {
namespace {

using qel_error::Error;
namespace code = qel_error::code;

// Returns 0 or an errno value. A failing close counts as well, since a queued write may report its
// error only there. The default flags do not truncate, so rewriting a file with a shorter text
// would keep its old tail.
int write_file(const std::string& p, const std::string& data, int flags = O_WRONLY | O_CREAT) {
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = n == static_cast<ssize_t>(data.size()) ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Each entry: the backend operation that fails, its error, the system call
// that reaches it, and the errno the caller must see.
struct ErrnoCase {
  const char* op;
  Error error;
  std::function<int(MountFixture&)> call;  // errno of the call, 0 on success
  int expected;
};

int errno_of(int rc) { return rc < 0 ? errno : 0; }

// Runs each case twice on one mount: with the backend operation failing, where the mapped errno is
// expected, and again with the failure cleared, where the same call must succeed. The second run
// shows that the errno came from the injected failure and that the mount does not hold on to it.
TEST(FuseMount, EveryCallbackAnswersAndMapsBackendErrors) {
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  ASSERT_EQ(write_file(m.path("f"), "hello"), 0);
  ASSERT_EQ(::mkdir(m.path("d").c_str(), 0755), 0);

  std::vector<ErrnoCase> cases = {
      {"lookup", Error::coded(code::NODE_VFS_NOT_FOUND, "x"),
       [](MountFixture& f) {
         struct stat st;
         return errno_of(::stat(f.path("f").c_str(), &st));
       },
       ENOENT},
      {"getattr", Error::coded(code::NODE_VFS_UNAVAILABLE, "x"),
       [](MountFixture& f) {
         struct stat st;
         return errno_of(::stat(f.path("f").c_str(), &st));
       },
       EHOSTUNREACH},
      {"statfs", Error::coded(code::CLIENT_DEADLINE_EXCEEDED, "x"),
       [](MountFixture& f) {
         struct statvfs v;
         return errno_of(::statvfs(f.dir().c_str(), &v));
       },
       ETIMEDOUT},
      {"open", Error::coded(code::CLIENT_PERMISSION_DENIED, "x"),
       [](MountFixture& f) {
         int fd = ::open(f.path("f").c_str(), O_RDONLY);
         if (fd >= 0) ::close(fd);
         return fd < 0 ? errno : 0;
       },
       EACCES},
      {"mkdir", Error::from_errno(ENAMETOOLONG),
       [](MountFixture& f) { return errno_of(::mkdir(f.path("d2").c_str(), 0755)); }, ENAMETOOLONG},
      {"unlink", Error::coded(code::NODE_VFS_UNIMPLEMENTED, "x"),
       [](MountFixture& f) { return errno_of(::unlink(f.path("f").c_str())); }, ENOSYS},
      {"create", Error::coded(code::IO_ALREADY_EXISTS, "x"),
       [](MountFixture& f) {
         // The name must be absent, or the kernel would open the existing file instead of creating
         // one. The refused first run leaves it absent for the second.
         int fd = ::open(f.path("new").c_str(), O_WRONLY | O_CREAT, 0644);
         if (fd >= 0) ::close(fd);
         return fd < 0 ? errno : 0;
       },
       EEXIST},
      {"setattr", Error::coded(code::NODE_VFS_RANGE, "x"),
       [](MountFixture& f) { return errno_of(::truncate(f.path("f").c_str(), 1)); }, ERANGE},
      {"readdir", Error::coded(code::RUNTIME_INTERNAL, "x"),
       [](MountFixture& f) {
         DIR* d = ::opendir(f.path("d").c_str());
         if (!d) return errno;
         // readdir returns null both at the end and on an error; only an errno cleared beforehand
         // tells the two apart.
         errno = 0;
         auto* e = ::readdir(d);
         int err = e ? 0 : errno;
         ::closedir(d);
         return err;
       },
       EIO},
      {"read", Error::coded(code::IO_CAPACITY, "x"),
       [](MountFixture& f) {
         // O_DIRECT keeps the page cache from answering with the bytes just written.
         int fd = ::open(f.path("f").c_str(), O_RDONLY | O_DIRECT);
         if (fd < 0) return errno;
         char buf[4096];
         int err = errno_of(static_cast<int>(::pread(fd, buf, sizeof buf, 0)));
         ::close(fd);
         return err;
       },
       ENOSPC},
      {"fsync", Error(code::META_DFS_CONFLICT, qel_error::ErrorKind::Aborted, "x"),
       [](MountFixture& f) {
         int fd = ::open(f.path("f").c_str(), O_RDWR);
         if (fd < 0) return errno;
         int err = errno_of(::fsync(fd));
         ::close(fd);
         return err;
       },
       EAGAIN},
      {"mknod", Error::coded(code::IO_PERMISSION_DENIED, "x"),
       [](MountFixture& f) { return errno_of(::mkfifo(f.path("fifo").c_str(), 0644)); }, EACCES},
  };
  for (auto& c : cases) {
    m.backend->fail(c.op, c.error, 0);
    EXPECT_EQ(c.call(m), c.expected) << c.op;
    m.backend->clear_failures();
    EXPECT_EQ(c.call(m), 0) << c.op << " after the failure was cleared";
    // Restores f for the next case: unlink has removed it and truncate has cut it to one byte.
    ASSERT_EQ(write_file(m.path("f"), "hello"), 0);
  }
  // A refused rename flag reaches the kernel as EINVAL, not ENOSYS.
  ASSERT_EQ(write_file(m.path("g"), "g"), 0);
  // An exchange needs both names to exist, otherwise the kernel answers ENOENT by itself and the
  // mount does not see the flag.
  EXPECT_EQ(
      ::renameat2(AT_FDCWD, m.path("f").c_str(), AT_FDCWD, m.path("g").c_str(), RENAME_EXCHANGE),
      -1);
  EXPECT_EQ(errno, EINVAL);
}

// Each step builds on the one before, hence the ASSERTs: a is renamed to b, c becomes a second
// link to b, l a symbolic link to it, p a FIFO and r an empty regular file. File contents are read
// from the backend itself, so a change that existed only in the kernel's caches would not pass.
TEST(FuseMount, NamespaceDataAndAttributeCallbacksRoundTrip) {
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  ASSERT_EQ(::mkdir(m.path("dir").c_str(), 0750), 0);
  ASSERT_EQ(write_file(m.path("dir/a"), "abcdef"), 0);
  ASSERT_EQ(::rename(m.path("dir/a").c_str(), m.path("dir/b").c_str()), 0);
  ASSERT_EQ(::link(m.path("dir/b").c_str(), m.path("dir/c").c_str()), 0);
  ASSERT_EQ(::symlink("b", m.path("dir/l").c_str()), 0);
  char target[16] = {};
  // readlink returns the length, here 1 for "b", and adds no terminating null.
  ASSERT_EQ(::readlink(m.path("dir/l").c_str(), target, sizeof target), 1);
  EXPECT_EQ(target[0], 'b');
  ASSERT_EQ(::mkfifo(m.path("dir/p").c_str(), 0600), 0);
  ASSERT_EQ(::mknod(m.path("dir/r").c_str(), S_IFREG | 0600, 0), 0);
  // mknod does not make directories, so q must not turn up in the listing below.
  EXPECT_EQ(::mknod(m.path("dir/q").c_str(), S_IFDIR | 0600, 0), -1);

  struct stat st {};
  ASSERT_EQ(::stat(m.path("dir/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::lstat(m.path("dir/p").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(::chmod(m.path("dir/b").c_str(), 0600), 0);
  ASSERT_EQ(::truncate(m.path("dir/b").c_str(), 3), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, m.path("dir/b").c_str(), nullptr, 0), 0);
  ASSERT_EQ(::stat(m.path("dir/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(m.backend->file_data("dir/b"), "abc");

  // Extended attributes and the size protocol.
  ASSERT_EQ(::setxattr(m.path("dir/b").c_str(), "user.k", "0123456789", 10, 0), 0);
  // A size of 0 asks only for the length, 10 here; the 5 byte buffer that follows is too short and
  // must give ERANGE rather than a cut value.
  EXPECT_EQ(::getxattr(m.path("dir/b").c_str(), "user.k", nullptr, 0), 10);
  char small[5];
  EXPECT_EQ(::getxattr(m.path("dir/b").c_str(), "user.k", small, sizeof small), -1);
  EXPECT_EQ(errno, ERANGE);
  char value[16] = {};
  EXPECT_EQ(::getxattr(m.path("dir/b").c_str(), "user.k", value, sizeof value), 10);
  // Names are listed with their terminating null: six characters of user.k plus one make 7.
  EXPECT_EQ(::listxattr(m.path("dir/b").c_str(), nullptr, 0), 7);
  EXPECT_EQ(::setxattr(m.path("dir/b").c_str(), "user.k", "x", 1, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::removexattr(m.path("dir/b").c_str(), "user.k"), 0);
  EXPECT_EQ(::getxattr(m.path("dir/b").c_str(), "user.k", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);

  // Directory listing: ".", ".." and the backend's entries.
  DIR* d = ::opendir(m.path("dir").c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  while (auto* e = ::readdir(d)) names.insert(e->d_name);
  ASSERT_EQ(::fsync(::dirfd(d)), 0);
  ::closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "b", "c", "l", "p", "r"}));

  // copy_file_range, statfs, access, unsupported ioctl, local locks.
  int in = ::open(m.path("dir/c").c_str(), O_RDONLY);
  int out = ::open(m.path("dir/r").c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Explicit offsets leave the file positions of both descriptors alone. c shares its data with b,
  // so the three bytes copied are "abc".
  loff_t off_in = 0, off_out = 0;
  EXPECT_EQ(::copy_file_range(in, &off_in, out, &off_out, 3, 0), 3);
  EXPECT_EQ(::ioctl(in, _IO('x', 1)), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(::flock(in, LOCK_EX), 0);  // kept by the kernel: no lock capability asked
  ::close(in);
  ::close(out);
  EXPECT_EQ(m.backend->file_data("dir/r"), "abc");
  struct statvfs v {};
  ASSERT_EQ(::statvfs(m.dir().c_str(), &v), 0);
  EXPECT_EQ(v.f_blocks, 1000u);
  EXPECT_EQ(::access(m.path("dir/b").c_str(), R_OK), 0);

  for (const char* n : {"b", "c", "l", "p", "r"}) {
    EXPECT_EQ(::unlink(m.path(std::string("dir/") + n).c_str()), 0) << n;
  }
  EXPECT_EQ(::rmdir(m.path("dir").c_str()), 0);
}

// Eight threads look up different missing names in the mount root while backend lookups are slowed
// down. If lookups in one directory were serialised, no two would overlap. At least 2 are required
// rather than 8, because thread scheduling does not guarantee that all overlap.
TEST(FuseMount, ParallelLookupsOfOneDirectoryReachTheBackendTogether) {
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(write_file(m.path("f" + std::to_string(i)), "x"), 0);
  m.backend->max_concurrent_lookups = 0;
  m.backend->lookup_delay_ms = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The g names were not created, so the backend has to be asked for them.
    threads.emplace_back([&, i] {
      struct stat st;
      (void)::stat(m.path("g" + std::to_string(i)).c_str(), &st);
    });
  }
  for (auto& t : threads) t.join();
  m.backend->lookup_delay_ms = 0;
  EXPECT_TRUE(m.mounted->stats().parallel_dirops);
  EXPECT_GE(m.backend->max_concurrent_lookups.load(), 2);
}

TEST(FuseMount, SharedMmapOfDirectIoFileAndClonedDescriptorsCarryReplies) {
  MountSetup s = dfs_setup();
  s.features.page_cache_mode = false;  // every open is direct I/O
  s.features.write_queue_bytes.reset();
  MountFixture m(s);
  ASSERT_TRUE(m.mounted) << m.error;
  std::string data(8192, 'q');
  ASSERT_EQ(write_file(m.path("m"), data), 0);
  int fd = ::open(m.path("m").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The kernel refuses a shared mapping of a direct I/O file unless the mount was granted
  // DIRECT_IO_ALLOW_MMAP, so a failure here is only logged and then judged against the mount's own
  // statistics.
  void* p = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  GTEST_LOG_(INFO) << "shared mmap: " << (p == MAP_FAILED ? std::strerror(errno) : "ok");
  if (m.mounted->stats().direct_io_allow_mmap) {
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(p, data.data(), 8192), 0);
    ::munmap(p, 8192);
  } else {
    GTEST_LOG_(INFO) << "kernel does not offer DIRECT_IO_ALLOW_MMAP";
  }
  ::close(fd);

  std::vector<std::thread> threads;
  // Four callers with 50 calls each keep several requests open at once, which gives the cloned
  // descriptors replies to carry.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        struct stat st;
        (void)::stat(m.path("m").c_str(), &st);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(m.mounted->stats().replies_on_clones, 0u);
}

// Follows one failed write through its life: acknowledged from the queue, reported by fsync,
// refusing the next write, then retried and stored. The second half reopens the file and shows
// that close reports such a failure when no fsync came before it.
TEST(FuseMount, QueuedWriteFailureIsReportedAtFsyncFlushAndClose) {
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  int fd = ::open(m.path("w").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Both are set before the write: the hold keeps it in the queue, so writes_seen must still be 0,
  // and the failure is ready when the hold ends.
  m.backend->hold_writes(true);
  m.backend->fail("write", Error::coded(code::IO_CAPACITY, "full"), 0);
  // Acknowledged before the backend has seen it.
  ASSERT_EQ(::write(fd, "abcd", 4), 4);
  EXPECT_EQ(m.backend->writes_seen.load(), 0u);
  m.backend->hold_writes(false);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  // The failure stays with the file: its next write is refused at once.
  EXPECT_EQ(::write(fd, "efgh", 4), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Recovery retries the kept write first; with the fault gone it lands.
  m.backend->clear_failures();
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(m.backend->file_data("w"), "abcd");
  EXPECT_EQ(::close(fd), 0);

  // A failure met only after the last write is reported by close.
  fd = ::open(m.path("w").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  m.backend->hold_writes(true);
  m.backend->fail("write", Error::coded(code::IO_CAPACITY, "full"), 0);
  ASSERT_EQ(::pwrite(fd, "zz", 2, 0), 2);
  // Lifted before close, which has to wait for the queued write to learn its result.
  m.backend->hold_writes(false);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, ENOSPC);
  m.backend->clear_failures();
  // The kernel releases the file after close has returned; the release
  // drops the failure it kept. Unmounting before it arrives would end the
  // mount with the failure still kept, which the mount then reports.
  EXPECT_TRUE(m.backend->wait_releases(2, std::chrono::seconds(10)));
  auto stats = m.mounted->stats();
  EXPECT_GE(stats.admissions[static_cast<int>(front_write::Outcome::RejectedFileError)], 1u);
}

// Fills the queue to its 8 MiB, lets a ninth MiB wait for room and shows that a tenth is refused
// at once, since 8 admitted, 1 waiting and 1 new would make 10 MiB against a total of 9.
TEST(FuseMount, AdmissionWaitsForRoomAndRefusesPastTheTotalLimit) {
  MountFixture m(dfs_setup());  // 8 MiB admitted, 9 MiB in all
  ASSERT_TRUE(m.mounted) << m.error;
  int a = ::open(m.path("a").c_str(), O_WRONLY | O_CREAT, 0644);
  int b = ::open(m.path("b").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::string mib(1048576, 'm');
  m.backend->hold_writes(true);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(::pwrite(a, mib.data(), mib.size(), static_cast<off_t>(i) * mib.size()),
              static_cast<ssize_t>(mib.size()));
  }
  // Needs its own thread, because this pwrite blocks until the queue has room.
  auto waiting = std::async(std::launch::async, [&] {
    return ::pwrite(a, mib.data(), mib.size(), 8 * static_cast<off_t>(mib.size()));
  });
  while (m.mounted->stats().admissions[static_cast<int>(front_write::Outcome::Admitted)] < 8) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Besides showing that the ninth write blocks, the 200 ms give it time to be registered as
  // waiting. If b wrote first, 8 + 1 would still fit into 9 MiB and b would wait instead of being
  // refused.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(::pwrite(b, mib.data(), mib.size(), 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  m.backend->hold_writes(false);
  EXPECT_EQ(waiting.get(), static_cast<ssize_t>(mib.size()));
  EXPECT_EQ(::fsync(a), 0);
  auto stats = m.mounted->stats();
  EXPECT_EQ(stats.admissions[static_cast<int>(front_write::Outcome::Waited)], 1u);
  EXPECT_EQ(stats.admissions[static_cast<int>(front_write::Outcome::RejectedTotalBytes)], 1u);
  // The eight admitted writes and the one that waited; the refused MiB was meant for b.
  EXPECT_EQ(m.backend->file_data("a").size(), 9 * mib.size());
  ::close(a);
  ::close(b);
}

// Reads eight blocks of 64 KiB in parallel with the first one made slow, and checks that each
// caller gets its own block although the replies come in another order. The end repeats one read
// with the asynchronous start declined.
TEST(FuseMount, AsynchronousReadsCompleteOutOfOrderWithTheirOwnData) {
  MountSetup s = dfs_setup();
  s.backend.async_reads = true;
  s.features.read_pipeline = mount::ReadPipelineLimits{};
  s.runtime = true;
  MountFixture m(s);
  ASSERT_TRUE(m.mounted) << m.error;
  std::string data(8 * 65536, '\0');
  // Each block gets its own letter, so a swapped reply is visible: byte 200000 lies in block 3 and
  // is 'd'.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i / 65536 + 'a');
  ASSERT_EQ(write_file(m.path("r"), data), 0);
  m.backend->set_read_delay([](std::uint64_t off) { return off == 0 ? 500 : 10; });
  int fd = ::open(m.path("r").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  std::vector<std::thread> threads;
  // Sized in advance, and each thread writes its own element, so no lock is needed.
  std::vector<std::string> got(8);
  auto read_block = [&](int i) {
    std::string buf(65536, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(i) * 65536);
    if (n >= 0) buf.resize(static_cast<std::size_t>(n));
    got[i] = buf;
  };
  // The slow read of block 0 is started first; the others overtake it.
  auto before = m.backend->async_reads_started.load();
  threads.emplace_back(read_block, 0);
  // Waits until the backend has started block 0, but only for about a second, so a missing start
  // ends in a failed check and not in a hang.
  for (int i = 0; i < 1000 && m.backend->async_reads_started.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 1; i < 8; ++i) threads.emplace_back(read_block, i);
  for (auto& t : threads) t.join();
  ::close(fd);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], data.substr(i * 65536, 65536)) << i;
  EXPECT_GE(m.backend->async_reads_started.load(), before + 8);
  EXPECT_GT(m.backend->out_of_order_completions.load(), 0u);
  // A read the backend does not start asynchronously is read synchronously.
  m.backend->set_read_delay(nullptr);
  m.backend->fail("read_async_not_started", Error::coded(code::IO_OTHER, "x"));
  fd = ::open(m.path("r").c_str(), O_RDONLY | O_DIRECT);
  // Taken after the parallel reads are done; an unchanged count afterwards proves that the data
  // came by the synchronous path.
  const auto started = m.backend->async_reads_started.load();
  std::string buf(65536, '\0');
  EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 3 * 65536), 65536);
  EXPECT_EQ(buf, data.substr(3 * 65536, 65536));
  EXPECT_EQ(m.backend->async_reads_started.load(), started);
  ::close(fd);
}

// The held write keeps fsync waiting until its limit of 1000 ms runs out. The timeout must not
// stick to the file: once the hold is lifted, the same descriptor syncs without error.
TEST(FuseMount, FsyncPastItsDeadlineIsTimedOut) {
  MountSetup s = dfs_setup();
  s.backend.fsync_timeout = std::chrono::milliseconds(1000);
  s.runtime = true;
  MountFixture m(s);
  ASSERT_TRUE(m.mounted) << m.error;
  int fd = ::open(m.path("t").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  m.backend->hold_writes(true);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  m.backend->hold_writes(false);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  // The backend fsync ran only for the second call.
  EXPECT_EQ(m.backend->fsync_calls.load(), 1u);
}

// Detaches the mount while four threads keep it busy with slowed operations, then checks that the
// session ends without an error and that the written data reached the backend.
TEST(FuseMount, UnmountWithRequestsInFlightEndsCleanly) {
  auto m = std::make_unique<MountFixture>(dfs_setup());
  ASSERT_TRUE(m->mounted) << m->error;
  int fd = ::open(m->path("u").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "queued", 6), 6);
  m->backend->slow_op_ms = 50;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        struct stat st;
        // After the detach the path leads into the empty directory beneath the mount, so ENOENT is
        // expected and the loop goes on; another error ends it.
        if (::stat(m->path("u").c_str(), &st) != 0 && errno != ENOENT) break;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Keeps the backend alive after the fixture is gone.
  auto backend = m->backend;
  ::close(fd);
  // Detached while callbacks run: the session ends once they are answered.
  ASSERT_EQ(::umount2(m->dir().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  // The fixture's destructor joins once more, so a second join has to succeed as well.
  auto joined = m->mounted->join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(joined.has_value()) << joined.error().display();
  m.reset();
  EXPECT_EQ(backend->file_data("u"), "queued");
  EXPECT_GE(backend->lock_sessions_released.load(), 1u);
}

// A second mount on a directory that is already a mount point must fail with a conflict that names
// the directory, not stack on top of the first.
TEST(FuseMount, AnExistingMountPointIsRefused) {
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  auto again = mount::mount_with_policy(std::make_shared<MemoryBackend>(), m.dir(),
                                        std::make_shared<policy::DfsFusePolicy>(), {}, {}, nullptr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), qel_error::code::NODE_MOUNT_CONFLICT);
  EXPECT_EQ(again.error().message(), "mount point '" + m.dir() + "' is already mounted");
}

}  // namespace
}  // namespace qel::node::fuse::testing
