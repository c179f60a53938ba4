// The owner-root client's checks on what the authority answers: root
// accesses, reservations and polled command batches.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qel/meta/v1/owner_roots.pb.h"
#include "src/node/rpc/meta/roots/grpc_root_meta.h"

namespace {

namespace roots = qel::node::rpc::meta::roots;
namespace v1 = qel::meta::v1;

// Only the root id, fencing token and rights are set on the accepted access, so the home, holder
// and session texts and the epoch may stay empty without a refusal.
TEST(RootReplies, AccessRightsAndCompleteness) {
  v1::RootAccess a;
  a.set_root_id("r");
  a.set_fencing_token("f");
  a.add_rights(v1::ROOT_RIGHT_READ);
  a.add_rights(v1::ROOT_RIGHT_READ);
  auto grant = roots::grant_from_wire(a);
  ASSERT_TRUE(grant.has_value()) << grant.error().display();
  // Each right is its wire number minus one: READ is 2 on the wire and becomes 1. The repeated
  // right is kept, so the list is not a set.
  EXPECT_EQ(grant->rights, (std::vector<std::uint8_t>{1, 1}));

  struct Case {
    const char* name;
    std::function<void(v1::RootAccess&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"no rights", [](v1::RootAccess& x) { x.clear_rights(); },
       "Meta returned incomplete root access"},
      {"no fencing token", [](v1::RootAccess& x) { x.clear_fencing_token(); },
       "Meta returned incomplete root access"},
      {"right 0 before the identity test",
       [](v1::RootAccess& x) {
         // Two faults at once pin the order of the checks: the root id is missing, yet the
         // expected message is the one for the bad right, so rights are decoded before
         // completeness is judged.
         x.clear_root_id();
         x.add_rights(v1::ROOT_RIGHT_UNSPECIFIED);
       },
       "Meta returned invalid root right"},
      {"right 5", [](v1::RootAccess& x) { x.add_rights(static_cast<v1::RootRight>(5)); },
       "Meta returned invalid root right"},
  };
  for (const auto& c : cases) {
    // Every case edits its own copy, so changes do not pile up from one case to the next.
    auto x = a;
    c.change(x);
    auto r = roots::grant_from_wire(x);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_PROTOCOL_VIOLATION) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }

  v1::RootReservation w;
  w.set_root_id("r");
  w.set_root_epoch(1);
  w.set_home_node_id("h");
  w.set_session_id("s");
  w.set_create_intent_id("i");
  w.set_prepare_token("p");
  w.set_requester_node_id("n");
  w.set_requester_session_id("rs");
  EXPECT_TRUE(roots::reservation_from_wire(w).has_value());
  // The reservation was accepted just above, so this one cleared text is the sole cause of the
  // refusal.
  w.clear_prepare_token();
  auto incomplete = roots::reservation_from_wire(w);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().message(), "workspace reservation identity is incomplete");
}

// Builds a command that passes the checks when its revision fits the batch. The access carries no
// rights or fencing token, which grant_from_wire would refuse as incomplete; a revocation is
// accepted without them.
v1::RootCommand revoke(const char* id, std::uint64_t revision) {
  v1::RootCommand c;
  c.set_command_id(id);
  c.set_command_type(v1::ROOT_COMMAND_TYPE_REVOKE);
  c.set_revision(revision);
  auto* a = c.mutable_access();
  a->set_root_id("r");
  a->set_home_node_id("h");
  a->set_home_session_id("hs");
  a->set_root_epoch(1);
  a->set_access_generation(1);
  return c;
}

// The range excludes both ends: start is the revision polled after, and next is one past the last
// revision answered. events(10, 12, ...) therefore leaves room for revision 11 alone.
v1::RootCommandBatchReply events(std::uint64_t start, std::uint64_t next,
                                 std::vector<v1::RootCommand> commands) {
  v1::RootCommandBatchReply r;
  auto* e = r.mutable_events();
  e->set_start_revision(start);
  e->set_next_revision(next);
  for (auto& c : commands) *e->add_commands() = std::move(c);
  return r;
}

