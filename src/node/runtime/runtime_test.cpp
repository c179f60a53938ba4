#include "src/node/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace qel::node::runtime {
namespace {

using namespace std::chrono_literals;

// A blocking job that runs until released: a bounded shutdown returns with
// it still running, an unbounded one only after it ended.
TEST(RuntimeShutdown, TheWaitForRunningBlockingJobsIsBoundedWhenAsked) {
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    Options options;
    options.workers = 1;
    if (bounded) options.blocking_shutdown_wait = 50ms;
    auto rt = Runtime::create(options);
    ASSERT_TRUE(rt);
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    std::promise<void> started;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(rt->handle().spawn_blocking([&started, released, ended] {
      started.set_value();
      released.wait();
      ended->store(true);
    }));
    started.get_future().wait();

    // The job is released only after shutdown returned, or, when the wait
    // is unbounded, by this thread after 200 ms (it then has to wait).
    std::thread releaser;
    if (!bounded) {
      releaser = std::thread([release] {
        std::this_thread::sleep_for(200ms);
        release->set_value();
      });
    }
    rt->shutdown();
    EXPECT_EQ(ended->load(), !bounded);
    if (bounded) {
      release->set_value();
    } else {
      releaser.join();
    }
  }
}

}  // namespace
}  // namespace qel::node::runtime
