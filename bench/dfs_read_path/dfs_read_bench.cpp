// Reads of committed files through a real DFS mount (qel-node over qel-meta
// on a local-file log) next to the null FUSE passthrough over tmpfs, in one
// run, with the same reader: sequential 1 MiB reads with one job (one file)
// and four jobs (a file each), and 4 KiB random reads at queue depth 1 and
// 16 (16 threads at depth 1, each on its own sixteenth of the file). The
// kernel's cached pages of each file are dropped before every test.
//
//   dfs_read_path_bench [MiB]   size of the one-job file (default 256)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/meta_process.h"
#include "tests/dfs_backend/node_mount.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1u << 20;

// Gives the command's exit code, or -1 when it was killed by a signal or system() itself failed.
int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The path is matched with a space on either side, so a longer path that merely begins with it
// does not count.
bool is_mounted(const std::string& path) {
  return qel_testing::file_text("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// Writes whole 1 MiB blocks, so a size that is not a multiple is rounded up: 2.5 MiB becomes 3
// MiB.
bool write_file(const std::string& path, std::size_t bytes, unsigned salt) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<std::uint8_t> block(kMiB);
  // The generator below would stay at zero forever if started there. The salt changes only the low
  // 32 bits, so the start value cannot become zero, and different salts give files with different
  // contents.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ salt;
  for (std::size_t done = 0; done < bytes; done += kMiB) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<std::uint8_t>(x);
    }
    // A short write counts as a failure, since the readers depend on the full size.
    if (::write(fd, block.data(), kMiB) != static_cast<ssize_t>(kMiB)) return false;
  }
  // The fsync also matters for drop_cache, because the kernel does not discard pages that are
  // still dirty. The file is closed even if the sync failed, and both results must be good.
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Offset 0 with length 0 covers the whole file. This is best effort: a file that cannot be opened
// is skipped, and the read that follows will report it.
void drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Sequential 1 MiB reads of each file by its own thread; MiB/s.
double seq_read(const std::vector<std::string>& files) {
  for (const auto& f : files) drop_cache(f);
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  // The clock starts after the caches are dropped but before the threads exist, so starting them
  // and opening the files is part of the measured time.
  const auto t0 = Clock::now();
  std::vector<std::thread> jobs;
  for (const auto& f : files) {
    jobs.emplace_back([&, f] {
      int fd = ::open(f.c_str(), O_RDONLY);
      if (fd < 0) {
        failed = true;
        return;
      }
      std::vector<std::uint8_t> buf(kMiB);
      for (off_t at = 0;; at += kMiB) {
        ssize_t n = ::pread(fd, buf.data(), kMiB, at);
        if (n < 0) failed = true;
        // A result of 0 is the end of the file. An error ends only this thread, and the flag then
        // voids the whole run.
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  }
  for (auto& j : jobs) j.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // In measure, std::max drops the -1 in favour of the other run, or of the initial 0 if both
  // failed.
  if (failed) return -1;
  // Combined rate over the time until the last thread finished: four files of 64 MiB in half a
  // second give 512 MiB/s.
  return static_cast<double>(total.load()) / kMiB / s;
}

// 4 KiB random reads by `threads` threads at depth 1, each over its own
// part of the file, every block at most once, for at most `cap`; reads/s.
double rand_read(const std::string& file, std::size_t bytes, int threads,
                 std::chrono::seconds cap) {
  drop_cache(file);
  std::atomic<std::uint64_t> reads{0};
  std::atomic<bool> failed{false};
  const std::size_t blocks = bytes / 4096;
  // 256 MiB is 65536 blocks, so 16 threads get 4096 each. Blocks left over from the division are
  // not read.
  const std::size_t per = blocks / static_cast<std::size_t>(threads);
  const auto t0 = Clock::now();
  const auto until = t0 + cap;
  std::vector<std::thread> jobs;
  for (int t = 0; t < threads; ++t) {
    jobs.emplace_back([&, t] {
      int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0) {
        failed = true;
        return;
      }
      std::vector<std::size_t> order(per);
      // Thread 2 with 4096 blocks each gets blocks 8192 to 12287. The slices do not overlap, so no
      // thread reads a page that another one has already brought into the cache.
      for (std::size_t i = 0; i < per; ++i) order[i] = static_cast<std::size_t>(t) * per + i;
      // The seed depends only on the thread number, so both mounts and both repetitions see the
      // same order.
      std::shuffle(order.begin(), order.end(), std::mt19937_64(static_cast<unsigned>(t) + 7));
      // Being thread_local, the buffer is separate for each thread even though it is static.
      alignas(4096) static thread_local std::uint8_t buf[4096];
      for (std::size_t i = 0; i < order.size(); ++i) {
        // The clock is checked on every 64th read to keep its cost out of the figures, so a thread
        // can run past the cap by up to 63 reads.
        if ((i & 63) == 0 && Clock::now() >= until) break;
        if (::pread(fd, buf, 4096, static_cast<off_t>(order[i] * 4096)) != 4096) {
          failed = true;
          break;
        }
        ++reads;
      }
      ::close(fd);
    });
  }
  for (auto& j : jobs) j.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) return -1;
  return static_cast<double>(reads.load()) / s;
}

struct Figures {
  double seq1 = 0, seq4 = 0, rand1 = 0, rand16 = 0;
};

// Writes one file of the full size and four of a quarter each, then runs every test on them. If
// writing fails, the figures stay 0 and the table still prints.
Figures measure(const std::string& dir, std::size_t mib) {
  Figures f;
  const std::size_t bytes = mib * kMiB;
  const std::string one = dir + "/seq-1j";
  std::vector<std::string> four;
  bool ok = write_file(one, bytes, 1);
  // Stops at the first failed write. The salts 10 to 13, and 1 for the single file, keep the
  // contents different.
  for (int i = 0; i < 4 && ok; ++i) {
    four.push_back(dir + "/seq-4j-" + std::to_string(i));
    ok = write_file(four.back(), bytes / 4, 10 + static_cast<unsigned>(i));
  }
  if (!ok) {
    std::printf("writing the files under %s failed\n", dir.c_str());
    return f;
  }
  // Best of two runs each.
  for (int rep = 0; rep < 2; ++rep) {
    f.seq1 = std::max(f.seq1, seq_read({one}));
    f.seq4 = std::max(f.seq4, seq_read(four));
    f.rand1 = std::max(f.rand1, rand_read(one, bytes, 1, 8s));
    // Reads the same file as the single-threaded test; rand_read drops its cached pages first, so
    // the earlier run does not warm this one.
    f.rand16 = std::max(f.rand16, rand_read(one, bytes, 16, 8s));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 256;
  std::printf("build type: %s\n", QEL_BENCH_BUILD_TYPE);
  char tmpl[] = "/tmp/qel-dfs-read-bench-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  const std::string nullfs_bin = work + "/nullfs";
  if (run("gcc -O2 -o " + nullfs_bin + " " + std::string(QEL_FSBENCH_DIR) +
          "/nullfs.c $(pkg-config --cflags --libs fuse3) -lpthread") != 0) {
    std::printf("could not build nullfs from %s\n", QEL_FSBENCH_DIR);
    return 1;
  }
  char shm[] = "/dev/shm/qel-dfs-read-bench-XXXXXX";
  const std::string back = ::mkdtemp(shm);
  const std::string null_mnt = work + "/null-mnt";
  ::mkdir(null_mnt.c_str(), 0755);
  // Stays all zero if nullfs does not mount, and the ratio column then prints 0 for every row.
  Figures null_f;
  if (run(nullfs_bin + " -o max_threads=16 -o clone_fd -o fsname=nullfs " + back + " " + null_mnt +
          " > " + work + "/nullfs.log 2>&1") == 0) {
    // Waits at most 15 seconds for the mount; files written before it appears would land in the
    // plain directory below it.
    for (int i = 0; i < 150 && !is_mounted(null_mnt); ++i) std::this_thread::sleep_for(100ms);
    null_f = measure(null_mnt, mib);
    (void)run("fusermount3 -u -z " + null_mnt);
  } else {
    std::printf("nullfs did not mount: %s\n", qel_testing::file_text(work + "/nullfs.log").c_str());
  }
  Figures dfs_f;
  {
    qel::dfs_testing::DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1,
                                         "local-file");
    if (!cluster.error().empty()) {
      std::printf("DFS cluster did not start: %s\n", cluster.error().c_str());
      return 1;
    }
    dfs_f = measure(cluster.mount(0), mib);
    if (!cluster.stop()) std::printf("the DFS node did not drain cleanly\n");
  }
  std::printf("\nreads of committed files, %zu MiB (one job) and 4 x %zu MiB (four jobs)\n", mib,
              mib / 4);
  std::printf("%-22s %12s %12s %10s\n", "test", "nullfs", "qel DFS", "DFS/null");
  // Guards the ratio against a missing anchor: 500 against 2000 prints 0.250, while anything
  // against 0 prints 0.000.
  auto row = [](const char* name, double n, double d) {
    std::printf("%-22s %12.1f %12.1f %10.3f\n", name, n, d, n > 0 ? d / n : 0.0);
  };
  row("seq 1MiB 1 job MiB/s", null_f.seq1, dfs_f.seq1);
  row("seq 1MiB 4 jobs MiB/s", null_f.seq4, dfs_f.seq4);
  row("rand 4KiB QD1 IOPS", null_f.rand1, dfs_f.rand1);
  row("rand 4KiB QD16 IOPS", null_f.rand16, dfs_f.rand16);
  (void)run("rm -rf -- " + work + " " + back);
  return 0;
}
