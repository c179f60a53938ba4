// kill -9 harness: a driver process commits through the store on a local
// log; it is killed at random moments, and after every kill the log is
// opened again and must hold every request the driver acknowledged, with
// its saved outcome.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "lib/clock/clock.h"
#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/local_log/local_log.h"
#include "tests/local_log/crash_options.h"

namespace qel::meta::store {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitized driver takes far longer to start: fewer, longer runs.
constexpr int kKills = 60;
constexpr unsigned kRunMinUs = 300000, kRunSpreadUs = 600000;
#else
constexpr int kKills = 500;
constexpr unsigned kRunMinUs = 2000, kRunSpreadUs = 80000;
#endif
// The harness stops early rather than run past this.
constexpr auto kBudget = 150s;

struct Acked {
  std::string id;
  std::uint64_t revision;
};

std::vector<Acked> read_side(const std::string& path) {
  std::vector<Acked> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a last line without its newline was never finished
    std::istringstream f(line);
    Acked a;
    if (f >> a.id >> a.revision) out.push_back(a);
  }
  return out;
}

std::uintmax_t side_size(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(LocalLogCrash, EveryAcknowledgedRequestSurvivesKillNine) {
  const char* root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string base = std::string(root) + "/qel-local-log-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const std::string dir = base + "/meta-store";
  const std::string side = base + "/acked";
  asio::thread_pool blocking(2);
  std::mt19937 rng(1919);
  const auto started = qel::clock::system_clock()->steady_now();
  int kills = 0;
  std::size_t checked = 0;
  for (; kills < kKills && qel::clock::system_clock()->steady_now() - started < kBudget; ++kills) {
    const std::string run = std::to_string(kills);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(QEL_CRASH_DRIVER, QEL_CRASH_DRIVER, dir.c_str(), side.c_str(), run.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Every fourth run is killed only after it has acknowledged something
    // (bounded wait), so that a slow machine, where a driver may not get past
    // start-up in the random window, still checks acknowledged requests.
    if (kills % 4 == 3) {
      const auto before = side_size(side);
      const auto until = qel::clock::system_clock()->steady_now() + 10s;
      while (side_size(side) == before && qel::clock::system_clock()->steady_now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(kRunMinUs + rng() % kRunSpreadUs));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "driver ended by itself with status " << WEXITSTATUS(status) << " at kill " << kills;

    auto log = local_log::LocalLog::open_with_checkpoint_limits(
        dir, crash::options(), crash::limits(), blocking.get_executor());
    ASSERT_TRUE(log) << "kill " << kills << ": " << log.error().message();
    auto store =
        engine::Store::open_log_with_options(*log, std::nullopt, engine::testing::big_limits());
    ASSERT_TRUE(store) << "kill " << kills << ": " << store.error().message();
    const auto state = (*store)->committed().value();
    const auto acked = read_side(side);
    for (const auto& a : acked) {
      const auto* outcome = state->requests.get(model::RequestKey("crash", a.id));
      ASSERT_NE(outcome, nullptr) << "kill " << kills << " lost request " << a.id;
      EXPECT_EQ(outcome->operation, txn::StoreOperation::DfsCreate);
      const auto* entity = state->authority.get(engine::testing::item_key("s", a.id));
      ASSERT_NE(entity, nullptr) << a.id;
      EXPECT_EQ(entity->revision, a.revision) << a.id;
    }
    checked = acked.size();
  }
  const auto took = qel::clock::system_clock()->steady_now() - started;
  std::cout << kills << " kills, " << checked << " acknowledged requests checked, "
            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
  EXPECT_GE(kills, kKills / 5);
  EXPECT_GT(checked, 0u);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qel::meta::store
