// Sequential 1 MiB writes ending in an fsync, one job and four jobs, through
// a real DFS mount (one qel-node over qel-meta on a local-file log) next to
// the null FUSE passthrough over tmpfs, with the same fio jobs in one run.
// For the DFS mount it also prints the bytes the node process moved per
// byte written: read through system calls (the FUSE requests), written
// through system calls (chunk files, catalog, replies), and copied in user
// space into chunk builders (the write-buffer pool's counter); writes
// acknowledged from the front-write queue are copied into it once more.
//
//   dfs_write_bench [size_mib [reps [data]]]
//     size_mib  bytes of the one-job file; four jobs write a quarter each
//               (default 512)
//     reps      runs of every job; the best is shown with all runs (2)
//     data      where the node's data directory lives: "shm" (tmpfs, like
//               the passthrough's backing store; default) or "disk" (/tmp)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/meta_process.h"
#include "tests/dfs_backend/node_mount.h"

namespace {

using namespace std::chrono_literals;

int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    (void)::pclose(p);
  }
  return out;
}

bool is_mounted(const std::string& path) {
  return qel_testing::file_text("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

struct Job {
  const char* name;
  int jobs;
};
constexpr Job kJobs[] = {{"seqwrite-1j", 1}, {"seqwrite-4j", 4}};

// The fio job of the passthrough's own suite: psync, buffered, 1 MiB blocks,
// an fsync at the end that counts in the bandwidth. MiB/s, or 0 on failure.
double fio_write(const std::string& dir, const Job& job, long size_mib, const std::string& out) {
  (void)run("rm -f " + dir + "/seq.*");
  const long each = size_mib / job.jobs;
  std::string cmd =
      "timeout -k 10 600 fio --direct=0 --ioengine=psync --invalidate=1 "
      "--output-format=json --output=" +
      out + " --name=seqwrite --directory=" + dir +
      " --filename_format='seq.$jobnum' --rw=write --bs=1M --numjobs=" + std::to_string(job.jobs) +
      " --size=" + std::to_string(each) + "m --end_fsync=1 --fallocate=none --group_reporting > " +
      out + ".err 2>&1";
  if (run(cmd) != 0) {
    std::printf("fio failed in %s: %s\n", dir.c_str(),
                qel_testing::file_text(out + ".err").c_str());
    return 0;
  }
  const std::string text = qel_testing::file_text(out);
  // One group: the first "write" object's bw_bytes.
  const auto w = text.find("\"write\" : {");
  if (w == std::string::npos) return 0;
  const auto b = text.find("\"bw_bytes\"", w);
  if (b == std::string::npos) return 0;
  const auto colon = text.find(':', b);
  return std::atof(text.c_str() + colon + 1) / 1048576.0;
}

struct Io {
  double rchar = 0, wchar = 0;
};
Io proc_io(pid_t pid) {
  Io io;
  std::istringstream lines(qel_testing::file_text("/proc/" + std::to_string(pid) + "/io"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("rchar:", 0) == 0) io.rchar = std::atof(line.c_str() + 6);
    if (line.rfind("wchar:", 0) == 0) io.wchar = std::atof(line.c_str() + 6);
  }
  return io;
}

double input_copy_bytes(std::uint16_t rest_port) {
  const std::string text =
      capture("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(rest_port) + "/metrics");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("qel_dfs_write_buffer_input_copy_bytes_total ", 0) == 0) {
      return std::atof(line.c_str() + line.rfind(' ') + 1);
    }
  }
  return -1;
}

struct Row {
  std::vector<double> runs;
  double best() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
  std::string all() const {
    std::string s = "[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.0f", i ? ", " : "", runs[i]);
      s += b;
    }
    return s + "]";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long size_mib = argc > 1 ? std::atol(argv[1]) : 512;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string data = argc > 3 ? argv[3] : "shm";
  std::printf("build type: %s; %ld MiB per run, %d runs each, node data on %s\n",
              QEL_BENCH_BUILD_TYPE, size_mib, reps, data == "disk" ? "/tmp (disk)" : "tmpfs");

  char tmpl[] = "/tmp/qel-dfs-write-bench-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  const std::string nullfs_bin = work + "/nullfs";
  if (run("gcc -O2 -o " + nullfs_bin + " " + std::string(QEL_FSBENCH_DIR) +
          "/nullfs.c $(pkg-config --cflags --libs fuse3) -lpthread") != 0) {
    std::printf("could not build nullfs from %s\n", QEL_FSBENCH_DIR);
    return 1;
  }

  std::map<std::string, Row> null_rows, dfs_rows;
  // The anchor: nullfs over a directory on tmpfs, as fsbench runs it.
  char shm[] = "/dev/shm/qel-dfs-write-bench-XXXXXX";
  const std::string back = ::mkdtemp(shm);
  const std::string null_mnt = work + "/null-mnt";
  ::mkdir(null_mnt.c_str(), 0755);
  if (run(nullfs_bin + " -o max_threads=16 -o clone_fd -o fsname=nullfs " + back + " " + null_mnt +
          " > " + work + "/nullfs.log 2>&1") == 0) {
    for (int i = 0; i < 150 && !is_mounted(null_mnt); ++i) std::this_thread::sleep_for(100ms);
    for (int r = 0; r < reps; ++r) {
      for (const auto& job : kJobs) {
        null_rows[job.name].runs.push_back(
            fio_write(null_mnt, job, size_mib, work + "/null." + job.name + ".json"));
      }
    }
    (void)run("rm -f " + null_mnt + "/seq.*");
    (void)run("fusermount3 -u -z " + null_mnt);
  } else {
    std::printf("nullfs did not mount: %s\n", qel_testing::file_text(work + "/nullfs.log").c_str());
  }

  Io moved;
  double copied = 0;
  double written = 0;
  bool copies_known = true;
  {
    qel::dfs_testing::DfsCluster cluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1,
                                         "local-file", data == "disk" ? "/tmp" : "/dev/shm");
    if (!cluster.error().empty()) {
      std::printf("DFS cluster did not start: %s\n", cluster.error().c_str());
      return 1;
    }
    const std::string dir = cluster.mount(0) + "/w";
    ::mkdir(dir.c_str(), 0755);
    for (int r = 0; r < reps; ++r) {
      for (const auto& job : kJobs) {
        const Io before = proc_io(cluster.node_pid(0));
        const double c0 = input_copy_bytes(cluster.node_rest_port(0));
        dfs_rows[job.name].runs.push_back(
            fio_write(dir, job, size_mib, work + "/dfs." + job.name + ".json"));
        const Io after = proc_io(cluster.node_pid(0));
        const double c1 = input_copy_bytes(cluster.node_rest_port(0));
        moved.rchar += after.rchar - before.rchar;
        moved.wchar += after.wchar - before.wchar;
        if (c0 < 0 || c1 < 0) copies_known = false;
        copied += c1 - c0;
        written += static_cast<double>(size_mib / job.jobs * job.jobs) * 1048576.0;
      }
    }
    (void)run("rm -f " + dir + "/seq.*");
    if (!cluster.stop()) std::printf("the DFS node did not drain cleanly\n");
  }

  std::printf("\nsequential 1 MiB writes + final fsync (fio psync, buffered), MiB/s, best of %d\n",
              reps);
  std::printf("%-12s %10s %10s %9s   %s / %s\n", "job", "nullfs", "qel DFS", "DFS/null",
              "nullfs runs", "DFS runs");
  for (const auto& job : kJobs) {
    const Row& n = null_rows[job.name];
    const Row& d = dfs_rows[job.name];
    std::printf("%-12s %10.0f %10.0f %9.3f   %s / %s\n", job.name, n.best(), d.best(),
                n.best() > 0 ? d.best() / n.best() : 0.0, n.all().c_str(), d.all().c_str());
  }
  if (written > 0) {
    std::printf("\nqel-node per byte written (all DFS runs, %.0f MiB):\n", written / 1048576.0);
    std::printf("  read by system calls (FUSE requests): %.3f\n", moved.rchar / written);
    std::printf("  written by system calls (chunk files, catalog, replies): %.3f\n",
                moved.wchar / written);
    if (copies_known) {
      std::printf("  copied in user space into chunk builders (measured): %.3f\n",
                  copied / written);
      std::printf(
          "  plus one copy into the front-write queue for every write acknowledged from it\n"
          "  (plain buffered writes like these; not counted by the node)\n");
    } else {
      std::printf("  copied in user space: unknown (no write-buffer metrics)\n");
    }
  }
  (void)run("rm -rf -- " + work + " " + back);
  return 0;
}
