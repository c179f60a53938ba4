// The local step of the route: every op a local copy can serve is read with
// the verification that copy allows; whatever cannot be served goes to peers.
#include <map>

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
                        const std::string& chunk_id, const std::vector<std::size_t>& ops,
                        std::span<std::uint8_t> output, RemoteMask& mask) {
  auto mark_all = [&] {
    for (auto i : ops) mask.flags[i] = true;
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
    if (auto expected =
            qel::dfs::ChunkObject::from_content_addressed_id(qel::dfs::ChunkId(chunk_id))) {
      if (!(r.object() == *expected)) {
        return qel_error::fail(qel_error::code::NODE_TRANSFER_CORRUPT_DATA,
                               "local Chunk catalog differs from the trusted layout content "
                               "address");
      }
      trusted = true;
    }
  }
  std::vector<LocalRange> ranges;
  ranges.reserve(ops.size());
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
      mask.flags[ops[k]] = true;
      short_read = true;
    }
  }
  if (short_read) return handle_local_read_failure(engine, chunk_id, ErrorKind::DataLoss);
  return {};
}

}  // namespace

namespace local {

Result<RemoteMask> read_local_copies(const DfsReadEngine& engine, const ReadBatch& batch,
                                     std::span<std::uint8_t> output) {
  // Groups by chunk, in order of first appearance; empty ops are skipped.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    const auto& op = batch.ops[i];
    if (op.length == 0) continue;
    auto [it, fresh] = index.emplace(op.chunk_id, groups.size());
    if (fresh) groups.push_back({op.chunk_id, {}});
    groups[it->second].second.push_back(i);
  }
  RemoteMask mask;
  mask.flags.assign(batch.ops.size(), false);
  for (const auto& [chunk_id, ops] : groups) {
    if (auto r = read_local_group(engine, batch, chunk_id, ops, output, mask); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return mask;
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
