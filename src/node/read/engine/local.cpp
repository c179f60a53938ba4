// The local step of the route: every op a local copy can serve is read with
// the verification that copy allows; whatever cannot be served goes to peers.
#include <algorithm>
#include <utility>
#include <vector>

#include "src/node/read/engine/route.h"

namespace qel::node::read::engine {

namespace {

using qel_error::ErrorKind;

// Quarantines a missing or corrupt copy and drops its cached reader; the
// failure itself is absorbed (the ops go to peers).
Status handle_local_read_failure(const DfsReadEngine& engine, const std::string& chunk_id,
                                 ErrorKind kind) {
  if (kind == ErrorKind::NotFound || kind == ErrorKind::DataLoss) {
    engine.local().quarantine(chunk_id);
  }
  auto& cache = engine.reader_cache();
  std::lock_guard lock(cache.mu);
  (void)cache.lru.remove(chunk_id);
  return {};
}

Result<std::shared_ptr<LocalChunkReader>> find_reader(const DfsReadEngine& engine,
                                                      const std::string& chunk_id) {
  auto& cache = engine.reader_cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto* r = cache.lru.get(chunk_id)) return *r;
  }
  // Opened without the lock; a reader another read inserted meanwhile wins.
  auto opened = engine.local().open_for_range_reads(chunk_id);
  if (!opened) return opened;
  std::lock_guard lock(cache.mu);
  if (auto* r = cache.lru.get(chunk_id)) return *r;
  cache.lru.insert(chunk_id, *opened);
  return opened;
}

Status read_local_group(const DfsReadEngine& engine, const ReadBatch& batch,
                        const std::string& chunk_id, std::span<const std::size_t> ops,
                        std::span<std::uint8_t> output, std::vector<bool>& remote) {
  auto mark_all = [&] {
    for (auto i : ops) remote[i] = true;
  };
  auto reader = find_reader(engine, chunk_id);
  if (!reader) {
    if (auto h = handle_local_read_failure(engine, chunk_id, reader.error().kind()); !h) return h;
    mark_all();
    return {};
  }
  auto& r = **reader;
  bool trusted = false;
  if (batch.file_version_id) {
    using IdCheck = LocalChunkReader::IdCheck;
    auto check = r.id_check.load(std::memory_order_relaxed);
    if (check == IdCheck::Unknown) {
      auto expected = qel::dfs::ChunkObject::from_content_addressed_id(qel::dfs::ChunkId(chunk_id));
      check = !expected                 ? IdCheck::NotAddressed
              : r.object() == *expected ? IdCheck::Same
                                        : IdCheck::Differs;
      r.id_check.store(check, std::memory_order_relaxed);
    }
    if (check == IdCheck::Differs) {
      return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
                             "local Chunk catalog differs from the trusted layout content "
                             "address");
    }
    trusted = check == IdCheck::Same;
  }
  // Reused by the thread's next group: a read allocates no range list.
  thread_local std::vector<LocalRange> ranges;
  ranges.clear();
  for (auto i : ops) {
    const auto& op = batch.ops[i];
    ranges.push_back({op.chunk_offset, op.length, op.output_offset});
  }
  if (auto* m = engine.work_metrics()) m->read_check("local_probe");
  auto counts = trusted             ? r.read_or_full_scan(ranges, output)
                : r.has_crc_table() ? r.crc_ranges(ranges, output)
                                    : r.verified_ranges_into_building(ranges, output);
  if (!counts) {
    if (auto h = handle_local_read_failure(engine, chunk_id, counts.error().kind()); !h) return h;
    mark_all();
    return {};
  }
  bool short_read = false;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const std::uint64_t got = k < counts->size() ? (*counts)[k] : 0;
    if (got != batch.ops[ops[k]].length) {
      remote[ops[k]] = true;
      short_read = true;
    }
  }
  if (short_read) return handle_local_read_failure(engine, chunk_id, ErrorKind::DataLoss);
  return {};
}

}  // namespace

namespace local {

Status read_local_into(const DfsReadEngine& engine, const ReadBatch& batch,
                       std::span<std::uint8_t> output, std::vector<bool>& remote) {
  remote.assign(batch.ops.size(), false);
  // Groups by chunk, in order of first appearance; empty ops are skipped.
  // The op indices are sorted by chunk (stable, so each group keeps the
  // ops' order), then the groups are visited by their first op. The lists
  // are the thread's, reused: a read allocates none of them.
  thread_local std::vector<std::size_t> order;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> groups;  // first op, start
  order.clear();
  groups.clear();
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    if (batch.ops[i].length != 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return batch.ops[a].chunk_id < batch.ops[b].chunk_id;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || batch.ops[order[k]].chunk_id != batch.ops[order[k - 1]].chunk_id) {
      groups.emplace_back(order[k], k);
    }
  }
  const std::size_t n = groups.size();
  std::vector<std::pair<std::size_t, std::size_t>> bounds;  // only for several chunks
  std::span<const std::pair<std::size_t, std::size_t>> visit(groups);
  if (n > 1) {
    bounds.reserve(n);
    for (std::size_t g = 0; g < n; ++g) {
      bounds.emplace_back(groups[g].second, g + 1 < n ? groups[g + 1].second : order.size());
    }
    std::vector<std::size_t> by_first(n);
    for (std::size_t g = 0; g < n; ++g) by_first[g] = g;
    std::sort(by_first.begin(), by_first.end(),
              [&](std::size_t a, std::size_t b) { return groups[a].first < groups[b].first; });
    for (auto g : by_first) {
      const auto [from, to] = bounds[g];
      const auto span = std::span<const std::size_t>(order).subspan(from, to - from);
      QEL_CHECK(
          read_local_group(engine, batch, batch.ops[order[from]].chunk_id, span, output, remote));
    }
    return {};
  }
  if (n == 1) {
    QEL_CHECK(read_local_group(engine, batch, batch.ops[order[0]].chunk_id, order, output, remote));
  }
  return {};
}

Result<RemoteMask> read_local_copies(const DfsReadEngine& engine, const ReadBatch& batch,
                                     std::span<std::uint8_t> output) {
  RemoteMask mask;
  QEL_CHECK(read_local_into(engine, batch, output, mask.flags));
  return mask;
}

Result<bool> read_all_local(const DfsReadEngine& engine, const ReadBatch& batch,
                            std::span<std::uint8_t> output) {
  thread_local std::vector<bool> remote;
  QEL_CHECK(read_local_into(engine, batch, output, remote));
  return std::find(remote.begin(), remote.end(), true) == remote.end();
}

}  // namespace local

bool RemoteMask::any() const { return std::find(flags.begin(), flags.end(), true) != flags.end(); }

ReadBatch RemoteMask::remote_batch(const ReadBatch& batch) const {
  ReadBatch out;
  out.layout_root_id = batch.layout_root_id;
  for (std::size_t i = 0; i < batch.ops.size() && i < flags.size(); ++i) {
    if (flags[i]) out.ops.push_back(batch.ops[i]);
  }
  out.lookahead = batch.lookahead;
  out.file_version_id = batch.file_version_id;
  return out;
}

}  // namespace qel::node::read::engine
