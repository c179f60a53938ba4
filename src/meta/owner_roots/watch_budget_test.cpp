#include "src/meta/owner_roots/watch_budget.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "qel/meta/v1/owner_roots.pb.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::watch {
namespace {

using namespace std::chrono_literals;
using Next = ResponseStream::Next;

v1::RootCommand command(const std::string& id) {
  v1::RootCommand c;
  c.set_command_id(id);
  v1::RootAccess* a = c.mutable_access();
  a->set_root_id("root-1");
  a->set_home_node_id("node-a");
  a->set_home_session_id("s-a");
  return c;
}

std::vector<v1::RootCommand> batch(std::size_t n) {
  std::vector<v1::RootCommand> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(command("cmd-" + std::to_string(i)));
  return out;
}

struct Fixture {
  asio::thread_pool pool{1};
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Budget> budget = Budget::standard(pool.get_executor(), clock);
};

// The budget's tasks run only when the test runs them, so that the test
// waits for the reaper's own timer instead of looking again and again.
struct DrivenFixture {
  asio::io_context io{1};  // declared first: it outlives the budget
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<Budget> budget = Budget::standard(io.get_executor(), clock);
};

TEST(WatchBudget, BoundsResponsesByCountThenBytes) {
  Fixture f;
  std::vector<Lease> leases;
  for (int i = 0; i < 16; ++i) {
    auto l = f.budget->reserve();
    ASSERT_TRUE(l.has_value()) << i;
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ(f.budget->bytes_in_use(), 536870912u);
  auto full = f.budget->reserve();
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "watch response count exhausted");
  EXPECT_EQ(full.error().code(), qel_error::code::IO_CAPACITY);
  // Dropping a lease frees its slot at once.
  leases.pop_back();
  EXPECT_EQ(f.budget->slots_in_use(), 15u);
  ASSERT_TRUE(f.budget->reserve().has_value());

  // With a slot to spare the byte capacity is what refuses.
  BudgetLimits limits;
  limits.slots = 17;
  auto bytes = Budget::create(f.pool.get_executor(), f.clock, limits);
  std::vector<Lease> held;
  for (int i = 0; i < 16; ++i) held.push_back(std::move(bytes->reserve().value()));
  auto over = bytes->reserve();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "watch response byte capacity exhausted");

  // Without a runtime nothing is admitted.
  auto orphan = Budget::standard({}, f.clock);
  auto refused = orphan->reserve();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "watch admission requires an active runtime");
}

// A client that stops reading: its commands stay in the budget's slot, and
// at the deadline the slot is retired with them while the stream object
// still exists; that stream then ends with the expiry status.
TEST(WatchBudget, AStreamThatIsNotReadLosesItsSlotAndItsCommandsAtTheDeadline) {
  DrivenFixture f;
  auto stream = f.budget->reserve().value().stream(batch(1000));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(f.budget->queued_commands(), 1000u);
  v1::RootCommand out;
  qel_error::Error error;
  ASSERT_EQ(stream->next(out, error), Next::Command);
  EXPECT_EQ(out.command_id(), "cmd-0");
  EXPECT_EQ(f.budget->queued_commands(), 999u);

  // A reservation that is never installed keeps its slot past the deadline.
  auto reserved = f.budget->reserve();
  ASSERT_TRUE(reserved.has_value());
  f.clock->advance(30s);
  // The reaper task retires the installed slot without anybody polling:
  // each step runs the budget's next handler once it is due (its timer).
  while (f.budget->queued_commands() != 0 && f.io.run_one_for(10s) > 0) {
  }
  EXPECT_EQ(f.budget->queued_commands(), 0u);
  EXPECT_EQ(f.budget->slots_in_use(), 1u);
  EXPECT_EQ(f.budget->bytes_in_use(), 33554432u);
  ASSERT_EQ(stream->next(out, error), Next::Error);
  EXPECT_EQ(error.message(),
            "watch response expired or failed; poll again from last complete revision");
  EXPECT_EQ(error.code(), qel_error::code::IO_UNAVAILABLE);
  EXPECT_EQ(stream->next(out, error), Next::End);
  // The late installation of the reserved slot fails and releases it.
  auto late = std::move(*reserved).stream(batch(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "watch response expired or failed; poll again from last complete revision");
  EXPECT_EQ(f.budget->slots_in_use(), 0u);
  EXPECT_EQ(f.budget->bytes_in_use(), 0u);
}

TEST(WatchBudget, AStreamReleasesItsSlotAtItsEndOrWhenDropped) {
  Fixture f;
  {
    auto stream = f.budget->reserve().value().stream(batch(2));
    ASSERT_TRUE(stream.has_value());
    v1::RootCommand out;
    qel_error::Error error;
    EXPECT_EQ(stream->next(out, error), Next::Command);
    EXPECT_EQ(stream->next(out, error), Next::Command);
    EXPECT_EQ(f.budget->slots_in_use(), 1u);
    EXPECT_EQ(stream->next(out, error), Next::End);
    EXPECT_EQ(f.budget->slots_in_use(), 0u);
    EXPECT_EQ(stream->next(out, error), Next::End);
  }
  {
    auto stream = f.budget->reserve().value().stream(batch(5));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(f.budget->queued_commands(), 5u);
  }
  EXPECT_EQ(f.budget->slots_in_use(), 0u);
  EXPECT_EQ(f.budget->queued_commands(), 0u);
  // An empty batch is a stream that ends at once.
  auto empty = f.budget->reserve().value().stream({});
  ASSERT_TRUE(empty.has_value());
  v1::RootCommand out;
  qel_error::Error error;
  EXPECT_EQ(empty->next(out, error), Next::End);
  EXPECT_EQ(f.budget->bytes_in_use(), 0u);
  // A batch over the size bound is refused and its slot released.
  auto big = f.budget->reserve().value().stream(batch(16385));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "watch wire count exceeds response bound");
  EXPECT_EQ(f.budget->slots_in_use(), 0u);
}

TEST(WatchBudget, TheWireChargeCountsTextsAndFourBytesARight) {
  EXPECT_EQ(wire_charge({}).value(), 65536u);
  std::vector<v1::RootCommand> b;
  b.push_back(command("c1"));  // 2 + 6 + 6 + 3
  v1::RootCommand with_rights = command("c22");
  with_rights.mutable_access()->set_holder_node_id("node-b");
  with_rights.mutable_access()->set_session_id("s-b");
  with_rights.mutable_access()->set_fencing_token("tok");
  for (int i = 0; i < 3; ++i) with_rights.mutable_access()->add_rights(v1::RootRight(1));
  b.push_back(with_rights);  // 3 + 6 + 6 + 3 + 6 + 3 + 3 + 3 * 4
  v1::RootCommand bare;
  bare.set_command_id("x");
  b.push_back(bare);  // 1
  EXPECT_EQ(wire_charge(b).value(), 65536u + 3 * 224 + 17 + 42 + 1);

  auto count = wire_charge(batch(16385));
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message(), "watch wire count exceeds response bound");
  EXPECT_EQ(count.error().code(), qel_error::code::IO_CAPACITY);
  std::vector<v1::RootCommand> large(1);
  large[0].set_command_id(std::string(16777216 - 65536 - 224 + 1, 'x'));
  auto bytes = wire_charge(large);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "watch wire bytes exceed response bound");
  large[0].mutable_command_id()->pop_back();
  EXPECT_EQ(wire_charge(large).value(), 16777216u);
}

}  // namespace
}  // namespace qel::meta::watch
