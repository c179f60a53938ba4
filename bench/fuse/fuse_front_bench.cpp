// The FUSE front end over the in-memory test backend, measured by the shared
// fsbench next to its anchors in the same run: a native tmpfs and the null
// FUSE passthrough over tmpfs.
//
//   fuse_front_bench [path/to/fsbench/run.sh]
//
// The mount is the DFS mount's shape (front write queue, page-cache mode,
// DfsFusePolicy). fsbench settings come from the environment (FSB_*); the
// defaults here keep the run short: FSB_SIZE_MB=512, FSB_REPS=2,
// FSB_NFILES=2000.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/node/fuse/mount.h"
#include "tests/fuse/memory_backend.h"

namespace {

// The memory backend is local: a policy that serves its inodes on the
// receive threads, as the OwnerFs policy does for roots held on this node.
class LocalPolicy final : public qel::node::fuse::policy::FuseMountPolicy {
 public:
  std::string label() const override { return "test"; }
  bool inline_local(qel::node::vfs::BackendInode) override { return true; }
};

void default_env(const char* name, const char* value) { ::setenv(name, value, 0); }

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::node::fuse;
  std::string run_sh = argc > 1 ? argv[1] : "/work/shared/fsbench/run.sh";
  default_env("FSB_SIZE_MB", "512");
  default_env("FSB_REPS", "2");
  default_env("FSB_NFILES", "2000");
  default_env("FSB_RAND_RUNTIME", "4");

  char tmpl[] = "/tmp/qel-fuse-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Enough pre-faulted blocks for the files of the sequential tests.
  testing::MemoryOptions memory;
  memory.prefault_blocks = static_cast<std::size_t>(std::atoi(std::getenv("FSB_SIZE_MB"))) * 2 + 64;
  auto backend = std::make_shared<testing::MemoryBackend>(memory);
  policy::FuseMountOptions options;
  options.threads = 4;
  options.workers = 16;
  options.max_tasks = 256;
  options.max_readahead_bytes = 1048576;
  mount::MountFeatures features;
  features.write_queue_bytes = 268435456;
  features.page_cache_mode = true;
  // QEL_BENCH_POLICY=dfs: the DFS policy (callbacks on the worker pool);
  // default: the local policy (callbacks of local inodes inline).
  const char* which = std::getenv("QEL_BENCH_POLICY");
  bool dfs = which && std::string(which) == "dfs";
  std::shared_ptr<policy::FuseMountPolicy> chosen;
  if (dfs) {
    chosen = std::make_shared<policy::DfsFusePolicy>();
  } else {
    chosen = std::make_shared<LocalPolicy>();
  }
  auto mounted = mount::mount_with_policy(backend, dir, chosen, features, options, nullptr);
  if (!mounted) {
    std::fprintf(stderr, "mount failed: %s\n", mounted.error().display().c_str());
    return 1;
  }
  std::printf("# qel FUSE front end over the memory backend at %s (%s policy)\n", dir.c_str(),
              dfs ? "dfs" : "local");
  std::fflush(stdout);
  int status = 0;
  if (const char* hold = std::getenv("QEL_BENCH_HOLD_S")) {
    // Mount only, for manual runs against the path printed above.
    ::sleep(static_cast<unsigned>(std::atoi(hold)));
  } else {
    std::string cmd = "'" + run_sh + "' tmpfs nullfs 'mount:" + dir + "'";
    status = std::system(cmd.c_str());
  }
  std::printf("# backend writes: %llu, reads: %llu (%llu bytes asked)\n",
              static_cast<unsigned long long>(backend->writes_seen.load()),
              static_cast<unsigned long long>(backend->reads_seen.load()),
              static_cast<unsigned long long>(backend->read_bytes_requested.load()));
  auto joined = (*mounted)->join();
  if (!joined) std::fprintf(stderr, "unmount: %s\n", joined.error().display().c_str());
  ::rmdir(dir.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
