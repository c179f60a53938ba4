// Peer range groups: ops that share a peer context go out in one request;
// a failed attempt moves ops to their next candidate (a failed multi-op
// group is first retried op by op), corrupt copies are reported as suspects,
// and bytes are published only while every grant used still holds.
#include <cstring>

#include "src/node/call_deadline/call_deadline.h"
#include "src/node/read/engine/route.h"

namespace qel::node::read::engine::remote {

namespace {

using qel_error::ErrorKind;

// Holds references to the caller's data, so it must not outlive the read_remote_ranges call that
// builds it. The candidate lists are filled once and indexed by the op's position in the batch;
// afterwards only the cursors move.
struct RangeContext {
  const DfsReadEngine& engine;
  const ReadBatch& batch;
  const std::vector<ChunkSources>& sources;
  std::span<std::uint8_t> output;
  Instant deadline;
  bool native;
  std::vector<std::vector<SourceCandidate>> candidates;  // per op
};

// An op's cursor is the index of the candidate it tries next, and pending lists the ops for the
// coming round. The last error is kept so that an op running out of candidates can report why the
// peers failed.
struct PeerRangeProgress {
  std::vector<std::size_t> cursors;
  std::vector<std::size_t> pending;
  std::optional<Error> last_error;
};

using Group = std::vector<std::size_t>;

// These errors concern the caller's right to read rather than one copy, so the whole read stops
// instead of trying the next candidate.
bool authority_lost(const Error& e) {
  return e.kind() == ErrorKind::PermissionDenied || e.kind() == ErrorKind::Unauthenticated;
}

// The cursor must be below the op's candidate count; group_pending_ranges checks this before the
// first use in each round.
ResolvedReadOp resolved(const RangeContext& ctx, const PeerRangeProgress& p, std::size_t i) {
  return ResolvedReadOp{ctx.candidates[i][p.cursors[i]], ctx.batch.ops[i]};
}

// Runs one attempt within its share of the deadline: with distribution on,
// the time left divided by the candidates left; an attempt that outlives its
// share is dropped.
template <class Attempt>
Status try_peer_before(const DfsReadEngine& engine, Attempt&& attempt, Instant deadline,
                       std::size_t remaining) {
  if (engine.read_parallelism() < 2) return call_deadline::within(deadline, attempt);
  const auto& clock = engine.clock();
  const Instant now = clock.steady_now();
  const auto left = deadline > now ? deadline - now : Instant::duration::zero();
  // The lower bound prevents a division by zero, and the upper one keeps the signed cast positive.
  // With 900 ms left and 3 candidates the share is 300 ms; if that attempt fails at once, the next
  // gets about 900 / 2 = 450 ms.
  const auto n = std::clamp<std::size_t>(remaining, 1, 4294967295u);
  const Instant share = now + left / static_cast<std::int64_t>(n);
  auto exhausted = [] {
    return qel_error::fail(qel_error::code::CLIENT_DEADLINE_EXCEEDED,
                           "peer attempt exhausted its share of the read deadline");
  };
  if (share <= now) return exhausted();
  auto r = call_deadline::within(share, attempt);
  if (clock.steady_now() >= share && (!r || r.error().kind() == ErrorKind::DeadlineExceeded)) {
    return exhausted();
  }
  if (!r) return r;
  if (clock.steady_now() > share) return exhausted();
  return r;
}

void note_suspect_copy(const DfsReadEngine& engine, const Error& e, const SourceCandidate& c) {
  // Only corrupt data speaks against the copy itself; a timeout or refused connection says nothing
  // about its bytes.
  if (e.code() != qel_error::code::NODE_TRANSFER_CORRUPT_DATA) return;
  const auto* node = c.location.node();
  if (node == nullptr || !c.data_endpoint) return;
  engine.suspects().report(
      SuspectCopy{node->node_id, *c.data_endpoint, c.chunk_id, node->node_epoch});
}

// Places each pending op in the first group whose lead has the same peer context, or starts a new
// group. Ops for c1 and c3 on one peer and c2 on another become {c1, c3} and {c2}. A single op
// without candidates left fails the whole batch.
Result<std::vector<Group>> group_pending_ranges(RangeContext& ctx, PeerRangeProgress& p) {
  std::vector<Group> groups;
  for (auto i : p.pending) {
    if (p.cursors[i] >= ctx.candidates[i].size()) {
      if (p.last_error) {
        Error e = std::move(*p.last_error);
        p.last_error.reset();
        return std::unexpected(std::move(e));
      }
      return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
                             "committed Chunk has no readable copy");
    }
    const bool crc = is_crc32c_object(find_sources(ctx.sources, ctx.batch.ops[i].chunk_id));
    bool placed = false;
    // A CRC32C op always travels alone, since read_crc32c_range takes one object for the whole
    // request. The lead test below keeps other ops from joining its group.
    if (!crc) {
      const auto mine = resolved(ctx, p, i);
      for (auto& g : groups) {
        const auto lead = g.front();
        if (is_crc32c_object(find_sources(ctx.sources, ctx.batch.ops[lead].chunk_id))) continue;
        if (!same_peer_context(mine, resolved(ctx, p, lead))) continue;
        g.push_back(i);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({i});
  }
  return groups;
}

// A grant can lapse while the request is in flight, so this runs after the transport returns and
// before staged bytes are copied to the output.
Status publish_checked(RangeContext& ctx, const PeerReadBatch& request) {
  for (const auto& r : request.ops) {
    if (!ctx.engine.source_matches(ctx.batch, r.candidate)) {
      return std::unexpected(denied("native peer read authority expired before publication"));
    }
  }
  return {};
}

// Call this once per failed op and round; a second call would skip a candidate and queue the op
// twice.
void advance(PeerRangeProgress& p, std::size_t i) {
  ++p.cursors[i];
  p.pending.push_back(i);
}

Status retry_group_singly(RangeContext& ctx, PeerRangeProgress& p, const Group& group,
                          const PeerReadBatch& request) {
  // A lone op has just failed on this candidate, so repeating it gains nothing. In a larger group
  // one bad op may have failed the rest, so each is tried again on the same peer by itself.
  if (group.size() == 1) {
    advance(p, group.front());
    return {};
  }
  for (std::size_t k = 0; k < group.size(); ++k) {
    const auto i = group[k];
    PeerReadBatch one{request.file_version_id, request.layout_root_id, {request.ops[k]}};
    // The target holds this op alone, so it starts at 0; the op's real place is taken from the
    // batch when the bytes are copied.
    one.ops.front().op.output_offset = 0;
    std::vector<std::uint8_t> target(static_cast<std::size_t>(one.ops.front().op.length));
    auto r = try_peer_before(
        ctx.engine, [&] { return ctx.engine.transport().read_ranges(one, target); }, ctx.deadline,
        ctx.candidates[i].size() - p.cursors[i]);
    if (!r) {
      if (authority_lost(r.error())) {
        ctx.engine.invalidate_native_batch_authority(ctx.batch);
        return r;
      }
      // If this node's own authority is gone, no other candidate can help, so that error is
      // returned instead of the peer's.
      if (auto s = ctx.engine.read_authority().snapshot(); !s) {
        return std::unexpected(std::move(s).error());
      }
      note_suspect_copy(ctx.engine, r.error(), one.ops.front().candidate);
      p.last_error = std::move(r).error();
      // Only the failed op moves on; those that succeeded are already copied and do not return to
      // pending.
      advance(p, i);
      continue;
    }
    if (auto v = publish_checked(ctx, one); !v) return v;
    std::memcpy(ctx.output.data() + ctx.batch.ops[i].output_offset, target.data(), target.size());
  }
  return {};
}

Status read_range_group(RangeContext& ctx, PeerRangeProgress& p, const Group& group) {
  PeerReadBatch request;
  // The version is present here because read_remote_ranges rejects a batch without one.
  request.file_version_id = *ctx.batch.file_version_id;
  request.layout_root_id = ctx.batch.layout_root_id;
  std::uint64_t total = 0;
  std::size_t remaining = std::numeric_limits<std::size_t>::max();
  for (auto i : group) {
    auto r = resolved(ctx, p, i);
    // Ops are packed back to back whatever their places in the output: lengths 10 and 20 get
    // offsets 0 and 10, for a total of 30.
    r.op.output_offset = total;
    total += r.op.length;
    request.ops.push_back(std::move(r));
    // The op with the fewest candidates left sets the divisor for the group's time share.
    remaining = std::min(remaining, ctx.candidates[i].size() - p.cursors[i]);
  }
  const auto& first_op = ctx.batch.ops[group.front()];
  // Staging can be skipped only when a single op fills the entire output from offset 0, as the
  // packed layout and the output are then the same.
  const bool direct = ctx.native && ctx.batch.ops.size() == 1 && group.size() == 1 &&
                      first_op.output_offset == 0 && total == ctx.output.size();
  std::vector<std::uint8_t> staging;
  if (!direct) staging.resize(static_cast<std::size_t>(total));
  std::span<std::uint8_t> target = direct ? ctx.output : std::span<std::uint8_t>(staging);
  const ChunkSources* entry = find_sources(ctx.sources, first_op.chunk_id);
  const bool crc = is_crc32c_object(entry);
  auto r = try_peer_before(
      ctx.engine,
      [&] {
        return crc ? ctx.engine.transport().read_crc32c_range(request, *entry->object, target)
                   : ctx.engine.transport().read_ranges(request, target);
      },
      ctx.deadline, remaining);
  if (!r) {
    Error e = std::move(r).error();
    if (authority_lost(e)) {
      ctx.engine.invalidate_native_batch_authority(ctx.batch);
      return std::unexpected(std::move(e));
    }
    if (auto s = ctx.engine.read_authority().snapshot(); !s) {
      return std::unexpected(std::move(s).error());
    }
    // An error for several ops cannot be tied to one copy; the single retries report the culprit
    // in that case.
    if (request.ops.size() == 1) note_suspect_copy(ctx.engine, e, request.ops.front().candidate);
    // With distribution on, a slow peer is not asked again op by op, as each retry would use up
    // more of the deadline. The whole group moves to its next candidates.
    if (ctx.engine.read_parallelism() >= 2 && e.kind() == ErrorKind::DeadlineExceeded) {
      p.last_error = std::move(e);
      for (auto i : group) advance(p, i);
      return {};
    }
    p.last_error = std::move(e);
    return retry_group_singly(ctx, p, group, request);
  }
  if (auto v = publish_checked(ctx, request); !v) return v;
  if (!direct) {
    for (std::size_t k = 0; k < group.size(); ++k) {
      const auto& op = ctx.batch.ops[group[k]];
      std::memcpy(ctx.output.data() + op.output_offset,
                  staging.data() + request.ops[k].op.output_offset,
                  static_cast<std::size_t>(op.length));
    }
  }
  return {};
}

}  // namespace

bool remote_eligible(const DfsReadEngine& engine, const SourceCandidate& c) {
  const auto* node = c.location.node();
  return node != nullptr && c.state == qel::dfs::CopyState::Ready &&
         c.role != qel::dfs::CopyRole::ExternalCommitted && node->node_id != engine.node_id();
}

Status read_remote_ranges(const DfsReadEngine& engine, const ReadBatch& batch,
                          const std::vector<ChunkSources>& sources, std::span<std::uint8_t> output,
                          std::optional<Instant> deadline, bool native) {
  if (!batch.file_version_id) {
    return std::unexpected(invalid("DFS peer read requires a fixed FileVersion"));
  }
  RangeContext ctx{engine, batch, sources, output, deadline ? *deadline : engine.default_deadline(),
                   native, {}};
  ctx.candidates.resize(batch.ops.size());
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    // The server's candidate order is kept and decides who is asked first. An op with no eligible
    // copy gets an empty list and fails in the first round, unless its length is zero.
    if (const auto* entry = find_sources(sources, batch.ops[i].chunk_id)) {
      for (const auto& c : entry->candidates) {
        if (remote_eligible(engine, c)) ctx.candidates[i].push_back(c);
      }
    }
  }
  PeerRangeProgress p;
  p.cursors.assign(batch.ops.size(), 0);
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    if (batch.ops[i].length != 0) p.pending.push_back(i);
  }
  while (!p.pending.empty()) {
    auto groups = group_pending_ranges(ctx, p);
    if (!groups) return std::unexpected(std::move(groups).error());
    // Must be cleared before the groups run, because failed ops are appended for the next round.
    // The loop ends because each op in a round is either served or moves its cursor forward, and a
    // cursor past the last candidate returns an error.
    p.pending.clear();
    for (const auto& g : *groups) {
      if (auto r = read_range_group(ctx, p, g); !r) return r;
    }
  }
  return {};
}

}  // namespace qel::node::read::engine::remote
