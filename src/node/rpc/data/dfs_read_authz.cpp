/*
 * Decides whether a peer may read a batch of chunk ranges, joining local checks on every
 * operation's grant with a cache of earlier validator answers. A batch is first checked and turned
 * into keys, then looked up under the mutex. The misses go to the validator in one call made
 * without the mutex. The whole reply is checked before any of it is stored, so a refused reply
 * adds nothing to the cache. Wall time judges expiry, while steady time bounds how long an entry
 * may be reused.
 */
#include "src/node/rpc/data/dfs_read_authz.h"

#include <fmt/format.h>

#include "lib/text/json.h"

namespace qel::node::rpc::data {

using qel_error::code::IO_PERMISSION_DENIED;
using qel_error::code::NODE_TRANSFER_UNSUPPORTED;

namespace {

constexpr std::size_t kTokenBytes = 76;
constexpr std::size_t kMaxIdBytes = 512;

// A single range must contain the whole request, as neighbours are not joined: {0, 4096} and
// {4096, 4096} do not cover offset 0 with length 8192. An empty request, or one whose end
// overflows, is not covered.
bool covers(const std::vector<AllowedRange>& ranges, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t end = 0;
  if (length == 0 || __builtin_add_overflow(offset, length, &end)) return false;
  for (const auto& r : ranges) {
    std::uint64_t r_end = 0;
    // An allowed range whose end overflows counts as open-ended. The requested end is known to fit
    // in 64 bits, so comparing the starts is then enough.
    const bool overflow = __builtin_add_overflow(r.offset, r.length, &r_end);
    if (r.offset <= offset && (overflow || r_end >= end)) return true;
  }
  return false;
}

// Dereferences the grant unchecked, so the caller must have seen that it is present, as authorize
// does.
qel::dfs::DfsReadValidation validation_of(const DfsChunkReadOp& op) {
  qel::dfs::DfsReadValidation v;
  v.grant = *op.grant;
  v.chunk_id = qel::dfs::ChunkId(op.chunk_id);
  v.copy_id = qel::dfs::CopyId(op.source_copy_id);
  v.chunk_offset = op.chunk_offset;
  v.length = op.length;
  return v;
}

std::optional<qel::node::metrics::ReadAuthorizationScope> scope(
    const std::optional<qel::node::metrics::ReadWorkMetrics>& m, std::string_view stage) {
  if (!m) return std::nullopt;
  return m->authorization_scope(stage);
}

}  // namespace

// Refuses without looking at the batch, so even an empty one fails.
qel_error::Status DenyDfsReadAuthorizer::authorize(const std::string&,
                                                   const DfsReadRangesRequest&) {
  return qel_error::fail(NODE_TRANSFER_UNSUPPORTED,
                         "DFS read grant authority is not wired; peer reads are denied");
}

qel_error::Result<std::string> read_authority_key(const qel::dfs::DfsReadValidation& v) {
  const auto& g = v.grant;
  // The token must have exactly kTokenBytes bytes, while the ids have just an upper limit. This
  // bounds the length of the keys held in the cache.
  if (g.token.size() != kTokenBytes || g.namespace_id.str().size() > kMaxIdBytes ||
      g.file_version_id.str().size() > kMaxIdBytes || g.layout_root_id.str().size() > kMaxIdBytes ||
      g.caller_node_id.size() > kMaxIdBytes || v.chunk_id.str().size() > kMaxIdBytes ||
      v.copy_id.str().size() > kMaxIdBytes)
    return qel_error::fail(IO_PERMISSION_DENIED,
                           "read authority identity exceeds its bounded budget");
  // The ids and the token are written as JSON strings, so a quote or comma inside one cannot pass
  // for a field border. The range is left out, which lets one entry serve many reads of a chunk
  // copy. The token is included, so a renewed grant with a new token gets its own key.
  std::string key;
  key.reserve(128);
  key += "[{\"namespace_id\":";
  qel::text::append_json_string(key, g.namespace_id.str());
  key += ",\"file_version_id\":";
  qel::text::append_json_string(key, g.file_version_id.str());
  key += ",\"layout_root_id\":";
  qel::text::append_json_string(key, g.layout_root_id.str());
  key += ",\"caller_node_id\":";
  qel::text::append_json_string(key, g.caller_node_id);
  key += fmt::format(",\"caller_node_epoch\":{},\"expires_at_unix_ms\":{},\"fence\":{}",
                     g.caller_node_epoch, g.expires_at_unix_ms, g.fence);
  key += ",\"token\":";
  qel::text::append_json_string(key, g.token);
  key += "},";
  qel::text::append_json_string(key, v.chunk_id.str());
  key += ",";
  qel::text::append_json_string(key, v.copy_id.str());
  key += "]";
  return key;
}

CachedDfsReadAuthorizer::CachedDfsReadAuthorizer(std::string node_id,
                                                 std::shared_ptr<DfsReadGrantValidator> validator,
                                                 std::uint64_t node_epoch,
                                                 std::shared_ptr<const qel::clock::Clock> clock)
    : node_id_(std::move(node_id)),
      validator_(std::move(validator)),
      node_epoch_(node_epoch),
      clock_(std::move(clock)) {}

// Expired entries count too until the next authorize call sweeps them.
std::size_t CachedDfsReadAuthorizer::cached_entries() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

qel_error::Status CachedDfsReadAuthorizer::authorize(const std::string& peer,
                                                     const DfsReadRangesRequest& request) {
  const auto metrics = validator_->authorization_metrics();
  if (metrics) {
    metrics->read_check("request_validate");
    metrics->read_check("authorize_full");
  }
  auto total = scope(metrics, "total");
  if (auto refused = validate_dfs_read_request(request, *clock_))
    return std::unexpected(status_error(*refused));
  const auto wall = clock_->wall_now();
  if (wall < std::chrono::system_clock::time_point{})
    return qel_error::fail(IO_PERMISSION_DENIED, "read authority clock is before epoch");
  const std::uint64_t now_ms = qel::clock::unix_ms(wall);

  // Keys are built for the whole batch before the lock is taken. One absent or foreign grant
  // therefore refuses every operation before the cache or the server is used.
  std::vector<std::pair<std::string, qel::dfs::DfsReadValidation>> keyed;
  keyed.reserve(request.operations.size());
  for (const auto& op : request.operations) {
    if (!op.grant) return qel_error::fail(IO_PERMISSION_DENIED, "read operation grant is absent");
    if (op.grant->caller_node_id != peer)
      return qel_error::fail(IO_PERMISSION_DENIED, "read capability belongs to another peer");
    auto v = validation_of(op);
    auto key = QEL_TRY(read_authority_key(v));
    keyed.emplace_back(std::move(key), std::move(v));
  }

  std::vector<qel::dfs::DfsReadValidation> misses;
  {
    std::lock_guard lock(mu_);
    {
      auto sweep = scope(metrics, "cache_maintenance");
      const auto steady = clock_->steady_now();
      // Sweeping before the lookup means a hit below is still live. Both limits are needed because
      // the wall clock can jump ahead of the steady one; an entry goes at the exact moment of
      // either.
      std::erase_if(cache_, [&](const auto& kv) {
        return kv.second.deadline <= steady || kv.second.read.expires_at_unix_ms <= now_ms;
      });
    }
    for (const auto& [key, v] : keyed) {
      auto it = cache_.find(key);
      // A held key whose ranges are too narrow is a miss as well. Two operations on the same
      // uncached chunk copy give two misses with equal keys.
      if (it == cache_.end() || !covers(it->second.read.allowed_ranges, v.chunk_offset, v.length))
        misses.push_back(v);
    }
  }
  if (misses.empty()) return {};

  // The mutex is not held during this blocking call, so concurrent batches may ask for the same
  // key; the later store replaces the earlier one.
  qel_error::Result<std::vector<DfsAuthorizedRead>> reply;
  {
    auto rpc = scope(metrics, "meta_rpc");
    reply = validator_->validate(node_id_, peer, misses, node_epoch_);
  }
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != misses.size())
    return qel_error::fail(IO_PERMISSION_DENIED, "read authority reply is incomplete");
  // Time is read again because the call may have been slow, and an answer that expired on the way
  // must be refused.
  const auto wall2 = clock_->wall_now();
  if (wall2 < std::chrono::system_clock::time_point{})
    return qel_error::fail(IO_PERMISSION_DENIED, "read authority clock is before epoch");
  const std::uint64_t now2 = qel::clock::unix_ms(wall2);
  // Answers are matched to misses by position. This loop finishes before the first insertion, so
  // one bad entry keeps the good ones out too.
  for (std::size_t i = 0; i < misses.size(); ++i) {
    const auto& entry = (*reply)[i];
    const auto& miss = misses[i];
    if (!(entry.validation == miss) || entry.allowed_ranges.empty() ||
        entry.allowed_ranges.size() > 128 || entry.expires_at_unix_ms <= now2 ||
        entry.expires_at_unix_ms > miss.grant.expires_at_unix_ms ||
        !covers(entry.allowed_ranges, miss.chunk_offset, miss.length))
      return qel_error::fail(IO_PERMISSION_DENIED,
                             "read authority reply is not the precise requested capability");
  }

  std::lock_guard lock(mu_);
  const auto steady = clock_->steady_now();
  for (auto& entry : *reply) {
    auto key = QEL_TRY(read_authority_key(entry.validation));
    // The victim is whichever entry the map lists first, not the oldest. A known key needs no
    // room, and its old ranges are replaced, not merged.
    if (cache_.size() >= kMaxEntries && !cache_.contains(key)) cache_.erase(cache_.begin());
    const std::uint64_t left =
        entry.expires_at_unix_ms > now2 ? entry.expires_at_unix_ms - now2 : 0;
    // With 1200 ms left the entry lives 1200 ms; with an hour left it lives 5000 ms.
    const auto life = std::chrono::milliseconds(std::min(left, kMaxEntryLifeMs));
    cache_.insert_or_assign(std::move(key), Entry{std::move(entry), steady + life});
  }
  return {};
}

}  // namespace qel::node::rpc::data