// Takes the reason as a plain int so the table can pass numbers outside the accepted 1 to 3, such
// as 0 and 4.
v1::RootCommandBatchReply compacted(std::uint64_t requested, std::uint64_t to, std::uint64_t resume,
                                    int reason) {
  v1::RootCommandBatchReply r;
  auto* c = r.mutable_compacted();
  c->set_requested_after(requested);
  c->set_compacted_to(to);
  c->mutable_recovery_cursor()->set_resume_after(resume);
  c->mutable_recovery_cursor()->set_reason(static_cast<v1::RootCommandRecoveryReason>(reason));
  return r;
}

TEST(RootReplies, PolledBatchesAreCheckedBeforeTheNodeActs) {
  // Polled after revision 10 throughout.
  struct Case {
    const char* name;
    v1::RootCommandBatchReply reply;
    const char* refusal;  // null: accepted
  };
  auto typed = [](v1::RootCommandType t) {
    auto c = revoke("a", 11);
    c.set_command_type(t);
    return c;
  };
  auto no_generation = revoke("a", 11);
  no_generation.mutable_access()->set_access_generation(0);
  // With 10 polled, an empty batch may end at next 11, while next 10 is refused. With next 12, a
  // command at 11 passes and those at 10 and 12 fall outside. Revisions may repeat but not fall:
  // 11, 11 is accepted, but 12, 11 is refused even though next 13 admits both. The duplicate id
  // case reuses revision 11, which is allowed, so the id alone causes the refusal.
  const Case cases[] = {
      {"empty reply", {}, "RootCommandBatchReply is empty"},
      {"empty batch", events(10, 11, {}), nullptr},
      {"start 9", events(9, 11, {}),
       "RootCommandBatchEvents start revision does not match request"},
      {"next 10", events(10, 10, {}), "RootCommandBatchEvents has invalid next revision"},
      {"equal revisions", events(10, 12, {revoke("a", 11), revoke("b", 11)}), nullptr},
      {"at the next revision", events(10, 12, {revoke("a", 12)}),
       "RootCommand revision is outside the batch range"},
      {"at the polled revision", events(10, 12, {revoke("a", 10)}),
       "RootCommand revision is outside the batch range"},
      {"out of order", events(10, 13, {revoke("a", 12), revoke("b", 11)}),
       "RootCommand revisions are not ordered"},
      {"duplicate id", events(10, 12, {revoke("a", 11), revoke("a", 11)}),
       "RootCommand has an empty or duplicate command id"},
      {"type 2", events(10, 12, {typed(v1::ROOT_COMMAND_TYPE_INVALIDATE_CACHE)}),
       "RootCommand InvalidateCache is not implemented by OwnerFs"},
      {"type 7", events(10, 12, {typed(static_cast<v1::RootCommandType>(7))}),
       "RootCommand has an unknown command type"},
      {"type 0", events(10, 12, {typed(v1::ROOT_COMMAND_TYPE_UNSPECIFIED)}),
       "RootCommand has unspecified command type"},
      {"generation 0", events(10, 12, {no_generation}), "RootCommand has invalid root identity"},
      {"compacted", compacted(10, 20, 21, 3), nullptr},
      {"compacted for another revision", compacted(9, 20, 21, 1),
       "RootCommandBatchCompacted has invalid diagnostic cursor"},
      {"reason 0", compacted(10, 20, 21, 0),
       "RootCommandBatchCompacted has invalid recovery reason"},
      {"reason 4", compacted(10, 20, 21, 4),
       "RootCommandBatchCompacted has invalid recovery reason"},
  };
  for (const auto& c : cases) {
    auto r = roots::check_command_batch(c.reply, 10);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // an accepted reply.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_PROTOCOL_VIOLATION) << c.name;
      EXPECT_EQ(r.error().message(), c.refusal) << c.name;
    }
  }
  // An unsupported reply is an accepted answer, not an error: it comes back as its own alternative
  // with the message intact.
  v1::RootCommandBatchReply unsupported;
  unsupported.mutable_unsupported()->set_message("no history");
  auto u = roots::check_command_batch(unsupported, 10);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(std::get<roots::RootCommandsUnsupported>(*u).message, "no history");
  // Goes beyond acceptance: neither command may be dropped or merged when both carry revision 11.
  auto two = roots::check_command_batch(events(10, 12, {revoke("a", 11), revoke("b", 11)}), 10);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(std::get<roots::RootCommandEvents>(*two).commands.size(), 2u);
}

}  // namespace
