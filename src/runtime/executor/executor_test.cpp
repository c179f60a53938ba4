/*
 * Checks that an Executor handle converts to and from Asio executors without losing which executor
 * it names or whether it is empty, and that AwaitPool delivers both values and exceptions.
 */
#include "src/runtime/executor/executor.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <stdexcept>

#include "src/runtime/executor/executor_asio.h"
#include "src/runtime/executor/pool.h"

namespace qel::runtime {
namespace {

void takes_asio(const asio::any_io_executor& e, bool* empty) { *empty = !e; }

TEST(Executor, ConvertsBothWaysAndKeepsEmptyEmpty) {
  asio::thread_pool pool(1);
  const Executor handle = pool.get_executor();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(unwrap(handle) == asio::any_io_executor(pool.get_executor()));
  bool empty = true;
  takes_asio(handle, &empty);
  EXPECT_FALSE(empty);

  // "No runtime" must stay detectable through the handle.
  const Executor none = asio::any_io_executor();
  EXPECT_FALSE(none);
  takes_asio(none, &empty);
  EXPECT_TRUE(empty);
  EXPECT_FALSE(Executor());
}

asio::awaitable<int> answer(bool fail) {
  // An awaitable starts suspended, so this throws when the pool runs the body, not when
  // answer(true) is called.
  if (fail) throw std::runtime_error("step failed");
  co_return 42;
}

TEST(AwaitPool, RunsAndStartsWithValuesAndExceptions) {
  AwaitPool pool(2);
  EXPECT_EQ(pool.run(answer(false)), 42);
  EXPECT_THROW(pool.run(answer(true)), std::runtime_error);
  // Both are started before either is awaited; each future keeps its own outcome until get().
  auto ok = pool.start(answer(false));
  auto bad = pool.start(answer(true));
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_TRUE(pool.executor());
}

}  // namespace
}  // namespace qel::runtime
