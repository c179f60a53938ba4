// Chunk sources with keyed read grants, and the validation of presented
// grants by the node that serves the bytes.

#include "src/meta/dfs/read_auth/read_auth.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "lib/blake3/blake3.h"
#include "src/dfs/codec.h"
#include "src/meta/dfs/api/errors.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using qel::dfs::ChunkObject;
using qel::dfs::CopyRecord;
using qel::dfs::DfsReadGrant;
using store::model::NodeSession;
using store::read_view::MetaReadView;

namespace read_auth {

namespace {

// Clamps to UINT64_MAX on overflow, so a deadline built from a huge clock value stays far in the
// future instead of wrapping to a small number that looks already expired.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// A failed read propagates as an error, while an absent entity or one of another type gives an
// empty optional. The value is copied out because `v` points into the local snapshot. The
// snapshot's revision is lost here, so chunk_sources calls view.read directly where it needs that
// revision.
template <class T>
qel_error::Result<std::optional<T>> view_read(const MetaReadView& view, store::MetaRead q) {
  auto snap = QEL_TRY(view.read(std::move(q)));
  const T* v = snap.entity ? snap.entity->template as<T>() : nullptr;
  if (v == nullptr) return std::optional<T>{};
  return std::optional<T>(*v);
}

// Liveness is not checked here; callers must compare the expiry themselves.
qel_error::Result<std::optional<NodeSession>> session_from(const MetaReadView& view,
                                                           std::string_view node_id) {
  return view_read<NodeSession>(view, kind::CurrentNodeSession{std::string(node_id)});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Requires the exact epoch, so a session renewed under a new lease epoch no longer satisfies a
// grant that names the old one. Epoch 0 is refused even if the stored session also holds 0. Expiry
// is exclusive: a session expiring at 1000 is already dead at 1000.
qel_error::Result<NodeSession> live_read_session(const MetaReadView& view, std::string_view node_id,
                                                 std::uint64_t node_epoch,
                                                 std::uint64_t now_unix_ms) {
  auto s = QEL_TRY(session_from(view, node_id));
  if (!s || node_epoch == 0 || node_epoch != s->lease_epoch ||
      !(now_unix_ms < s->expires_at_unix_ms)) {
    return std::unexpected(permission_denied("read grant Node session is not live"));
  }
  return std::move(*s);
}

// Issuing and validation both pass the stored copy through here before computing the MAC, so the
// MAC input carries the holder's lease epoch at that moment. A copy recorded at epoch 4 and held
// under lease 6 is signed with 6; if the holder has moved to 7 by validation, the text differs and
// the token fails.
std::optional<CopyRecord> serving_read_copy(const CopyRecord& copy, const NodeSession& holder,
                                            std::uint64_t now_unix_ms) {
  const auto* node = copy.location.node();
  if (node == nullptr) return std::nullopt;
  if (copy.role == qel::dfs::CopyRole::ExternalCommitted) return std::nullopt;
  if (copy.state != qel::dfs::CopyState::Ready) return std::nullopt;
  if (holder.node_id != node->node_id) return std::nullopt;
  if (node->node_epoch == 0) return std::nullopt;
  // The holder may be in a later epoch than the copy record, but not an earlier one.
  if (holder.lease_epoch < node->node_epoch) return std::nullopt;
  // A cached copy counts only within the epoch that recorded it; the other accepted roles may
  // carry over to a later epoch if the device check below passes.
  if (copy.role == qel::dfs::CopyRole::VerifiedCache && holder.lease_epoch != node->node_epoch) {
    return std::nullopt;
  }
  if (!(now_unix_ms < holder.expires_at_unix_ms)) return std::nullopt;
  const bool same_epoch = holder.lease_epoch == node->node_epoch;
  // The device must match in both id and epoch. After an epoch change it must also have reached
  // the copy's catalog revision: for a copy recorded at revision 12, a device reporting 11 is
  // refused and one reporting 12 is accepted. Within the same epoch the revision is not compared.
  const bool device_ok =
      std::any_of(holder.storage_devices.begin(), holder.storage_devices.end(), [&](const auto& d) {
        return d.device_id == node->device_id && d.device_epoch == node->device_epoch &&
               (same_epoch || d.catalog_revision >= node->catalog_revision);
      });
  if (!device_ok) return std::nullopt;
  CopyRecord served = copy;
  auto location = *node;
  location.node_epoch = holder.lease_epoch;
  served.location = location;
  return served;
}

// Clips each extent to the file length, then sorts and merges, so the result is ordered and
// disjoint whatever order the extents have. That determinism matters because the list is part of
// the MAC text. With file_length 100, an extent at file offset 90 of length 30 and chunk offset 0
// contributes only bytes 0 to 10.
qel_error::Result<std::vector<ReadInterval>> read_chunk_intervals(
    const qel::dfs::LayoutRoot& layout, const ChunkObject& chunk) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto& e : layout.inline_extents) {
    if (e.chunk_id != chunk.id) continue;
    // The comparison guards the unsigned subtraction; an extent starting at or past the end of the
    // file gets no room.
    const std::uint64_t room =
        layout.file_length > e.file_offset ? layout.file_length - e.file_offset : 0;
    const std::uint64_t effective = std::min(e.length, room);
    std::uint64_t end = 0;
    // Runs before the empty-extent skip, so an extent clipped to nothing still fails the call if
    // its chunk offset lies beyond the chunk. For a chunk of 64 bytes, offset 60 with 8 effective
    // bytes ends at 68 and is rejected.
    if (__builtin_add_overflow(e.chunk_offset, effective, &end) || end > chunk.length) {
      return std::unexpected(invalid("read layout extent exceeds immutable chunk"));
    }
    if (effective != 0) pairs.emplace_back(e.chunk_offset, end);
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& p : pairs) {
    // `<=` also joins intervals that merely touch: [0,10) and [10,20) become [0,20). Validation
    // needs a read to fit inside one interval, so without this a read across the seam would be
    // refused. The max keeps the longer end when one interval contains the other.
    if (!merged.empty() && p.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, p.second);
    } else {
      merged.push_back(p);
    }
  }
  std::vector<ReadInterval> out;
  out.reserve(merged.size());
  for (const auto& [start, end] : merged) out.push_back(ReadInterval{start, end - start});
  return out;
}

