// Distribution of peer reads: candidates rotated per read and per chunk, and
// striped reads that cut ops into fixed-size pieces read from different
// nodes in parallel.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lib/thread/thread.h"
#include "src/node/read/engine/route.h"

namespace qel::node::read::engine::distribution {

namespace {

constexpr std::size_t kMaxPieces = 128;

struct Piece {
  std::string chunk_id;
  std::uint64_t chunk_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t output_offset = 0;
};

// Shifts the starting candidate by node, so that nodes on the same ticket tend to begin with
// different peers. Unsigned overflow simply wraps. For example, "ab" gives 97 * 31 + 98 = 3105.
std::uint64_t node_hash(const std::string& id) {
  std::uint64_t h = 0;
  for (unsigned char b : id) h = h * 31 + b;
  return h;
}

std::vector<std::string> eligible_nodes(const DfsReadEngine& engine, const ReadBatch& batch,
                                        const ChunkSources& entry, bool need_match) {
  std::set<std::string> nodes;
  for (const auto& c : entry.candidates) {
    if (!remote::remote_eligible(engine, c)) continue;
    if (need_match && !engine.source_matches(batch, c)) continue;
    nodes.insert(c.location.node()->node_id);
  }
  return {nodes.begin(), nodes.end()};
}

// Runs `work(i)` for i in [0, n) with at most `width` in flight; returns the
// error of the first failure to finish.
template <class Work>
Status run_bounded(std::size_t n, std::size_t width, Work&& work) {
  std::mutex mu;
  std::size_t next = 0;
  std::optional<Error> first_error;
  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mu);
        if (next >= n) return;
        i = next++;
      }
      auto r = work(i);
      if (!r) {
        std::lock_guard lock(mu);
        if (!first_error) first_error = std::move(r).error();
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(width, n); ++t) {
    auto started = qel_thread::start("qel-read-fan-" + std::to_string(t), worker);
    if (!started) break;  // fewer in flight; the calling thread still works through all
    threads.push_back(std::move(*started));
  }
  worker();
  // The threads use this frame's locals, so they must be joined before it returns; after that
  // first_error can be read without the lock.
  for (auto& t : threads) t.join();
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace

std::vector<ChunkSources> distributed_sources(const DfsReadEngine& engine, const ReadBatch& batch,
                                              const std::vector<ChunkSources>& sources) {
  std::vector<ChunkSources> out = sources;
  const std::uint64_t base = engine.take_distribution_ticket() + node_hash(engine.node_id());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& cands = out[i].candidates;
    std::erase_if(cands,
                  [&](const SourceCandidate& c) { return !engine.source_matches(batch, c); });
    const std::size_t n = cands.size();
    if (n > 0) {
      // With a base of 7 and 3 candidates per chunk, the first chunk starts at candidate 1 and the
      // second at 2.
      const std::size_t g = static_cast<std::size_t>((base + i) % n);
      if (g != 0)
        std::rotate(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(g), cands.end());
    }
    if (n >= 2) {
      // Lower load wins, and a stable sort keeps the rotation among equals: loads A 5, B 0, C 0
      // rotated to C, A, B end as C, B, A.
      std::stable_sort(cands.begin(), cands.end(),
                       [](const auto& a, const auto& b) { return a.load_hint < b.load_hint; });
    }
  }
  return out;
}

