#pragma once
// Helpers of the write-lease rules shared by the lease-guarded mutations.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/dfs/service.h"

namespace qel::meta::dfs::write_lease {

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
