/*
 * Runs the tuning, the log report, the gauges and the sampler in one test against the live
 * jemalloc of the test process. The steps build on each other: the report and the gauge checks
 * expect the settings applied by `configure_reclamation` at the start.
 */
#include "src/bin/qel-node/allocator.h"

#include <gtest/gtest.h>

#include "lib/testing/log_capture.h"

namespace qel_node::allocator {
namespace {

TEST(Allocator, TunesReportsAndSamples) {
  if (!linked()) GTEST_SKIP() << "sanitizer build: no jemalloc";
  auto arenas = configure_reclamation();
  ASSERT_TRUE(arenas.has_value()) << arenas.error().display();
  EXPECT_GE(*arenas, 1u);  // the main thread's arena is initialized
  auto d = decay();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, 1000);
  EXPECT_EQ(d->second, 0);

  qel_testing::clear_log_events();
  report("startup");
  auto events = qel_testing::log_events_named("Node allocator");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("phase"), "startup");
  EXPECT_EQ(events[0].field("allocator"), "jemalloc");
  EXPECT_EQ(events[0].field("background_thread"), "true");
  EXPECT_EQ(events[0].field("dirty_decay_ms"), "1000");

  qel_metrics::Registry registry;
  auto m = Metrics::register_in(registry);
  ASSERT_TRUE(m.has_value());
  // False means success here, since `sample` returns whether it failed.
  EXPECT_FALSE(m->sample(false));
  EXPECT_EQ(m->sample_valid.get(), 1);
  EXPECT_GT(m->allocated.get(), 0);
  EXPECT_EQ(m->background_thread.get(), 1);
  // A second registration in the same registry is refused: no sampler.
  auto runtime = qel::node::runtime::Runtime::create({});
  ASSERT_TRUE(runtime.has_value());
  EXPECT_FALSE(start_sampler(runtime->handle(), registry).has_value());
  qel_metrics::Registry fresh;
  auto sampler = start_sampler(runtime->handle(), fresh);
  ASSERT_TRUE(sampler.has_value());
  // Has to come while `runtime` is still running, because its threads carry out the posted
  // cancellation.
  sampler->abort_and_wait();
}

}  // namespace
}  // namespace qel_node::allocator