// The token is cleared because it is derived from this text: it is empty when a grant is issued
// but filled when one is presented, and both must give identical bytes. The shape is
// [tag,grant,copy,chunk,[[0,10],[20,5]]]. Changing the order, the separators or the tag
// invalidates tokens already handed out.
qel_error::Result<std::string> grant_mac_text(const DfsReadGrant& grant, const CopyRecord& copy,
                                              const ChunkObject& chunk,
                                              const std::vector<ReadInterval>& intervals) {
  DfsReadGrant bare = grant;
  bare.token.clear();
  std::string text;
  const auto failed = [] {
    return std::unexpected(invalid("read grant canonical serialization failed"));
  };
  try {
    text.reserve(512);
    text.append("[\"qel-dfs-read-v1\",");
    if (!qel::dfs::json_append(bare, text)) return failed();
    text.push_back(',');
    if (!qel::dfs::json_append(copy, text)) return failed();
    text.push_back(',');
    if (!qel::dfs::json_append(chunk, text)) return failed();
    text.append(",[");
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      if (i != 0) text.push_back(',');
      text.push_back('[');
      qel::dfs::codec::json_number(text, intervals[i].offset);
      text.push_back(',');
      qel::dfs::codec::json_number(text, intervals[i].length);
      text.push_back(']');
    }
    text.append("]]");
  } catch (const std::bad_alloc&) {
    return failed();
  } catch (const std::length_error&) {
    return failed();
  }
  return text;
}

