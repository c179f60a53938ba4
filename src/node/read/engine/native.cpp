// Native asynchronous batch reads: the reply comes from the "reply" pool
// under the reply budget, long plans are read in slices through the
// replicated route, and the reply is published as shared bytes only while
// the authority taken at the start still holds.
#include <algorithm>
#include <cstring>
#include <limits>

#include "src/node/bridge/bridge.h"
#include "src/node/read/engine/engine.h"
#include "src/node/read/engine/route.h"

namespace qel::node::read::engine {

namespace {

// These two kinds mean the read itself was refused, so read_native_parts_async drops the authority
// held for the batch. Other errors leave it in place.
bool lost_authority(const Error& e) {
  return e.kind() == qel_error::ErrorKind::PermissionDenied ||
         e.kind() == qel_error::ErrorKind::Unauthenticated;
}

// Whether the ops, in plan order, tile [0, len) with no gap.
bool tiles_reply(const ReadBatch& plan, std::uint64_t len) {
  // Stops at the first op that does not begin where the ops before it ended. Ops (0, 4) and (8, 4)
  // against a length of 12 stop at sum 4 and fail. Ops that tile but come out of order fail too,
  // which costs the caller no more than a needless zero fill.
  std::uint64_t sum = 0;
  for (const auto& op : plan.ops) {
    if (op.output_offset != sum) break;
    // Saturates instead of wrapping, so that a huge length cannot bring the sum back round to len.
    sum = op.length > std::numeric_limits<std::uint64_t>::max() - sum
              ? std::numeric_limits<std::uint64_t>::max()
              : sum + op.length;
  }
  return sum == len;
}

}  // namespace

asio::awaitable<Result<admission::SharedReplyBytes>> DfsReadEngine::read_native_unified_async(
    ReadBatch plan, std::uint64_t reply_len, Instant deadline, admission::ReadScope scope) const {
  // The empty overlay makes read_native_reply_async skip the overlay step and the zero fill that
  // an overlay forces.
  auto read = read_native_reply_async(std::move(plan), reply_len, deadline, std::move(scope), {});
  co_return co_await std::move(read);
}

asio::awaitable<Result<admission::SharedReplyBytes>> DfsReadEngine::read_native_overlay_async(
    ReadBatch plan, std::uint64_t reply_len, Instant deadline, admission::ReadScope scope,
    NativeOverlay overlay) const {
  if (!overlay) co_return std::unexpected(invalid("native overlay read requires an overlay"));
  auto read =
      read_native_reply_async(std::move(plan), reply_len, deadline, std::move(scope), overlay);
  co_return co_await std::move(read);
}

asio::awaitable<Result<admission::SharedReplyBytes>> DfsReadEngine::read_native_reply_async(
    ReadBatch plan, std::uint64_t reply_len, Instant deadline, admission::ReadScope scope,
    NativeOverlay overlay) const {
  // Runs before any budget is taken, so a bad plan costs no allocation. The plan is held by value
  // in this coroutine, which keeps the references handed to the part reads valid across every
  // suspension.
  if (auto v = validate_native_read_plan(plan, reply_len); !v) {
    co_return std::unexpected(std::move(v).error());
  }
  // Taken before the wait for budget, so that a change during the wait, the reads or the overlay
  // is caught by the check at the end.
  auto snap = authority_->snapshot();
  if (!snap) co_return std::unexpected(std::move(snap).error());
  // Waiting for budget and a pooled buffer is a blocking step.
  auto allocation = reply_allocation(reply_len);
  // The offloaded step borrows this raw pointer, so the engine must outlive it.
  const qel::clock::Clock* clock = clock_.get();
  auto take = [allocation, deadline, clock] { return allocation.allocate(deadline, *clock); };
  auto taking = bridge::offload(std::move(take));
  auto taken = co_await std::move(taking);
  // Two layers can fail: the outer result belongs to the offload, the inner one to the allocation.
  if (!taken) co_return std::unexpected(taken.error().to_error());
  if (!*taken) co_return std::unexpected(std::move(*taken).error());
  admission::NativeReadReply reply = std::move(**taken);
  // A reused buffer holds old bytes; bytes no op writes must read as zero.
  auto view = reply.buffer.write_view();
  // Ranges the overlay leaves alone must read as zero too.
  if (overlay || !tiles_reply(plan, reply_len)) {
    std::fill(view.begin(), view.end(), std::uint8_t{0});
  }
  // Each op lands directly in the reply at its own output offset, so there is no assembly step
  // afterwards.
  auto parts = read_native_parts_async(plan, view, deadline, scope.owner);
  if (auto r = co_await std::move(parts); !r) co_return std::unexpected(std::move(r).error());
  if (overlay) {
    // Runs after the reads, so its bytes replace what they wrote. The captured overlay and view
    // stay valid because this frame is suspended until the step ends.
    auto lay = [&overlay, view] { return overlay(view); };
    auto laying = bridge::offload(std::move(lay));
    auto laid = co_await std::move(laying);
    if (!laid) co_return std::unexpected(laid.error().to_error());
    if (!*laid) co_return std::unexpected(std::move(*laid).error());
  }
  // Must stay the last step before publishing: on failure the filled buffer is dropped and the
  // caller sees none of it.
  if (auto c = authority_->check_snapshot(*snap); !c) {
    co_return std::unexpected(std::move(c).error());
  }
  co_return admission::SharedReplyBytes(std::move(reply));
}

asio::awaitable<Status> DfsReadEngine::read_native_parts_async(
    const ReadBatch& plan, std::span<std::uint8_t> reply, std::optional<Instant> deadline,
    std::shared_ptr<const void> scope_owner) const {
  // At least 1, since a configured 0 would give the loop below a step of 0 and it would not end.
  // With 10 ops and a limit of 4 the slices are [0, 4), [4, 8) and [8, 10).
  const std::size_t per =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, config_.max_ops_per_batch));
  const std::size_t n = plan.ops.size();
  if (n <= per) {
    auto read = ReplicatedSources::read_async(*this, plan, reply, true, deadline, scope_owner);
    auto r = co_await std::move(read);
    if (!r && lost_authority(r.error())) invalidate_native_batch_authority(plan);
    co_return r;
  }
  for (std::size_t start = 0; start < n; start += per) {
    ReadBatch slice;
    // A slice keeps the plan's ids and the ops' absolute output offsets, which is why each slice
    // is given the whole reply span.
    slice.layout_root_id = plan.layout_root_id;
    slice.file_version_id = plan.file_version_id;
    const std::size_t end = std::min(n, start + per);
    slice.ops.assign(plan.ops.begin() + static_cast<std::ptrdiff_t>(start),
                     plan.ops.begin() + static_cast<std::ptrdiff_t>(end));
    // Lookahead goes out once, with the slice that finishes the plan.
    if (end == n) slice.lookahead = plan.lookahead;
    auto read = ReplicatedSources::read_async(*this, slice, reply, true, deadline, scope_owner);
    auto r = co_await std::move(read);
    if (!r) {
      // The first failing slice ends the read. Earlier slices have already written to the reply,
      // so the caller must discard it on error.
      if (lost_authority(r.error())) invalidate_native_batch_authority(slice);
      co_return r;
    }
  }
  co_return Status{};
}

