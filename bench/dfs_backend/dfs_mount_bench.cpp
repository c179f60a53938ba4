// Metadata rates through a real DFS mount (qel-node over qel-meta on a
// local-file log) next to the null FUSE passthrough over tmpfs, in one run,
// with the same fsmeta program; and the bytes per entry of the backend's
// process-lifetime maps (inode map, handle table), measured with mallinfo2.
//
//   dfs_mount_bench [files [store]]   5000 files per fsmeta run, store
//                                     "local-file" (default) or "memory"
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib/testing/meta_process.h"
#include "src/node/vfs/common/inode_map.h"
#include "src/node/vfs/dfs/core/handles.h"
#include "tests/dfs_backend/node_mount.h"

namespace {

using namespace std::chrono_literals;

// Callers subtract two readings of this figure, so whatever the program already held before the
// first one drops out.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::string inode_text(std::uint64_t i) {
  // Server inode ids are "inode:" and 64 hex digits.
  char buf[80];
  // The id is zero-padded to a fixed width: 6 characters of prefix plus 64 digits is 70, which
  // fits in buf with its terminator. For i = 255 the text is "inode:", 62 zeros and "ff", so
  // different numbers give different ids of equal length.
  std::snprintf(buf, sizeof buf, "inode:%064llx", static_cast<unsigned long long>(i));
  return buf;
}

// Each block takes a baseline, fills one container, reads the heap again while the container is
// still alive, and divides the growth by the number of entries. The blocks are separate scopes so
// that the inode map is freed before the handle table's baseline is taken.
void measure_maps() {
  constexpr std::uint64_t kInodes = 200000;
  {
    // The baseline comes before make_unique, so the map object itself is part of the growth and is
    // spread over the entries.
    const std::size_t before = heap_in_use();
    auto map = std::make_unique<qel::node::vfs::common::inode_map::InodeMap>();
    for (std::uint64_t i = 0; i < kInodes; ++i) {
      (void)map->get_or_create(qel::dfs::InodeId(inode_text(i)));
    }
    const std::size_t after = heap_in_use();
    std::printf("inode map: %llu ids of 70 bytes, %.1f bytes per entry (both directions)\n",
                static_cast<unsigned long long>(kInodes),
                static_cast<double>(after - before) / kInodes);
  }
  {
    constexpr std::uint64_t kHandles = 100000;
    // This template record is built before the baseline, so only the copies stored in the handles
    // count towards the result.
    qel::dfs::InodeRecord record;
    record.namespace_id = qel::dfs::NamespaceId(std::string("default"));
    record.kind = qel::dfs::InodeKind::File{};
    const std::size_t before = heap_in_use();
    auto table = std::make_unique<qel::node::vfs::dfs::handles::DfsHandleTable>();
    for (std::uint64_t i = 0; i < kHandles; ++i) {
      qel::node::vfs::dfs::handles::DfsFileHandle h;
      // A fresh id for every handle keeps the inodes distinct; repeated ids would share entries in
      // the inode index and lower the figure.
      h.inode = qel::dfs::InodeId(inode_text(i));
      h.record = record;
      h.record.inode_id = h.inode;
      (void)table->insert(table->next_handle(), std::move(h), false);
    }
    const std::size_t after = heap_in_use();
    std::printf(
        "handle table: %llu read-only handles on distinct inodes, %.1f bytes per open handle "
        "(handle, view with its record, inode index)\n",
        static_cast<unsigned long long>(kHandles), static_cast<double>(after - before) / kHandles);
  }
}

// Returns the command's exit code, or -1 if it was ended by a signal or could not be started. An
// exit code of 1 arrives from system() as raw status 256 and comes back as 1.
int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// phase -> ops/s from fsmeta's output lines.
std::map<std::string, double> fsmeta(const std::string& bin, const std::string& dir, long files,
                                     const std::string& out) {
  std::map<std::string, double> rates;
  // The timeout sends SIGTERM after 600 seconds and SIGKILL 5 seconds later, so a mount that hangs
  // does not stall the benchmark. Expiry gives a nonzero code and is reported like any other
  // failure.
  if (run("timeout -k 5 600 " + bin + " -c " + dir + " " + std::to_string(files) + " > " + out +
          " 2>&1") != 0) {
    std::printf("fsmeta failed in %s: %s\n", dir.c_str(), qel_testing::file_text(out).c_str());
  }
  // Parsing goes on after a failure too, so phases that were already printed keep their rates.
  std::istringstream lines(qel_testing::file_text(out));
  for (std::string line; std::getline(lines, line);) {
    auto p = line.find("phase=");
    auto o = line.find("ops_per_s=");
    if (p == std::string::npos || o == std::string::npos) continue;
    // 6 is the length of "phase=". In a line starting "phase=create " p is 0 and the space is at
    // 12, so 12 - 0 - 6 takes the 6 letters of "create". With no space after it, the name runs to
    // the end of the line.
    const std::string phase = line.substr(p + 6, line.find(' ', p) - p - 6);
    rates[phase] = std::atof(line.c_str() + o + 10);
  }
  return rates;
}

