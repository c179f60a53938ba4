// Thread naming (the kernel's 15-byte cut) and starting with the name set
// before the body runs.

#include "lib/thread/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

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
  for (const Case& c :
       {Case{"qel-accept", "qel-accept"}, Case{"qel-shutdown-deadline", "qel-shutdown-de"},
        Case{"qel-log-retention", "qel-log-retenti"}}) {
    std::string seen;
    auto t = qel_thread::start(c.given, [&] { seen = own_name(); });
    ASSERT_TRUE(t.has_value()) << t.error().display();
    t->join();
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

}  // namespace
