#pragma once
// Read-authority primitives: the live session a grant names, the copy a
// holder serves, the byte intervals a layout references in a chunk, the
// canonical text a read grant's MAC covers, and the external-copy match.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/meta/dfs/api/authority_records.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"
#include "src/meta/store/read_view/read_view.h"

namespace qel::meta::dfs::read_auth {

// Chunk sources with their read grants, and the validation of presented
// grants by the serving node.
class ReadAuthority {
 public:
  // `ctx` outlives this object.
  explicit ReadAuthority(context::DfsContext& ctx) : ctx_(ctx) {}

  Task<ChunkSourcesAnswer> chunk_sources(ChunkSourcesRequest request);
  Task<std::vector<AuthorizedRead>> validate_read_grants(
      std::string receiver_node_id, std::uint64_t receiver_node_epoch, std::string peer_node_id,
      std::vector<qel::dfs::DfsReadValidation> validations);

  [[nodiscard]] qel_error::Result<qel::dfs::DigestBytes> read_grant_mac(
      const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
      const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals) const;
  [[nodiscard]] qel_error::Result<std::string> read_grant_token(
      const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
      const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals) const;

 private:
  context::DfsContext& ctx_;
};

// What new grants for missing sources name, prepared once per request.
struct MissingSourceContext {
  const store::read_view::MetaReadView* view = nullptr;
  std::string caller_id;
  std::string namespace_id;
  std::string file_version_id;
  std::string layout_root_id;
  const qel::dfs::LayoutRoot* layout = nullptr;
  store::model::NodeSession session;
};

// The external part of the read authority (external durability policy
// only): reads that the external store serves, authorised here.
class ExternalReadAuthority {
 public:
  // Both arguments outlive this object.
  ExternalReadAuthority(context::DfsContext& ctx, const ReadAuthority& grants)
      : ctx_(ctx), grants_(grants) {}

  Task<std::vector<ExternalAuthorizedRead>> validate_external_read_grants(
      std::string caller_id, std::vector<qel::dfs::DfsReadValidation> validations);
  Task<CurrentExternalRead> authorize_current_external_read(AuthorizeCurrentExternalRead request);
  Task<ExternalVersionRead> authorize_external_version_read(AuthorizeExternalVersionRead request);
  [[nodiscard]] qel_error::Result<std::vector<ExternalAuthorizedRead>>
  validate_external_read_grants_in_view(const store::read_view::MetaReadView& view,
                                        std::string_view caller_id,
                                        const std::vector<qel::dfs::DfsReadValidation>& validations,
                                        std::uint64_t now_unix_ms) const;
  [[nodiscard]] qel_error::Result<ExternalAuthorizedRead>
  resolve_missing_external_read_source_in_view(std::uint64_t now_unix_ms,
                                               const MissingSourceContext& context,
                                               const MissingReadSource& source) const;

 private:
  context::DfsContext& ctx_;
  const ReadAuthority& grants_;
};

inline constexpr std::string_view kTokenPrefix = "dfs-read-v1:";
inline constexpr std::size_t kTokenLength = 76;
inline constexpr std::uint64_t kGrantLifetimeMs = 30'000;
inline constexpr std::uint64_t kAuthorizationLifetimeMs = 5'000;
inline constexpr std::size_t kMaxRanges = 128;

// The entity of type T that the view holds under `q`, or none.
template <class T>
[[nodiscard]] qel_error::Result<std::optional<T>> view_entity(
    const store::read_view::MetaReadView& view, store::MetaRead q) {
  auto snap = view.read(std::move(q));
  if (!snap) return std::unexpected(std::move(snap).error());
  const T* v = snap->entity ? snap->entity->template as<T>() : nullptr;
  if (v == nullptr) return std::optional<T>{};
  return std::optional<T>(*v);
}

// The node's session when it is live in `node_epoch` at `now_unix_ms`,
// else "read grant Node session is not live".
[[nodiscard]] qel_error::Result<store::model::NodeSession> live_read_session(
    const store::read_view::MetaReadView& view, std::string_view node_id, std::uint64_t node_epoch,
    std::uint64_t now_unix_ms);

// The copy as its holder serves it now (node epoch replaced by the holder's
// lease epoch), or none.
[[nodiscard]] std::optional<qel::dfs::CopyRecord> serving_read_copy(
    const qel::dfs::CopyRecord& copy, const store::model::NodeSession& holder,
    std::uint64_t now_unix_ms);

// The merged chunk intervals that `layout` references in `chunk`.
[[nodiscard]] qel_error::Result<std::vector<ReadInterval>> read_chunk_intervals(
    const qel::dfs::LayoutRoot& layout, const qel::dfs::ChunkObject& chunk);

// The canonical JSON text the grant MAC covers (the grant's token left out).
[[nodiscard]] qel_error::Result<std::string> grant_mac_text(
    const qel::dfs::DfsReadGrant& grant, const qel::dfs::CopyRecord& copy,
    const qel::dfs::ChunkObject& chunk, const std::vector<ReadInterval>& intervals);

// The 32 MAC bytes of a "dfs-read-v1:" token (either hex case), or none.
[[nodiscard]] std::optional<qel::dfs::DigestBytes> token_mac(std::string_view token);

// Whether `copy` is the chunk's committed copy in the external store.
[[nodiscard]] qel_error::Result<bool> external_copy_matches(
    const qel::dfs::DfsDurabilityPolicy& policy, const qel::dfs::CopyRecord& copy,
    const qel::dfs::ChunkObject& chunk);

}  // namespace qel::meta::dfs::read_auth