std::optional<qel::dfs::DigestBytes> token_mac(std::string_view token) {
  // 76 characters are the 12 of the prefix plus 64 hex digits, two for each of 32 bytes. Checking
  // the length first keeps the indexing in the loop within bounds.
  if (token.size() != kTokenLength || !token.starts_with(kTokenPrefix)) return std::nullopt;
  qel::dfs::DigestBytes out{};
  const std::string_view hex = token.substr(kTokenPrefix.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// A mismatch, or a policy without an external part, is a plain false; an error arises only when
// the object key cannot be derived.
qel_error::Result<bool> external_copy_matches(const qel::dfs::DfsDurabilityPolicy& policy,
                                              const CopyRecord& copy, const ChunkObject& chunk) {
  const auto* ext = policy.external();
  if (ext == nullptr) return false;
  if (copy.role != qel::dfs::CopyRole::ExternalCommitted ||
      copy.state != qel::dfs::CopyState::Ready) {
    return false;
  }
  if (copy.chunk_id != chunk.id || copy.persisted_bytes != chunk.length ||
      !(copy.verified_digest == chunk.content_digest)) {
    return false;
  }
  // The expected key is derived again from the policy's store and generation, so a copy recorded
  // under a different generation does not match even when its digest and length do.
  auto key = QEL_TRY(qel::dfs::external_object_key(ext->store_id, ext->generation, chunk));
  const auto* loc = copy.location.external();
  return loc != nullptr && loc->store_id == ext->store_id && loc->object_key == key &&
         loc->object_revision == ext->generation;
}

}  // namespace read_auth

// Shared by issuing and validation, so both sides hash the same text in the same way. The local
// shared_ptr keeps the key alive until hashing ends.
qel_error::Result<qel::dfs::DigestBytes> read_auth::ReadAuthority::read_grant_mac(
    const DfsReadGrant& grant, const CopyRecord& copy, const ChunkObject& chunk,
    const std::vector<ReadInterval>& intervals) const {
  const std::shared_ptr<const ReadGrantKey> key = ctx_.read_grant_key();
  if (!key || !key->available) {
    return std::unexpected(permission_denied("Meta read grant entropy is unavailable"));
  }
  const std::string text = QEL_TRY(read_auth::grant_mac_text(grant, copy, chunk, intervals));
  return qel::blake3::Hasher::keyed(key->key).update(text).finalize();
}

qel_error::Result<std::string> read_auth::ReadAuthority::read_grant_token(
    const DfsReadGrant& grant, const CopyRecord& copy, const ChunkObject& chunk,
    const std::vector<ReadInterval>& intervals) const {
  const auto mac = QEL_TRY(read_grant_mac(grant, copy, chunk, intervals));
  return std::string(read_auth::kTokenPrefix) + qel::dfs::codec::hex_lower(mac);
}

// A bad request or missing metadata fails the whole call, whereas a copy that cannot serve is
// skipped, so a chunk may come back with no sources. The entity lookups share one view.
Task<ChunkSourcesAnswer> read_auth::ReadAuthority::chunk_sources(ChunkSourcesRequest r) {
  QEL_CO_CHECK(require_id(r.caller_id, "caller_id"));
  QEL_CO_CHECK(require_id(r.namespace_id, "namespace_id"));
  QEL_CO_CHECK(require_id(r.file_version_id, "file_version_id"));
  QEL_CO_CHECK(require_id(r.layout_root_id, "layout_root_id"));
  if (r.chunk_ids.empty()) co_return ChunkSourcesAnswer{};
  QEL_CO_TRY(const MetaReadView view, co_await ctx_.store().read_view());
  using read_auth::view_read;
  QEL_CO_TRY(auto version,
             view_read<qel::dfs::FileVersion>(view, kind::DfsFileVersion{r.file_version_id}));
  if (!version) co_return std::unexpected(invalid("DFS read source FileVersion does not exist"));
  QEL_CO_TRY(auto cell,
             view_read<store::model::LayoutRootCell>(view, kind::DfsLayoutRoot{r.layout_root_id}));
  if (!cell) co_return std::unexpected(invalid("DFS read source LayoutRoot does not exist"));
  // The namespace is reached through the version's inode, which ties the requested version to the
  // requested namespace.
  QEL_CO_TRY(auto inode, view_read<InodeRecord>(view, kind::DfsInode{version->inode_id.str()}));
  if (!inode) co_return std::unexpected(invalid("DFS read source inode does not exist"));
  if (inode->namespace_id.view() != r.namespace_id) {
    co_return std::unexpected(invalid("DFS read source namespace does not match the file"));
  }
  const qel::dfs::LayoutRoot& layout = **cell;
  if (version->layout_root.view() != r.layout_root_id || layout.id.view() != r.layout_root_id) {
    co_return std::unexpected(conflict("DFS read source request references a stale LayoutRoot"));
  }
  {
    // Repeated ids in the request pass this check and each gets its own entry in the answer.
    std::set<qel::dfs::ChunkId> in_layout;
    for (const auto& e : layout.inline_extents) in_layout.insert(e.chunk_id);
    for (const auto& id : r.chunk_ids) {
      if (!in_layout.contains(id)) {
        co_return std::unexpected(
            invalid("DFS read source request includes a Chunk outside the FileVersion layout"));
      }
    }
  }
  // The request carries no epoch; the live session's lease epoch is written into each grant, and
  // validation later demands that same epoch.
  QEL_CO_TRY(auto caller, read_auth::session_from(view, r.caller_id));
  if (!caller || !(ctx_.now_unix_ms() < caller->expires_at_unix_ms)) {
    co_return std::unexpected(conflict("DFS read source request requires a live caller session"));
  }
  QEL_CO_TRY(auto policy_checked, co_await ctx_.current_durability_policy());
  (void)policy_checked;
  const bool external = ctx_.durability_policy().external() != nullptr;
  ChunkSourcesAnswer answer;
  answer.chunks.reserve(r.chunk_ids.size());
  for (const auto& chunk_id : r.chunk_ids) {
    QEL_CO_TRY(auto chunk, view_read<ChunkObject>(view, kind::DfsChunk{chunk_id.str()}));
    if (!chunk) co_return std::unexpected(invalid("DFS source chunk identity is missing"));
    QEL_CO_TRY(auto intervals, read_auth::read_chunk_intervals(layout, *chunk));
    ChunkSources entry;
    entry.chunk_id = chunk_id;
    entry.chunk = *chunk;
    // With more than 128 intervals the list is left unset in the answer, but the MAC still covers
    // the full list.
    if (!intervals.empty() && intervals.size() <= read_auth::kMaxRanges) {
      entry.allowed_ranges = intervals;
    }
    QEL_CO_TRY(auto placement_snap, view.read(kind::DfsPlacement{chunk_id.str()}));
    // The revision is a running maximum over the placement, copy and session reads, carried from
    // chunk to chunk. It becomes the grant's fence: placement 40, copy 42 and session 41 give a
    // fence of 42.
    answer.revision = std::max(answer.revision, placement_snap.revision);
    const auto* placement =
        placement_snap.entity ? placement_snap.entity->as<qel::dfs::PlacementRecord>() : nullptr;
    if (placement == nullptr) {
      answer.chunks.push_back(std::move(entry));
      continue;
    }
    for (const auto& copy_id : placement->copies) {
      QEL_CO_TRY(auto copy_snap, view.read(kind::DfsCopy{copy_id.str()}));
      answer.revision = std::max(answer.revision, copy_snap.revision);
      const auto* copy = copy_snap.entity ? copy_snap.entity->as<CopyRecord>() : nullptr;
      if (copy == nullptr) continue;
      CopyRecord served;
      std::optional<std::string> endpoint;
      // An external policy offers only copies matching the external store, and these have no data
      // endpoint. Otherwise only copies held by nodes qualify.
      if (external) {
        QEL_CO_TRY(const bool matches,
                   read_auth::external_copy_matches(ctx_.durability_policy(), *copy, *chunk));
        if (!matches) continue;
        served = *copy;
      } else {
        const auto* node = copy->location.node();
        if (copy->chunk_id != chunk_id || copy->role == qel::dfs::CopyRole::ExternalCommitted ||
            copy->state != qel::dfs::CopyState::Ready || node == nullptr) {
          continue;
        }
        QEL_CO_TRY(auto holder_snap, view.read(kind::CurrentNodeSession{node->node_id}));
        answer.revision = std::max(answer.revision, holder_snap.revision);
        const auto* holder = holder_snap.entity ? holder_snap.entity->as<NodeSession>() : nullptr;
        if (holder == nullptr) continue;
        auto s = read_auth::serving_read_copy(*copy, *holder, ctx_.now_unix_ms());
        if (!s) continue;
        served = std::move(*s);
        endpoint = holder->data_addr;
      }
      DfsReadGrant grant;
      grant.namespace_id = qel::dfs::NamespaceId(r.namespace_id);
      grant.file_version_id = qel::dfs::FileVersionId(r.file_version_id);
      grant.layout_root_id = qel::dfs::LayoutRootId(r.layout_root_id);
      grant.caller_node_id = r.caller_id;
      grant.caller_node_epoch = caller->lease_epoch;
      grant.expires_at_unix_ms =
          read_auth::saturating_add(ctx_.now_unix_ms(), read_auth::kGrantLifetimeMs);
      grant.fence = answer.revision;
      // Must come after the other grant fields are set, since the MAC covers them; a field changed
      // afterwards would make validation fail.
      QEL_CO_TRY(grant.token, read_grant_token(grant, served, *chunk, intervals));
      SourceCandidate candidate;
      candidate.copy_id = copy->id;
      candidate.chunk_id = chunk_id;
      candidate.role = copy->role;
      candidate.state = copy->state;
      candidate.location = served.location;
      candidate.read_grant = std::move(grant);
      candidate.data_endpoint = std::move(endpoint);
      entry.sources.push_back(std::move(candidate));
    }
    answer.chunks.push_back(std::move(entry));
  }
  co_return answer;
}

// All or nothing: one failing entry rejects the batch. The MAC is recomputed from records read
// now, so a change to the copy, chunk or intervals since issuing shows up as a mismatch. One clock
// reading serves the whole batch.
Task<std::vector<AuthorizedRead>> read_auth::ReadAuthority::validate_read_grants(
    std::string receiver_node_id, std::uint64_t receiver_node_epoch, std::string peer_node_id,
    std::vector<qel::dfs::DfsReadValidation> validations) {
  if (validations.empty() || validations.size() > 128) {
    co_return std::unexpected(invalid("read grant validation batch requires 1..128 entries"));
  }
  const std::uint64_t now = ctx_.now_unix_ms();
  QEL_CO_TRY(const MetaReadView view, co_await ctx_.store().read_view());
  QEL_CO_TRY(const NodeSession receiver,
             read_auth::live_read_session(view, receiver_node_id, receiver_node_epoch, now));
  using read_auth::view_read;
  std::vector<AuthorizedRead> out;
  out.reserve(validations.size());
  for (auto& v : validations) {
    const DfsReadGrant& g = v.grant;
    // Binds the grant to the peer presenting it, before the lookups for this entry.
    if (g.caller_node_id != peer_node_id || !(now < g.expires_at_unix_ms) ||
        g.token.size() != read_auth::kTokenLength) {
      co_return std::unexpected(permission_denied("read grant peer or expiry differs"));
    }
    QEL_CO_TRY(const NodeSession reader,
               read_auth::live_read_session(view, g.caller_node_id, g.caller_node_epoch, now));
    QEL_CO_TRY(auto version, view_read<qel::dfs::FileVersion>(
                                 view, kind::DfsFileVersion{g.file_version_id.str()}));
    if (!version || version->layout_root != g.layout_root_id) {
      co_return std::unexpected(permission_denied("read grant version or layout differs"));
    }
    QEL_CO_TRY(auto inode, view_read<InodeRecord>(view, kind::DfsInode{version->inode_id.str()}));
    if (!inode || inode->namespace_id != g.namespace_id) {
      co_return std::unexpected(permission_denied("read grant namespace differs"));
    }
    QEL_CO_TRY(auto cell, view_read<store::model::LayoutRootCell>(
                              view, kind::DfsLayoutRoot{g.layout_root_id.str()}));
    if (!cell) co_return std::unexpected(permission_denied("read grant layout is missing"));
    QEL_CO_TRY(auto chunk, view_read<ChunkObject>(view, kind::DfsChunk{v.chunk_id.str()}));
    if (!chunk) co_return std::unexpected(permission_denied("read grant chunk is missing"));
    QEL_CO_TRY(auto copy, view_read<CopyRecord>(view, kind::DfsCopy{v.copy_id.str()}));
    // The chunk and copy ids come from the validation entry, not the grant, so they are tied to
    // each other here and to the grant by the MAC below.
    if (!copy || copy->chunk_id != v.chunk_id ||
        copy->role == qel::dfs::CopyRole::ExternalCommitted ||
        copy->state != qel::dfs::CopyState::Ready) {
      co_return std::unexpected(permission_denied("read grant copy is not Ready"));
    }
    // Passing the receiver as holder means that only a copy recorded on that very node is
    // accepted.
    auto served = read_auth::serving_read_copy(*copy, receiver, now);
    if (!served) {
      co_return std::unexpected(
          permission_denied("read grant does not select a recovered receiver device"));
    }
    QEL_CO_TRY(auto intervals, read_auth::read_chunk_intervals(**cell, *chunk));
    const auto presented = read_auth::token_mac(g.token);
    if (!presented)
      co_return std::unexpected(permission_denied("read grant MAC format is invalid"));
    QEL_CO_TRY(const auto mac, read_grant_mac(g, *served, *chunk, intervals));
    // Compares in constant time, so timing does not reveal how many leading bytes match.
    if (CRYPTO_memcmp(mac.data(), presented->data(), mac.size()) != 0) {
      co_return std::unexpected(permission_denied("read grant MAC authentication failed"));
    }
    std::uint64_t end = 0;
    // The overflow test also sets `end`, so it must precede the search. With intervals [0,10) and
    // [20,30), offset 22 length 8 ends at 30 and passes, while offset 5 length 10 crosses the gap
    // and is refused.
    const bool inside = v.length >= 1 && !__builtin_add_overflow(v.chunk_offset, v.length, &end) &&
                        std::any_of(intervals.begin(), intervals.end(), [&](const ReadInterval& i) {
                          return i.offset <= v.chunk_offset && i.offset + i.length >= end;
                        });
    if (!inside)
      co_return std::unexpected(permission_denied("read range is outside the committed layout"));
    AuthorizedRead a;
    // Up to 128 intervals are returned whole, which can be wider than the range asked for; beyond
    // that, only the requested range is authorized.
    a.allowed_ranges = intervals.size() <= read_auth::kMaxRanges
                           ? intervals
                           : std::vector<ReadInterval>{ReadInterval{v.chunk_offset, v.length}};
    // The earliest limit wins. At now 100000, with the grant ending at 120000 and the sessions at
    // 103000 and 110000, the 5 second cap gives 105000 and the result is 103000.
    a.expires_at_unix_ms = std::min(
        {g.expires_at_unix_ms, read_auth::saturating_add(now, read_auth::kAuthorizationLifetimeMs),
         reader.expires_at_unix_ms, receiver.expires_at_unix_ms});
    // Moved last because `g` refers into `v` and is still read for the expiry above.
    a.validation = std::move(v);
    out.push_back(std::move(a));
  }
  co_return out;
}

}  // namespace qel::meta::dfs