// Returns false when striping does not apply, before a byte of output is written, so the caller
// can read another way. True means the pieces were read and the authority still held afterwards;
// after an error the output may be partly filled.
Result<bool> read_distributed_ranges(const DfsReadEngine& engine, const ReadBatch& batch,
                                     const std::vector<ChunkSources>& sources,
                                     std::span<std::uint8_t> output,
                                     std::optional<Instant> deadline) {
  if (engine.read_parallelism() < 2 || !engine.transport().supports_async_native_read() ||
      !batch.file_version_id || batch.ops.empty() || sources.empty()) {
    return false;
  }
  std::vector<Piece> pieces;
  std::set<std::string> batch_nodes;
  for (const auto& op : batch.ops) {
    const ChunkSources* entry = find_sources(sources, op.chunk_id);
    if (entry == nullptr) return false;
    const auto nodes = eligible_nodes(engine, batch, *entry, true);
    batch_nodes.insert(nodes.begin(), nodes.end());
    // An op with fewer than two eligible nodes stays in one piece. Otherwise a length of 10 with a
    // stripe of 4 gives pieces of 4, 4 and 2.
    const std::uint64_t size =
        nodes.size() >= 2 ? engine.stripe_bytes() : std::max<std::uint64_t>(op.length, 1);
    for (std::uint64_t done = 0; done < op.length; done += size) {
      Piece p;
      p.chunk_id = op.chunk_id;
      if (__builtin_add_overflow(op.chunk_offset, done, &p.chunk_offset)) {
        return std::unexpected(invalid("distributed chunk offset overflow"));
      }
      if (__builtin_add_overflow(op.output_offset, done, &p.output_offset)) {
        return std::unexpected(invalid("distributed output overflow"));
      }
      p.length = std::min(size, op.length - done);
      if (pieces.size() >= kMaxPieces) return false;
      pieces.push_back(std::move(p));
    }
  }
  // Nodes are counted over the batch, so two unsplit ops held by two different nodes still
  // qualify.
  if (pieces.size() < 2 || batch_nodes.size() < 2) return false;
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.output_offset < b.output_offset;
  });
  std::uint64_t prev_end = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    // Sorting by output offset makes the previous end enough to find an overlap. Disjoint slices
    // are what let the threads write to output without a lock.
    if (i > 0 && p.output_offset < prev_end) return false;  // overlapping ranges are not striped
    std::uint64_t end = 0;
    if (__builtin_add_overflow(p.output_offset, p.length, &end)) {
      return std::unexpected(invalid("distributed range overflow"));
    }
    if (end > output.size()) return std::unexpected(invalid("distributed range exceeds output"));
    prev_end = end;
  }
  const Instant until = deadline ? *deadline : engine.default_deadline();
  // Taken before the first peer read and checked after the threads are joined, so a stop or expiry
  // during the reads fails the call.
  auto snap = engine.read_authority().snapshot();
  if (!snap) return std::unexpected(std::move(snap).error());
  const auto rotated = distributed_sources(engine, batch, sources);
  std::vector<ChunkSources> entries;
  for (const auto& p : pieces) {
    const ChunkSources* entry = find_sources(rotated, p.chunk_id);
    if (entry == nullptr) return std::unexpected(invalid("distributed source disappeared"));
    entries.push_back(*entry);
  }
  auto piece_read = [&](std::size_t i) -> Status {
    const auto& p = pieces[i];
    ChunkSources entry = entries[i];
    // distributed_sources has already dropped candidates that do not match, so the match is not
    // repeated.
    const auto nodes = eligible_nodes(engine, batch, entry, false);
    if (nodes.size() >= 2) {
      // Pieces take nodes in turn: with nodes A and B, pieces 0 to 3 prefer A, B, A, B. The other
      // candidates stay behind in their rotated, load-sorted order.
      const std::string& preferred = nodes[i % nodes.size()];
      std::stable_partition(entry.candidates.begin(), entry.candidates.end(),
                            [&](const SourceCandidate& c) {
                              const auto* n = c.location.node();
                              return n != nullptr && n->node_id == preferred;
                            });
    }
    ReadBatch one;
    one.layout_root_id = batch.layout_root_id;
    one.file_version_id = batch.file_version_id;
    // The output offset is 0 because the slice below already begins at the piece's place.
    one.ops.push_back(ChunkReadOp{p.chunk_id, p.chunk_offset, p.length, 0});
    auto slice = output.subspan(static_cast<std::size_t>(p.output_offset),
                                static_cast<std::size_t>(p.length));
    auto r = remote::read_remote_ranges(engine, one, {std::move(entry)}, slice, until, true);
    // A failure seen at or past the deadline is reported as the deadline's, whatever its cause; a
    // read that succeeds late still counts.
    if (!r && engine.clock().steady_now() >= until) {
      return std::unexpected(unavailable("distributed read deadline exceeded"));
    }
    return r;
  };
  if (auto r = run_bounded(pieces.size(), static_cast<std::size_t>(engine.read_parallelism()),
                           piece_read);
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto c = engine.read_authority().check_snapshot(*snap); !c) {
    return std::unexpected(std::move(c).error());
  }
  return true;
}

}  // namespace qel::node::read::engine::distribution
