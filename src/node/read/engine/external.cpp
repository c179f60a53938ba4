// The external route: whole batches read from the external object store
// under grants that the metadata server validates for this node.
#include <cstring>
#include <map>
#include <set>

#include "src/node/read/engine/route.h"

namespace qel::node::read::engine::external {

namespace {

// Objects recorded as longer than 4194304 bytes (4 MiB) fail the request before grants are
// validated, which also bounds each buffer kept in the fetched map.
constexpr std::uint64_t kMaxObject = 4194304;

// Borrowed pointers: op points into the filtered selection, object and candidate into the
// looked-up sources. Neither container may grow or go away while a Selected is in use.
struct Selected {
  const ChunkReadOp* op;
  const qel::dfs::ChunkObject* object;
  const SourceCandidate* candidate;
};

// All conditions must hold together: an external location, the committed external role, the Ready
// state, and no data endpoint set on the candidate.
bool readable_external(const SourceCandidate& c) {
  return c.location.external() != nullptr && c.role == qel::dfs::CopyRole::ExternalCommitted &&
         c.state == qel::dfs::CopyState::Ready && !c.data_endpoint;
}

}  // namespace

// Works in two passes around a single authorizer call: the first picks a candidate per op, the
// second matches grants, fetches and copies. Returns the earliest grant expiry in Unix
// milliseconds, or an empty optional when all ops have length zero. An error in the second pass
// can leave earlier ops' bytes in staged, so its contents count only on success.
Result<std::optional<std::uint64_t>> read_external(const DfsReadEngine& engine,
                                                   const ReadBatch& staging,
                                                   std::span<std::uint8_t> staged) {
  ReadBatch selection;
  selection.layout_root_id = staging.layout_root_id;
  selection.file_version_id = staging.file_version_id;
  for (const auto& op : staging.ops) {
    if (op.length != 0) selection.ops.push_back(op);
  }
  if (selection.ops.empty()) return std::optional<std::uint64_t>{};
  auto sources = engine.sources_for_attempt(selection, true, engine.default_deadline());
  if (!sources) return std::unexpected(std::move(sources).error());

  std::vector<qel::dfs::DfsReadValidation> validations;
  std::vector<Selected> selected;
  for (const auto& op : selection.ops) {
    const ChunkSources* entry = find_sources(*sources, op.chunk_id);
    if (entry == nullptr) {
      return std::unexpected(unavailable("external source lookup omitted a requested Chunk"));
    }
    if (!entry->object) {
      return std::unexpected(invalid("external source has no trusted Chunk identity"));
    }
    const auto& object = *entry->object;
    // The sum is checked for overflow before it is compared. Offset 4096 with length 4096 gives
    // end 8192, which fits an 8192-byte object and fails for one of 8191.
    std::uint64_t end = 0;
    if (object.id.str() != op.chunk_id || object.length > kMaxObject ||
        __builtin_add_overflow(op.chunk_offset, op.length, &end) || end > object.length) {
      return std::unexpected(
          invalid("external Chunk identity, size or requested range is invalid"));
    }
    // The first readable candidate in list order wins. A later failure to authorize or read it
    // ends the call; no second candidate is tried.
    const SourceCandidate* chosen = nullptr;
    for (const auto& c : entry->candidates) {
      if (readable_external(c)) {
        chosen = &c;
        break;
      }
    }
    if (chosen == nullptr) {
      return std::unexpected(unavailable("committed Chunk has no readable external copy"));
    }
    // This push and the next one stay paired, so validations[i] and selected[i] describe the same
    // op in the second pass.
    validations.push_back(
        qel::dfs::DfsReadValidation{chosen->read_grant, qel::dfs::ChunkId(op.chunk_id),
                                    qel::dfs::CopyId(chosen->copy_id), op.chunk_offset, op.length});
    selected.push_back(Selected{&op, &object, chosen});
  }

  auto authorized =
      engine.external_authorizer().validate_external_read_grants(engine.node_id(), validations);
  if (!authorized) return std::unexpected(std::move(authorized).error());

  // Each chunk is fetched once, however many ops read it.
  std::map<std::string, std::vector<std::uint8_t>> fetched;
  std::optional<std::uint64_t> expiry;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const auto& s = selected[i];
    // Grants are matched by value, not by position, so the authorizer may answer in another order.
    // Two ops with equal validations share one grant.
    const ExternalAuthorizedRead* grant = nullptr;
    for (const auto& a : *authorized) {
      if (a.validation == validations[i]) {
        grant = &a;
        break;
      }
    }
    if (grant == nullptr) {
      return std::unexpected(unavailable("external read authorization omitted a requested range"));
    }
    if (grant->location.object_key != s.candidate->location.external()->object_key) {
      return std::unexpected(
          invalid("external read authorization returned a different object key"));
    }
    if (!(grant->chunk == *s.object)) {
      return std::unexpected(
          invalid("verified external Chunk identity does not match the request"));
    }
    // The result lasts only as long as its shortest grant: expiries 5000 and then 3000 give 3000.
    // For the first op, value_or compares the grant with itself.
    expiry = std::min(expiry.value_or(grant->expires_at_unix_ms), grant->expires_at_unix_ms);
    auto it = fetched.find(s.op->chunk_id);
    if (it == fetched.end()) {
      auto bytes = engine.external_reader().read_chunk(grant->location, *s.object);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      if (bytes->size() != s.object->length) {
        return std::unexpected(
            invalid("verified external Chunk identity does not match the request"));
      }
      it = fetched.emplace(s.op->chunk_id, std::move(*bytes)).first;
    }
    // The source range stays inside the buffer because end was checked against the object length
    // and the fetched size must equal that length.
    std::memcpy(staged.data() + s.op->output_offset, it->second.data() + s.op->chunk_offset,
                static_cast<std::size_t>(s.op->length));
  }
  return expiry;
}

}  // namespace qel::node::read::engine::external
