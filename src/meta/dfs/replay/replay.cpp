/*
 * Wraps an operation's result with the digest of its request before it is saved, and unwraps and
 * checks it when a retry finds it again. After a commit, validate_namespace_outcome replaces the
 * wrapped result with the inner one, and the typed extractors then pull out the record they
 * expect. That order matters, because the extractors look for the plain result and reject a
 * wrapped one. A refused commit with nothing saved under its key counts as a lost race and passes
 * through for the extractors to report as a conflict.
 */
#include "src/meta/dfs/replay/replay.h"

#include "lib/blake3/blake3.h"
#include "src/meta/dfs/api/errors.h"

namespace qel::meta::dfs {

namespace replay {

namespace result = store::txn::result;
namespace outcome = store::txn::outcome;
using store::txn::RequestOutcome;

namespace {

// Null comes back only for a refused commit with nothing saved. Otherwise the pointer leads into
// the argument, which must outlive it.
const RequestOutcome* saved_of(const TxnOutcome& o) {
  if (const auto* c = std::get_if<outcome::Committed>(&o)) return &c->outcome;
  const auto& f = std::get<outcome::ConditionFailed>(o);
  return f.outcome ? &*f.outcome : nullptr;
}

// The common steps of the commit extractors; the result's form is R.
template <class R>
qel_error::Result<const R*> extract(const TxnOutcome& o, StoreOperation operation,
                                    const char* conflict_message) {
  // The same mismatch is judged by who caused it: a fresh commit with the wrong operation is an
  // invalid outcome, while a refused one with another operation, or with nothing saved, is a
  // conflict under the caller's message.
  if (const auto* c = std::get_if<outcome::Committed>(&o)) {
    if (c->outcome.operation != operation) {
      return std::unexpected(invalid("DFS metadata operation returned an invalid outcome"));
    }
  } else {
    const auto& f = std::get<outcome::ConditionFailed>(o);
    if (!f.outcome || f.outcome->operation != operation) {
      return std::unexpected(conflict(conflict_message));
    }
  }
  // saved_of cannot be null here, since the refused case without an outcome has already returned.
  // The result points into o, so the extractors copy their fields out.
  const auto* r = std::get_if<R>(&saved_of(o)->result.value);
  if (r == nullptr) {
    return std::unexpected(invalid("DFS metadata operation replayed the wrong result"));
  }
  return r;
}

}  // namespace

std::string namespace_inode_id(std::string_view caller_id, std::string_view operation_id) {
  std::string input;
  input.reserve(8 + caller_id.size() + operation_id.size());
  const std::uint64_t n = caller_id.size();
  // The length prefix keeps the two ids apart: "ab" with "c" and "a" with "bc" join to the same
  // text, but their prefixes are 2 and 1. The highest byte goes first, so the hash input does not
  // depend on the machine's byte order.
  for (int i = 7; i >= 0; --i) input.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  input.append(caller_id);
  input.append(operation_id);
  return "inode:" + qel::blake3::to_hex(qel::blake3::hash(input));
}

OperationResult namespace_result(const Digest& digest, OperationResult r) {
  result::Digested d;
  d.request_digest = digest;
  d.result = store::txn::Box<OperationResult>(std::move(r));
  return OperationResult(std::move(d));
}

qel_error::Result<OperationResult> namespace_result_inner(const OperationResult& saved,
                                                          const Digest& digest) {
  const auto* d = std::get_if<result::Digested>(&saved.value);
  // A result without a digest is refused as well, since nothing then shows which request it
  // answers.
  if (d == nullptr || d->request_digest != digest) {
    return std::unexpected(invalid(
        "DFS namespace retry differs from the recorded request or lacks its identity proof"));
  }
  return *d->result;
}

qel_error::Result<TxnOutcome> validate_namespace_outcome(TxnOutcome o, const Digest& digest) {
  // This test must come first: the refused branch below dereferences the saved outcome, which is
  // absent in a lost race.
  if (lost_race(o)) return o;
  RequestOutcome* saved = nullptr;
  if (auto* c = std::get_if<outcome::Committed>(&o)) {
    saved = &c->outcome;
  } else {
    saved = &*std::get<outcome::ConditionFailed>(o).outcome;
  }
  auto inner = namespace_result_inner(saved->result, digest);
  if (!inner) return std::unexpected(std::move(inner).error());
  saved->result = std::move(*inner);
  return o;
}

bool lost_race(const TxnOutcome& o) {
  const auto* f = std::get_if<outcome::ConditionFailed>(&o);
  return f != nullptr && !f->outcome;
}

qel_error::Result<InodeRecord> inode_outcome(const TxnOutcome& o, StoreOperation operation) {
  auto r = extract<result::Inode>(o, operation, "DFS metadata condition changed during commit");
  if (!r) return std::unexpected(std::move(r).error());
  return (*r)->inode;
}

qel_error::Result<WriteLease> lease_outcome(const TxnOutcome& o, StoreOperation operation) {
  auto r = extract<result::WriteLease>(o, operation,
                                       "DFS metadata condition changed during lease update");
  if (!r) return std::unexpected(std::move(r).error());
  return (*r)->lease;
}

qel_error::Result<RenameOutcome> rename_outcome(const TxnOutcome& o, StoreOperation operation) {
  auto r = extract<result::Rename>(o, operation, "DFS metadata condition changed during rename");
  if (!r) return std::unexpected(std::move(r).error());
  return (*r)->outcome;
}

qel_error::Result<CreateResult> inode_and_lease_outcome(const TxnOutcome& o,
                                                        StoreOperation operation) {
  auto r =
      extract<result::InodeWithLease>(o, operation, "DFS metadata condition changed during create");
  if (!r) return std::unexpected(std::move(r).error());
  return CreateResult{(*r)->inode, (*r)->lease};
}

}  // namespace replay

}  // namespace qel::meta::dfs
