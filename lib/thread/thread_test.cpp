// Thread naming (the kernel's 15-byte cut) and starting with the name set
// before the body runs.

#include "lib/thread/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// The zeroed buffer yields an empty string if the name cannot be read; 64 bytes exceed the 16 a
// name can take.
std::string own_name() {
  char buf[64] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, StartedThreadCarriesItsNameCutTo15Bytes) {
  struct Case {
    std::string given;
    std::string seen;
  };
  // The first name fits and stays whole; "qel-shutdown-deadline" has 21 bytes and loses its last
  // six.
  for (const Case& c :
       {Case{"qel-accept", "qel-accept"}, Case{"qel-shutdown-deadline", "qel-shutdown-de"},
        Case{"qel-log-retention", "qel-log-retenti"}}) {
    std::string seen;
    auto t = qel_thread::start(c.given, [&] { seen = own_name(); });
    ASSERT_TRUE(t.has_value()) << t.error().display();
    t->join();
    // The new thread wrote `seen` without a lock. The join above orders that write before this
    // read.
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Thread, DefaultStarterRunsTheBody) {
  int runs = 0;
  auto t = qel_thread::default_starter()("qel-test", [&] { ++runs; });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(runs, 1);
}

TEST(Thread, StoppableThreadIsNamedAndStoppedWhenDropped) {
  std::string seen;
  std::atomic<bool> stopped{false};
  {
    auto t = qel_thread::start_stoppable("qel-stoppable-thread", [&](std::stop_token stop) {
      seen = own_name();
      // Nothing else uses this mutex; it exists because the wait needs a lock. The predicate stays
      // false, so only a stop request ends the wait.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // Wakes on the stop request of the jthread's destructor.
      cv.wait(lock, stop, [] { return false; });
      stopped = stop.stop_requested();
    });
    ASSERT_TRUE(t.has_value()) << t.error().display();
  }
  // Leaving the inner scope destroyed the jthread, which requested the stop and joined. Both
  // variables have their final values here, and a body that ignored the token would have hung the
  // test.
  EXPECT_EQ(seen, "qel-stoppable-t");
  EXPECT_TRUE(stopped.load());
}

}  // namespace
