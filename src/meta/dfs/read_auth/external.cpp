// External read authority: under the external durability policy a node
// reads committed chunks from the object store only under a fresh
// authorisation, from a presented grant or for a range it has no grant for.

#include <openssl/crypto.h>

#include <algorithm>

#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/read_auth/read_auth.h"

namespace qel::meta::dfs {

namespace kind = store::state::read::kind;
using qel::dfs::ChunkObject;
using qel::dfs::CopyRecord;
using read_auth::view_entity;
using store::read_view::MetaReadView;

namespace {

// Overflow gives the largest value instead of wrapping to a small one, which would read as an
// expiry long past.
std::uint64_t plus_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The range must fit in a single interval. With 0-100 and 100-200, a read of 20 bytes at 90 ends
// at 110 and is refused although the two together cover it. Zero length and an end that overflows
// are refused as well.
bool inside(const std::vector<ReadInterval>& intervals, std::uint64_t offset,
            std::uint64_t length) {
  std::uint64_t end = 0;
  if (length == 0 || __builtin_add_overflow(offset, length, &end)) return false;
  return std::any_of(intervals.begin(), intervals.end(), [&](const ReadInterval& i) {
    return i.offset <= offset && end <= i.offset + i.length;
  });
}

// Hands back the whole interval list while it is short enough, and otherwise just the range asked
// for. That range is not checked here, so callers must have passed it through inside() first.
std::vector<ReadInterval> allowed(const std::vector<ReadInterval>& intervals, std::uint64_t offset,
                                  std::uint64_t length) {
  if (intervals.size() <= read_auth::kMaxRanges) return intervals;
  return {ReadInterval{offset, length}};
}

// The persisted durability policy must exist and equal the configured one.
qel_error::Status persisted_policy_matches(const MetaReadView& view,
                                           const qel::dfs::DfsDurabilityPolicy& configured) {
  // Two layers to unpack: a failed read is passed on as its own error, while a successful read
  // that finds nothing means the policy was not initialized.
  auto persisted = view_entity<qel::dfs::DfsDurabilityPolicy>(view, kind::DfsDurabilityPolicy{});
  if (!persisted) return std::unexpected(persisted.error());
  if (!*persisted) return std::unexpected(invalid("DFS durability policy is not initialized"));
  if (!(**persisted == configured)) {
    return std::unexpected(
        conflict("DFS durability policy differs from the initialized filesystem"));
  }
  return {};
}

// The refusals of one kind of external read, each a fixed text.
struct NamedReadTexts {
  const char* inode;
  const char* version;
  const char* layout;
};
constexpr NamedReadTexts kCurrentReadTexts{
    "current external read inode or namespace differs",
    "current external read version does not belong to the inode and layout",
    "current external read layout is missing"};
constexpr NamedReadTexts kVersionReadTexts{
    "external version read inode or namespace differs",
    "external version read version does not belong to the inode and layout",
    "external version read layout is missing"};

// The file inode, version and layout an external read names, each checked
// against the others in one view under the persisted policy.
struct NamedRead {
  // Both records come from the same view. The layout cell is kept whole because later steps use
  // the layout it holds.
  InodeRecord inode;
  store::model::LayoutRootCell cell;
};

// Walks from inode to version to layout and checks that each belongs with the ids given, so a
// valid version id paired with another file's inode or layout is refused. It does not ask whether
// the version is the inode's head; the current read tests that itself afterwards.
qel_error::Result<NamedRead> named_read(const MetaReadView& view,
                                        const qel::dfs::DfsDurabilityPolicy& policy,
                                        const NamedReadTexts& texts, const std::string& inode_id,
                                        const std::string& namespace_id,
                                        const std::string& version_id,
                                        const std::string& layout_root_id) {
  // Comes first, so a policy mismatch is reported before any question about the file.
  QEL_CHECK(persisted_policy_matches(view, policy));
  auto inode = QEL_TRY(view_entity<InodeRecord>(view, kind::DfsInode{inode_id}));
  // An absent inode, a wrong namespace and an inode that is not a file share one text, so the
  // caller cannot tell them apart.
  if (!inode || inode->namespace_id.view() != namespace_id || !inode->kind.is_file()) {
    return std::unexpected(permission_denied(texts.inode));
  }
  auto version =
      QEL_TRY(view_entity<qel::dfs::FileVersion>(view, kind::DfsFileVersion{version_id}));
  if (!version || version->inode_id.view() != inode_id ||
      version->layout_root.view() != layout_root_id) {
    return std::unexpected(permission_denied(texts.version));
  }
  auto cell =
      QEL_TRY(view_entity<store::model::LayoutRootCell>(view, kind::DfsLayoutRoot{layout_root_id}));
  if (!cell || (*cell)->id.view() != layout_root_id) {
    return std::unexpected(permission_denied(texts.layout));
  }
  return NamedRead{std::move(*inode), std::move(*cell)};
}

// The ids every external read authorization names, in this order.
qel_error::Status require_read_ids(const std::string& caller_id, const std::string& inode_id,
                                   const std::string& namespace_id, const std::string& version_id,
                                   std::string_view version_field,
                                   const std::string& layout_root_id) {
  // The version field name is a parameter because the two callers use different request fields for
  // it, and the error should name the caller's own.
  QEL_CHECK(require_id(caller_id, "caller_id"));
  QEL_CHECK(require_id(inode_id, "inode_id"));
  QEL_CHECK(require_id(namespace_id, "namespace_id"));
  QEL_CHECK(require_id(version_id, version_field));
  return require_id(layout_root_id, "layout_root_id");
}

}  // namespace

// Checks each presented grant against the records in `view` and rebuilds its MAC from them. The
// result keeps the order of `validations`, and the first failure rejects the whole batch. An empty
// list gives an empty result, which a current read with only missing sources relies on.
qel_error::Result<std::vector<ExternalAuthorizedRead>>
read_auth::ExternalReadAuthority::validate_external_read_grants_in_view(
    const MetaReadView& view, std::string_view caller_id,
    const std::vector<qel::dfs::DfsReadValidation>& validations, std::uint64_t now) const {
  std::vector<ExternalAuthorizedRead> out;
  out.reserve(validations.size());
  for (const auto& v : validations) {
    const auto& g = v.grant;
    // These tests need no lookup, so they run before the view is read. A grant expiring exactly at
    // `now` is refused.
    if (g.caller_node_id != caller_id || !(now < g.expires_at_unix_ms) ||
        g.token.size() != read_auth::kTokenLength) {
      return std::unexpected(permission_denied("external read grant caller or expiry differs"));
    }
    // The session is looked up with the epoch in the grant, and its expiry limits the
    // authorization below.
    const auto session =
        QEL_TRY(read_auth::live_read_session(view, caller_id, g.caller_node_epoch, now));
    const auto version = QEL_TRY(
        view_entity<qel::dfs::FileVersion>(view, kind::DfsFileVersion{g.file_version_id.str()}));
    if (!version || version->layout_root != g.layout_root_id) {
      return std::unexpected(permission_denied("external read grant version or layout differs"));
    }
    const auto inode =
        QEL_TRY(view_entity<InodeRecord>(view, kind::DfsInode{version->inode_id.str()}));
    // The grant names no inode, so the namespace is checked through the inode that its version
    // belongs to.
    if (!inode || inode->namespace_id != g.namespace_id) {
      return std::unexpected(permission_denied("external read grant namespace differs"));
    }
    const auto cell = QEL_TRY(view_entity<store::model::LayoutRootCell>(
        view, kind::DfsLayoutRoot{g.layout_root_id.str()}));
    if (!cell) return std::unexpected(permission_denied("external read grant layout is missing"));
    const auto chunk = QEL_TRY(view_entity<ChunkObject>(view, kind::DfsChunk{v.chunk_id.str()}));
    if (!chunk) return std::unexpected(permission_denied("external read grant chunk is missing"));
    const auto copy = QEL_TRY(view_entity<CopyRecord>(view, kind::DfsCopy{v.copy_id.str()}));
    // The `copy &&` guards the dereference: an absent copy gives false without calling the match,
    // and ends in the same refusal as an unsuitable one.
    const bool matches =
        copy && QEL_TRY(read_auth::external_copy_matches(ctx_.durability_policy(), *copy, *chunk));
    if (!matches) {
      return std::unexpected(
          permission_denied("external read grant copy is not committed and Ready"));
    }
    // The intervals are worked out again from the layout and go into the MAC, just as when the
    // grant was issued. The grant authenticates only if the layout still yields the same intervals
    // for this chunk.
    const auto intervals = QEL_TRY(read_auth::read_chunk_intervals(**cell, *chunk));
    const auto presented = read_auth::token_mac(g.token);
    if (!presented) {
      return std::unexpected(permission_denied("external read grant MAC format is invalid"));
    }
    const auto mac = QEL_TRY(grants_.read_grant_mac(g, *copy, *chunk, intervals));
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a presented MAC was right. An ordinary comparison may stop at the first difference.
    if (CRYPTO_memcmp(mac.data(), presented->data(), mac.size()) != 0) {
      return std::unexpected(permission_denied("external read grant MAC authentication failed"));
    }
    // The offset and length are not passed to the MAC, so one grant can serve several ranges of
    // its chunk. That makes this check necessary for each request even after the MAC has matched.
    if (!inside(intervals, v.chunk_offset, v.length)) {
      return std::unexpected(
          permission_denied("external read range is outside the committed layout"));
    }
    ExternalAuthorizedRead a;
    a.location = copy->location;
    a.authorized.validation = v;
    a.authorized.allowed_ranges = allowed(intervals, v.chunk_offset, v.length);
    // The earliest limit wins: with the grant ending at 9000, the session at 7000 and the
    // authorization lifetime at 8000, the result is 7000.
    a.authorized.expires_at_unix_ms =
        std::min({g.expires_at_unix_ms, session.expires_at_unix_ms,
                  plus_saturating(now, read_auth::kAuthorizationLifetimeMs)});
    a.chunk = *chunk;
    out.push_back(std::move(a));
  }
  return out;
}

// Issues a new grant for a range the caller holds none for: it picks a suitable copy from the
// chunk's placement, signs a grant for it and returns the matching authorization. The caller must
// supply a session already found live, since only its epoch and expiry are used here.
qel_error::Result<ExternalAuthorizedRead>
read_auth::ExternalReadAuthority::resolve_missing_external_read_source_in_view(
    std::uint64_t now, const MissingSourceContext& ctx, const MissingReadSource& s) const {
  const MetaReadView& view = *ctx.view;
  // The interval check would refuse zero length too, but this gives the caller a more exact error.
  if (s.length == 0) {
    return std::unexpected(invalid("current external missing source length must be non-zero"));
  }
  const auto chunk = QEL_TRY(view_entity<ChunkObject>(view, kind::DfsChunk{s.chunk_id.str()}));
  if (!chunk) return std::unexpected(invalid("current external missing source chunk is missing"));
  std::uint64_t end = 0;
  // The overflow test runs first, so `end` is compared only when it is a true sum. For a chunk of
  // 100 bytes, offset 60 with length 40 ends at 100 and passes; length 41 does not.
  if (__builtin_add_overflow(s.chunk_offset, s.length, &end) || end > chunk->length) {
    return std::unexpected(invalid("current external missing source range exceeds the chunk"));
  }
  const auto intervals = QEL_TRY(read_auth::read_chunk_intervals(*ctx.layout, *chunk));
  if (!inside(intervals, s.chunk_offset, s.length)) {
    return std::unexpected(
        invalid("current external missing source range is outside the committed layout"));
  }
  // Read directly rather than through view_entity, because the revision is needed as well as the
  // record.
  const auto placement_snap = QEL_TRY(view.read(kind::DfsPlacement{s.chunk_id.str()}));
  const auto* placement =
      placement_snap.entity ? placement_snap.entity->as<qel::dfs::PlacementRecord>() : nullptr;
  if (placement == nullptr) {
    return std::unexpected(invalid("current external missing source has no committed placement"));
  }
  // The fence is the highest revision among the placement and the copies examined. With the
  // placement at 10, a first copy at 14 that does not match and a second at 12 that does, the
  // fence is 14.
  std::uint64_t fence = placement_snap.revision;
  std::optional<CopyRecord> chosen;
  // The first matching copy in placement order is used. Copies after it are not read and do not
  // affect the fence.
  for (const auto& id : placement->copies) {
    const auto snap = QEL_TRY(view.read(kind::DfsCopy{id.str()}));
    fence = std::max(fence, snap.revision);
    const auto* copy = snap.entity ? snap.entity->as<CopyRecord>() : nullptr;
    // A listed copy without a record is passed over, but its read has already counted towards the
    // fence.
    if (copy == nullptr) continue;
    if (QEL_TRY(read_auth::external_copy_matches(ctx_.durability_policy(), *copy, *chunk))) {
      chosen = *copy;
      break;
    }
  }
  if (!chosen) {
    return std::unexpected(invalid("current external missing source has no committed Ready copy"));
  }
  qel::dfs::DfsReadGrant grant;
  grant.namespace_id = qel::dfs::NamespaceId(ctx.namespace_id);
  grant.file_version_id = qel::dfs::FileVersionId(ctx.file_version_id);
  grant.layout_root_id = qel::dfs::LayoutRootId(ctx.layout_root_id);
  grant.caller_node_id = ctx.caller_id;
  grant.caller_node_epoch = ctx.session.lease_epoch;
  grant.expires_at_unix_ms = plus_saturating(now, read_auth::kGrantLifetimeMs);
  grant.fence = fence;
  // The token is made from the grant itself, so the other grant fields must be set before this
  // call and left alone after it. The copy, chunk and intervals are the same inputs that
  // validation uses to rebuild the MAC.
  grant.token = QEL_TRY(grants_.read_grant_token(grant, *chosen, *chunk, intervals));
  ExternalAuthorizedRead a;
  a.location = chosen->location;
  // The grant is moved from here, so it can no longer be used afterwards.
  a.authorized.validation = {std::move(grant), s.chunk_id, chosen->id, s.chunk_offset, s.length};
  a.authorized.allowed_ranges = allowed(intervals, s.chunk_offset, s.length);
  // This limits the present authorization, not the grant. The grant has its own lifetime and is
  // not cut to the session's end; when it is presented later, the session is checked again.
  a.authorized.expires_at_unix_ms = std::min(
      ctx.session.expires_at_unix_ms, plus_saturating(now, read_auth::kAuthorizationLifetimeMs));
  a.chunk = *chunk;
  return a;
}

// Entry point for grants on their own, without a named inode or head version. One clock value and
// one view serve the whole batch, so its entries are judged alike.
Task<std::vector<ExternalAuthorizedRead>>
read_auth::ExternalReadAuthority::validate_external_read_grants(
    std::string caller_id, std::vector<qel::dfs::DfsReadValidation> validations) {
  if (ctx_.durability_policy().external() == nullptr || validations.empty()) {
    co_return std::unexpected(
        invalid("external read authorization requires the external policy and at least one entry"));
  }
  // Awaited for its failure alone; the policy value is not used.
  QEL_CO_TRY(auto policy, co_await ctx_.current_durability_policy());
  (void)policy;
  const std::uint64_t now = ctx_.now_unix_ms();
  QEL_CO_TRY(const auto view, co_await ctx_.store().read_view());
  co_return validate_external_read_grants_in_view(view, caller_id, validations, now);
}

// Authorizes reads of a file's head version, from grants the caller presents, from ranges it has
// none for, or from both. If the head has moved on, the answer is the current inode without
// authorizations rather than an error.
Task<CurrentExternalRead> read_auth::ExternalReadAuthority::authorize_current_external_read(
    AuthorizeCurrentExternalRead r) {
  // Either list may be empty, but not both.
  if ((r.validations.empty() && r.missing_sources.empty()) ||
      ctx_.durability_policy().external() == nullptr) {
    co_return std::unexpected(
        invalid("current external read requires the external policy and at least one entry"));
  }
  QEL_CO_CHECK(require_read_ids(r.caller_id, r.inode_id, r.namespace_id, r.expected_head_version_id,
                                "expected_head_version_id", r.layout_root_id));
  QEL_CO_TRY(const auto view, co_await ctx_.store().read_view());
  const std::uint64_t now = ctx_.now_unix_ms();
  QEL_CO_TRY(auto named, named_read(view, ctx_.durability_policy(), kCurrentReadTexts, r.inode_id,
                                    r.namespace_id, r.expected_head_version_id, r.layout_root_id));
  auto& inode = named.inode;
  auto& cell = named.cell;
  // Validation shows that a grant is sound in itself, not that it concerns this file version, so
  // its ids are compared with the request here.
  for (const auto& v : r.validations) {
    if (v.grant.namespace_id.view() != r.namespace_id ||
        v.grant.file_version_id.view() != r.expected_head_version_id ||
        v.grant.layout_root_id.view() != r.layout_root_id) {
      co_return std::unexpected(
          permission_denied("current external read grants differ from the requested head"));
    }
  }
  // Runs before the head is compared, so a bad grant is an error even when the head has changed.
  QEL_CO_TRY(auto authorizations,
             validate_external_read_grants_in_view(view, r.caller_id, r.validations, now));
  std::optional<store::model::NodeSession> session;
  // Presented grants bring their own session check, so the session is read here only when new
  // grants must be issued.
  if (!r.missing_sources.empty()) {
    QEL_CO_TRY(session,
               view_entity<store::model::NodeSession>(view, kind::CurrentNodeSession{r.caller_id}));
    if (!session || !(now < session->expires_at_unix_ms)) {
      co_return std::unexpected(
          permission_denied("current external read missing source requires a live caller session"));
    }
  }
  // An inode without a head counts as changed too. Returning before the loop below means no grants
  // are issued for a version that is no longer the head.
  if (!inode.head_version_id || inode.head_version_id->view() != r.expected_head_version_id) {
    co_return CurrentExternalRead{std::move(inode), true, {}};
  }
  if (session) {
    // Holds pointers to the view and to the layout inside `named`, so both must outlive the loop.
    const MissingSourceContext ctx{&view,
                                   r.caller_id,
                                   r.namespace_id,
                                   r.expected_head_version_id,
                                   r.layout_root_id,
                                   cell.layout.get(),
                                   *session};
    for (const auto& s : r.missing_sources) {
      QEL_CO_TRY(auto a, resolve_missing_external_read_source_in_view(now, ctx, s));
      // New authorizations follow those for the presented grants, in the order of missing_sources.
      authorizations.push_back(std::move(a));
    }
  }
  co_return CurrentExternalRead{std::move(inode), false, std::move(authorizations)};
}

// Authorizes ranges of one named version without comparing it to the inode's head, so a superseded
// version can still be read. Requests carry no grants: each one gets a new grant, and a single
// failure ends the call.
Task<ExternalVersionRead> read_auth::ExternalReadAuthority::authorize_external_version_read(
    AuthorizeExternalVersionRead r) {
  if (r.requests.empty() || ctx_.durability_policy().external() == nullptr) {
    co_return std::unexpected(
        invalid("external version read requires the external policy and at least one entry"));
  }
  QEL_CO_CHECK(require_read_ids(r.caller_id, r.inode_id, r.namespace_id, r.file_version_id,
                                "file_version_id", r.layout_root_id));
  QEL_CO_TRY(const auto view, co_await ctx_.store().read_view());
  const std::uint64_t now = ctx_.now_unix_ms();
  QEL_CO_TRY(auto named, named_read(view, ctx_.durability_policy(), kVersionReadTexts, r.inode_id,
                                    r.namespace_id, r.file_version_id, r.layout_root_id));
  auto& cell = named.cell;
  QEL_CO_TRY(auto session,
             view_entity<store::model::NodeSession>(view, kind::CurrentNodeSession{r.caller_id}));
  // The session is needed in every case here, since its epoch and expiry go into each new
  // authorization.
  if (!session || !(now < session->expires_at_unix_ms)) {
    co_return std::unexpected(
        permission_denied("external version read requires a live caller session"));
  }
  const MissingSourceContext ctx{
      &view,   r.caller_id, r.namespace_id, r.file_version_id, r.layout_root_id, cell.layout.get(),
      *session};
  ExternalVersionRead out;
  for (const auto& s : r.requests) {
    QEL_CO_TRY(auto a, resolve_missing_external_read_source_in_view(now, ctx, s));
    out.authorizations.push_back(std::move(a));
  }
  // Reports time left rather than a point in time, taking the shortest among the authorizations.
  // At `now` 1000 with expiries 6000 and 4000 the result is 3000, provided the authorization
  // lifetime is no shorter.
  std::uint64_t remaining = read_auth::kAuthorizationLifetimeMs;
  for (const auto& a : out.authorizations) {
    const std::uint64_t exp = a.authorized.expires_at_unix_ms;
    // The comparison keeps the unsigned subtraction from wrapping to a huge value when an expiry
    // is not after `now`.
    remaining = std::min(remaining, exp > now ? exp - now : 0);
  }
  out.remaining_validity_ms = out.authorizations.empty() ? 0 : remaining;
  co_return out;
}

}  // namespace qel::meta::dfs
