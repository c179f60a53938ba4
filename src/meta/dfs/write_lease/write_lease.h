#pragma once
// The write leases of the DFS service and the lock and write authority built
// on them (open for write, renewal, lazy-owner takeover, metadata sync), with
// the helpers of the lease rules shared by the lease-guarded mutations.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/dfs/api/authority_records.h"
#include "src/meta/dfs/api/types.h"
#include "src/meta/dfs/context/context.h"

namespace qel::meta::dfs::write_lease {

class WriteLeases {
 public:
  // `ctx` outlives this object.
  explicit WriteLeases(context::DfsContext& ctx) : ctx_(ctx) {}

  Task<WriteLease> acquire_write_lease(std::string caller_id, std::string owner_session_id,
                                       std::string operation_id, std::string inode_id,
                                       std::uint64_t lease_seconds);
  Task<bool> lazy_owner_session_replaced(InodeRecord inode, WriteLease lease, std::string caller_id,
                                         std::string owner_session_id);
  // The stored lease when `presented` is still the caller's current lease of
  // the inode (its expiry is taken from the store, not from `presented`).
  Task<WriteLease> validate_write_lease(std::string caller_id, std::string inode_id,
                                        WriteLease presented);
  Task<std::optional<WriteLease>> replayed_lease(std::string caller_id, std::string operation_id,
                                                 StoreOperation operation);
  Task<InodeAndLease> open_write(std::string caller_id, std::string owner_session_id,
                                 std::string operation_id, std::string inode_id,
                                 std::uint64_t lease_seconds);
  Task<WriteLease> renew_write_lease(std::string caller_id, std::string owner_session_id,
                                     std::string operation_id, WriteLease current,
                                     std::uint64_t lease_seconds);
  // `mode` is "write" or "lock"; "write" with 0 seconds only observes.
  Task<InodeAndLease> resolve_fresh_write_authority(std::string caller_id,
                                                    std::string owner_session_id,
                                                    std::string operation_id, std::string inode_id,
                                                    std::string mode, std::uint64_t lease_seconds);
  Task<InodeAndLease> resolve_lock_authority(std::string caller_id, std::string owner_session_id,
                                             std::string operation_id, std::string inode_id,
                                             std::uint64_t lease_seconds);
  Task<std::optional<WriteLease>> rebind_lazy_owner_for_peer(std::string caller_id,
                                                             std::string owner_session_id,
                                                             std::uint64_t lease_seconds,
                                                             InodeRecord inode, WriteLease stored);
  Task<InodeRecord> sync_inode_metadata(SyncInodeMetadata request);

 private:
  // One attempt of a sync: the inode, or none when the transaction lost a
  // race and nothing was saved under its key.
  Task<std::optional<InodeRecord>> sync_inode_metadata_attempt(const SyncInodeMetadata& request);

  context::DfsContext& ctx_;
};

// The key of an inode's write-lease entity.
[[nodiscard]] store::model::MetaKey lease_key(std::string_view inode_id);
// A lazy file carries the extended attribute "user.qel.lazy.v1".
[[nodiscard]] bool is_lazy_file(const InodeRecord& inode);
// Plus one, staying at the largest value.
[[nodiscard]] std::uint64_t saturating_next(std::uint64_t value);
// The mode without set-user-id, and without set-group-id when the group may
// execute.
[[nodiscard]] std::uint32_t killed_suidgid_mode(std::uint32_t mode);
// A fresh version-4 UUID in its 36-character form.
[[nodiscard]] qel_error::Result<std::string> random_uuid_v4();

}  // namespace qel::meta::dfs::write_lease