// The spaces around the path make it match a whole field, so a mount at "/a/mnt2" is not taken for
// "/a/mnt".
bool is_mounted(const std::string& path) {
  return qel_testing::file_text("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 5000;
  const std::string store = argc > 2 ? argv[2] : "local-file";
  std::printf("build type: %s\n", QEL_BENCH_BUILD_TYPE);
  measure_maps();

  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/qel-dfs-bench-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  const std::string src = QEL_FSBENCH_DIR;
  const std::string fsmeta_bin = work + "/fsmeta";
  const std::string nullfs_bin = work + "/nullfs";
  if (run("gcc -O2 -o " + fsmeta_bin + " " + src + "/fsmeta.c") != 0 ||
      run("gcc -O2 -o " + nullfs_bin + " " + src +
          "/nullfs.c $(pkg-config --cflags --libs fuse3) "
          "-lpthread") != 0) {
    std::printf("could not build fsmeta or nullfs from %s\n", src.c_str());
    return 1;
  }

  // The anchor: nullfs over a directory on tmpfs (/dev/shm), as fsbench runs it.
  char shm[] = "/dev/shm/qel-dfs-bench-XXXXXX";
  const std::string back = ::mkdtemp(shm);
  const std::string null_mnt = work + "/null-mnt";
  ::mkdir(null_mnt.c_str(), 0755);
  std::map<std::string, double> null_rates;
  if (run(nullfs_bin + " -o max_threads=16 -o clone_fd -o fsname=nullfs " + back + " " + null_mnt +
          " > " + work + "/nullfs.log 2>&1") == 0) {
    // Polls for up to 15 seconds (150 times 100 ms). Until the mount appears, null_mnt is an
    // ordinary directory under /tmp, and rates taken there would not be those of the passthrough.
    for (int i = 0; i < 150 && !is_mounted(null_mnt); ++i) std::this_thread::sleep_for(100ms);
    null_rates = fsmeta(fsmeta_bin, null_mnt + "/m", files, work + "/nullfs.fsmeta");
    (void)run("fusermount3 -u -z " + null_mnt);
  } else {
    std::printf("nullfs did not mount: %s\n", qel_testing::file_text(work + "/nullfs.log").c_str());
  }

  std::map<std::string, double> dfs_rates;
  {
    // The cluster starts only after nullfs has been unmounted, so the two do not compete while
    // either is measured.
    qel::dfs_testing::DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1, store);
    if (!cluster.error().empty()) {
      std::printf("DFS cluster did not start: %s\n", cluster.error().c_str());
      return 1;
    }
    dfs_rates = fsmeta(fsmeta_bin, cluster.mount(0) + "/m", files, work + "/dfs.fsmeta");
    if (!cluster.stop()) std::printf("the DFS node did not drain cleanly\n");
  }

  std::printf("\nfsmeta, %ld files in one directory, single-threaded (ops/s); qel-meta store %s\n",
              files, store.c_str());
  std::printf("%-12s %12s %12s %10s\n", "phase", "nullfs", "qel DFS", "DFS/null");
  for (const char* phase : {"create", "stat", "stat-cold", "unlink"}) {
    // A phase that was not reported, or a mount that never came up, shows as 0, and the ratio is
    // then 0 as well instead of a division by zero.
    const double n = null_rates.count(phase) ? null_rates[phase] : 0;
    const double d = dfs_rates.count(phase) ? dfs_rates[phase] : 0;
    std::printf("%-12s %12.0f %12.0f %10.3f\n", phase, n, d, n > 0 ? d / n : 0.0);
  }
  (void)run("rm -rf -- " + work + " " + back);
  return 0;
}
