// Commits through the store on a local log until it is killed. Every
// acknowledged request is appended to a side file and synced before the
// next one is sent: "<request id> <revision>\n".
//
// Usage: local_log_crash_driver <log dir> <side file> <run id>

#include <fcntl.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/meta/store/engine/test_support.h"
#include "src/meta/store/local_log/local_log.h"
#include "tests/local_log/crash_options.h"

using namespace qel::meta::store;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string dir = argv[1];
  const std::string run = argv[3];
  const int side = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (side < 0) return 3;
  asio::thread_pool blocking(2);
  auto log = local_log::LocalLog::open_with_checkpoint_limits(
      dir, crash::options(), crash::limits(), blocking.get_executor());
  if (!log) {
    std::fprintf(stderr, "open: %s\n", log.error().message().c_str());
    return 4;
  }
  auto store = engine::Store::open_log_with_options(*log, engine::testing::policy(40),
                                                    engine::testing::big_limits());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    return 5;
  }
  std::mutex mu;
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (std::uint64_t n = 0;; ++n) {
        const std::string id = run + "-" + std::to_string(t) + "-" + std::to_string(n);
        auto r = (*store)->mutate(
            engine::Mutation(engine::testing::put_if("crash", id, "s", id, "v", 0)),
            engine::Lane::Foreground);
        const auto* c = engine::testing::committed_of(r);
        if (c == nullptr && r) {
          // A fresh id cannot fail its condition.
          std::fprintf(stderr, "commit %s: condition failed\n", id.c_str());
          ::_exit(6);
        }
        if (c == nullptr) {
          // Refused (for example an admission wait that ran out on a loaded
          // machine): nothing is acknowledged, the next request goes on.
          std::fprintf(stderr, "commit %s: %s\n", id.c_str(), r.error().message().c_str());
          continue;
        }
        const std::string line = id + " " + std::to_string(c->revision) + "\n";
        std::lock_guard g(mu);
        if (::write(side, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fdatasync(side) != 0) {
          ::_exit(7);
        }
      }
    });
  }
  for (;;) ::pause();
}
