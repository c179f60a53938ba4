#pragma once
// The store's own maintenance of owner-root authority: removing stale root
// access grants (and capturing the root epoch watermark), and removing
// acknowledged root commands once both have left the retained history. Each
// call looks at a bounded slice of keys from a cursor the engine keeps.

#include <cstdint>
#include <functional>
#include <optional>

#include "lib/error/error.h"
#include "src/meta/store/state/replay/replay.h"
#include "src/meta/store/state/state.h"

namespace qel::meta::store::state::cleanup {

inline constexpr std::string_view kGrantCaller = "meta-maintenance/root-grants";
inline constexpr std::string_view kCommandCaller = "meta-maintenance/root-commands";

struct PreparedCleanup {
  State state;
  records::RecordDecision decision;
};

// The framed size of a record holding `decision`; supplied by the log, which
// owns the framing. Without it the framed limit is not checked here.
using FrameSize = std::function<qel_error::Result<std::uint64_t>(const records::RecordDecision&)>;

// None when there is nothing to do.
qel_error::Result<std::optional<PreparedCleanup>> prepare_root_grant_cleanup(
    const State& state, std::optional<MetaKey>& cursor, std::uint64_t now_unix_ms,
    std::uint64_t record_limit, std::uint64_t item_budget, const FrameSize& frame_size = {});

qel_error::Result<std::optional<PreparedCleanup>> prepare_root_command_cleanup(
    const State& state, std::optional<MetaKey>& cursor, std::uint64_t now_unix_ms,
    std::uint64_t record_limit, std::uint64_t item_budget, const FrameSize& frame_size = {});

}  // namespace qel::meta::store::state::cleanup