Result<admission::SharedReplyBytes> DfsReadEngine::compose_native_prefetch_reply(
    std::optional<admission::SharedReplyBytes> first,
    std::vector<admission::SharedReplyBytes> further, std::uint64_t expected_len,
    std::optional<admission::NativeReadReply> reply) const {
  // A lone part is handed on without a copy, and the admitted reply buffer is not needed.
  if (further.empty()) {
    if (first) return std::move(*first);
    return std::unexpected(invalid("empty native prefetch reply"));
  }
  if (!reply) return std::unexpected(invalid("native prefetch assembly not admitted"));
  auto out = reply->buffer.write_view();
  std::uint64_t at = 0;
  auto place = [&](const admission::SharedReplyBytes& part) -> Status {
    const auto bytes = part.bytes();
    std::uint64_t end = 0;
    // Checked before the copy, against both the expected length and the real buffer. With 6 bytes
    // placed and 8 expected, a part of 4 would end at 10 and is refused.
    if (__builtin_add_overflow(at, bytes.size(), &end) || end > expected_len || end > out.size()) {
      return std::unexpected(invalid("native prefetch reply overrun"));
    }
    // An empty part may have a null data pointer, which memcpy must not be given even for 0 bytes.
    if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
    if (work_) work_->copy("prefetch_parts_to_reply", bytes.size());
    at = end;
    return {};
  };
  if (first) {
    if (auto p = place(*first); !p) return std::unexpected(std::move(p).error());
  }
  for (const auto& part : further) {
    if (auto p = place(part); !p) return std::unexpected(std::move(p).error());
  }
  // Overruns were refused while placing, so this catches a short total: parts of 3 and 4 bytes
  // against 8 end at 7.
  if (at != expected_len) return std::unexpected(invalid("native prefetch reply incomplete"));
  return admission::SharedReplyBytes(std::move(*reply));
}

}  // namespace qel::node::read::engine
