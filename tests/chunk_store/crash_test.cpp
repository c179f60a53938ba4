// Kills a process that persists chunk batches at random moments, 200 times,
// and checks after each kill that the store reopens and that every chunk the
// process acknowledged is catalogued and intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "lib/clock/clock.h"
#include "src/node/chunk/store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qel::node::chunk::LocalChunkStore;

// Reads what the worker wrote; keeps only complete lines.
void drain(int fd, std::string& pending, std::set<std::string>& acked, bool block) {
  char buf[65536];
  for (;;) {
    if (!block) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      acked.insert(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

TEST(ChunkStoreCrash, AcknowledgedCopiesSurviveKillNine) {
  char tmpl[] = "/tmp/qel-chunk-crash-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string dir = root + "/dfs";
  std::mt19937 rng(12345);
  std::set<std::string> acked;
  std::uint64_t gc_generation = 0;
  const auto started = qel::clock::system_clock()->steady_now();
  for (int run = 0; run < 200; ++run) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    const std::string seed = std::to_string(run);
    char* args[] = {const_cast<char*>(QEL_CHUNK_CRASH_WORKER), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(seed.c_str()), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, QEL_CHUNK_CRASH_WORKER, &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    std::string pending;
    std::set<std::string> this_run;
    // Every fourth run is killed only after it acknowledged something; the
    // others at any moment, start-up and recovery included.
    const auto delay = std::chrono::microseconds(rng() % 50000);
    const auto until = qel::clock::system_clock()->steady_now() + delay;
    while (qel::clock::system_clock()->steady_now() < until ||
           (run % 4 == 0 && this_run.empty() &&
            qel::clock::system_clock()->steady_now() < until + 5s)) {
      drain(pipefd[0], pending, this_run, false);
      std::this_thread::sleep_for(200us);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "worker ended by itself, status " << status;
    drain(pipefd[0], pending, this_run, true);
    ::close(pipefd[0]);
    acked.insert(this_run.begin(), this_run.end());

    auto store = LocalChunkStore::open(dir, "crash-node");
    ASSERT_TRUE(store) << "run " << run << ": " << store.error().message();
    for (const auto& id : this_run) {
      auto reader = (*store)->open_verified(id);
      ASSERT_TRUE(reader) << "run " << run << " lost " << id << ": " << reader.error().message();
    }
    if (run % 25 == 24) {
      // Compact the log into a snapshot now and then, as GC collection does.
      ASSERT_TRUE((*store)->collect_generation(++gc_generation, {}));
    }
  }
  auto store = LocalChunkStore::open(dir, "crash-node");
  ASSERT_TRUE(store);
  for (const auto& id : acked) {
    ASSERT_TRUE((*store)->open_verified(id)) << id;
  }
  EXPECT_TRUE((*store)->quarantined_chunks().empty());
  std::cout
      << "acknowledged chunks: " << acked.size() << ", catalogued: " << (*store)->record_count()
      << ", seconds: "
      << std::chrono::duration<double>(qel::clock::system_clock()->steady_now() - started).count()
      << "\n";
  std::filesystem::remove_all(root);
}

}  // namespace
