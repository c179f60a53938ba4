#pragma once
// Replay of retried operations: the request digest that tells a retry from
// a reuse of its operation id, the id of a new inode derived from the
// request identity, and the extractors that turn a commit's outcome (its own
// or the one saved by an earlier attempt) into the operation's result.

#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/request.h"
#include "src/meta/dfs/api/types.h"

namespace qel::meta::dfs::replay {

using store::txn::TxnOutcome;

template <class R>
[[nodiscard]] qel_error::Result<Digest> namespace_request_digest(const R& request) {
  return qel::dfs::request_digest(request);
}

// "inode:" and the hex BLAKE3 of the caller id's 8-byte big-endian length,
// the caller id and the operation id.
[[nodiscard]] std::string namespace_inode_id(std::string_view caller_id,
                                             std::string_view operation_id);

[[nodiscard]] OperationResult namespace_result(const Digest& digest, OperationResult result);
[[nodiscard]] qel_error::Result<OperationResult> namespace_result_inner(
    const OperationResult& saved, const Digest& digest);
[[nodiscard]] qel_error::Result<TxnOutcome> validate_namespace_outcome(TxnOutcome outcome,
                                                                       const Digest& digest);

[[nodiscard]] qel_error::Result<InodeRecord> inode_outcome(const TxnOutcome& outcome,
                                                           StoreOperation operation);
[[nodiscard]] qel_error::Result<WriteLease> lease_outcome(const TxnOutcome& outcome,
                                                          StoreOperation operation);
[[nodiscard]] qel_error::Result<RenameOutcome> rename_outcome(const TxnOutcome& outcome,
                                                              StoreOperation operation);
[[nodiscard]] qel_error::Result<CreateResult> inode_and_lease_outcome(const TxnOutcome& outcome,
                                                                      StoreOperation operation);

// True when the commit failed a condition and nothing is saved under its key.
[[nodiscard]] bool lost_race(const TxnOutcome& outcome);

}  // namespace qel::meta::dfs::replay
