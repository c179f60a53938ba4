#pragma once
// Whether a transaction condition holds against one state, and the session
// and root-command predicates the state's reads use. Pure reads: they never
// change the state, never wait and never fail. "Now" is passed in, so the
// clock stays injectable.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/store/model/meta_entity.h"
#include "src/meta/store/state/state.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::state::conditions {

bool condition_matches(const state::State& state, const txn::TxnCondition& condition,
                       std::uint64_t now_unix_ms);

inline model::MetaKey entity_key(const model::MetaEntity& entity) {
  return model::entity_key(entity);
}

// The node's current session is `session_id` and is live at `now`.
bool current_session_matches(const state::State& state, std::string_view node_id,
                             std::string_view session_id, std::uint64_t now_unix_ms);
// The root exists at `root_epoch` with `session_id` as its home session, and
// that session is the current live session of the root's home node.
bool root_session_matches(const state::State& state, std::string_view root_id,
                          std::uint64_t root_epoch, std::string_view session_id,
                          std::uint64_t now_unix_ms);
// Some stored root command addresses the root at that epoch and generation.
bool has_pending_root_command(const state::State& state, std::string_view root_id,
                              std::uint64_t root_epoch, std::uint64_t access_generation);

qel_error::Error invalid_contract(std::string_view message);

}  // namespace qel::meta::store::state::conditions
