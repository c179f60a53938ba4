// The root commands of a Home session.

#include "src/meta/owner_roots/authority_parts.h"

namespace qel::meta::owner_roots {

using namespace rules;

namespace {

// Hands root commands to the Home session they name and stores that session's acknowledgement.
// Both readers ask the store's watch for events after the caller's revision; when the answer is
// not a list of events, they fall back to listing the commands from a snapshot. The polling reader
// also checks the session first and returns a cursor for the next call. The acknowledgement is a
// conditional transaction that keeps the ack as its outcome. Commands are matched on node and
// session together, so one meant for an earlier session of a node does not reach its successor.
bool addressed_to(const RootCommandRecord& c, std::string_view node, std::string_view session) {
  return c.home_node_id == node && c.home_session_id == session;
}

// The session's commands among the change events, in event order.
std::vector<WatchedRootCommand> select_commands(const std::vector<model::WatchEvent>& events,
                                                std::string_view node, std::string_view session) {
  std::vector<WatchedRootCommand> out;
  for (const auto& e : events) {
    // An event can come without an entity, and then there is no record to test.
    if (!e.entity) continue;
    const auto* c = e.entity->as<RootCommandRecord>();
    if (c != nullptr && addressed_to(*c, node, session)) out.push_back({*c, e.revision});
  }
  return out;
}

}  // namespace

Task<ResynchronizedCommands> RootCommands::resynchronize_commands(std::string node_id,
                                                                  std::string session_id) {
  // The session check and the listing below both use this one view, so they are answered from the
  // same view of the store.
  QEL_CO_TRY(view, co_await ctx_.store().read_view());
  MetaRead q = kind::CurrentNodeSession{node_id};
  QEL_CO_TRY(snap, view.read(std::move(q)));
  const NodeSession* s = snap.entity ? snap.entity->as<NodeSession>() : nullptr;
  // The expiry instant itself already counts as expired: with an expiry of 5000, a clock of 4999
  // passes and 5000 is refused.
  if (s == nullptr || s->session_id != session_id || s->expires_at_unix_ms <= ctx_.now_unix_ms()) {
    co_return invalid(kSessionNotCurrent);
  }
  QEL_CO_TRY(all, view.snapshot());
  ResynchronizedCommands out;
  out.revision = all.first;
  for (const MetaEntity& e : all.second) {
    const auto* c = e.as<RootCommandRecord>();
    if (c != nullptr && addressed_to(*c, node_id, session_id)) {
      // A snapshot entity is not paired with an event here, so the commands listed all carry the
      // snapshot's revision.
      out.commands.push_back({*c, all.first});
    }
  }
  co_return out;
}

Task<std::vector<WatchedRootCommand>> RootCommands::watch_root_commands(std::string node_id,
                                                                        std::string session_id,
                                                                        std::uint64_t after) {
  QEL_CO_TRY(batch, co_await ctx_.store().watch(after, kWatchEvents));
  if (const auto* events = std::get_if<model::WatchEvents>(&batch.value)) {
    co_return select_commands(events->events, node_id, session_id);
  }
  QEL_CO_TRY(resync, co_await resynchronize_commands(node_id, session_id));
  co_return std::move(resync.commands);
}

Task<RootCommandBatch> RootCommands::poll_root_command_batch(std::string node_id,
                                                             std::string session_id,
                                                             std::uint64_t after) {
  QEL_CO_CHECK(co_await ctx_.require_current_live_session(node_id, session_id));
  QEL_CO_TRY(batch, co_await ctx_.store().watch(after, kWatchEvents));
  if (const auto* events = std::get_if<model::WatchEvents>(&batch.value)) {
    // The next cursor must lie beyond both the batch's start and the caller's position, and beyond
    // each event. With after 7 and next 10, events at 8 and 9 pass; an event at 10, or a next of
    // 7, is refused. Otherwise a caller could poll the same place again or skip an event.
    bool valid = events->after < events->next_revision && after < events->next_revision;
    for (const auto& e : events->events) valid = valid && e.revision < events->next_revision;
    if (!valid) co_return invalid("root command batch cursor did not advance");
    co_return batch::Events{select_commands(events->events, node_id, session_id), events->after,
                            events->next_revision};
  }
  QEL_CO_TRY(resync, co_await resynchronize_commands(node_id, session_id));
  // The next cursor comes from the snapshot's revision and not from after, because the snapshot
  // already covers the changes up to that revision.
  co_return batch::Events{std::move(resync.commands), after, saturating_next(resync.revision)};
}

Task<std::uint64_t> RootCommands::ack_revocation(AckRevocationInput in) {
  RootCommandAck ack;
  ack.command_id = in.command_id;
  ack.node_id = in.node_id;
  ack.session_id = in.session_id;
  ack.root_id = in.root_id;
  ack.message = in.message;
  ack.root_epoch = in.root_epoch;
  ack.access_generation = in.access_generation;
  ack.success = in.success;
  // The command being acknowledged is rebuilt from the ack's own fields for the RootCommandPresent
  // condition. The ack input has no invalidate_cache, so it is set to false, the value
  // deactivate_root stores.
  RootCommandRecord command;
  command.command_id = in.command_id;
  command.home_node_id = in.node_id;
  command.home_session_id = in.session_id;
  command.root_id = in.root_id;
  command.root_epoch = in.root_epoch;
  command.access_generation = in.access_generation;
  command.invalidate_cache = false;

  MetaTxn t = transaction(request_key(in.node_id, in.session_id, in.request_id),
                          StoreOperation::AckRootCommand);
  t.conditions.push_back(cond::NodeSessionCurrent{in.node_id, in.session_id});
  t.conditions.push_back(cond::RootCommandPresent{command});
  // One ack is allowed per command, node and session; a second one under a new request_id finds
  // this key taken.
  t.conditions.push_back(
      cond::Absent{MetaKey::root_command_ack(in.command_id, in.node_id, in.session_id)});
  t.mutations.push_back(mutation::Put{MetaEntity(ack)});
  record_outcome(t, result::RootCommandAck{ack});
  QEL_CO_TRY(r, co_await ctx_.commit_or_replay(std::move(t)));
  const auto* saved = std::get_if<result::RootCommandAck>(&r.value);
  if (saved == nullptr) co_return invalid("unexpected root command ACK outcome");
  // A replay returns the ack saved first. Comparing the whole record catches a reused request_id
  // whose payload differs, for example success changed from true to false.
  if (saved->ack != ack) {
    co_return invalid("request_id was already used for a different root command ACK payload");
  }
  // This is the clock at answer time and is not stored with the ack, so a replay can return a
  // different value.
  co_return ctx_.now_unix_ms();
}

}  // namespace qel::meta::owner_roots
