// The three cluster policies, each persisted once under its fixed request
// and compared with the configuration on every later start.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/dfs/chunk.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/dfs/context/context.h"
#include "src/meta/dfs/context/txn_build.h"

namespace qel::meta::dfs::context {

namespace kind = store::state::read::kind;
using qel::dfs::DfsDurabilityPolicy;
using qel::dfs::ReplicaFailureConfig;
using qel::dfs::ReplicationConfig;

// Fills the key from the file at path. Failure is reported through the available flag and not as
// an error; initialize_replication_config later refuses to go on without an available key.
ReadGrantKey draw_read_grant_key(std::string_view path) {
  ReadGrantKey k;
  // A string_view need not end in a NUL byte, which open requires, so the path is copied first.
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return k;
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for. If the first one yields 10, the next starts at
  // offset 10 and asks only for the remainder.
  while (filled < k.key.size()) {
    const ssize_t n = ::read(fd, k.key.data() + filled, k.key.size() - filled);
    // An interrupted read also returns a negative count, so this test must come before the one
    // that ends the loop.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative count a real error; both stop with the key partly
    // filled.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A partly filled key is not available, however many bytes were read.
  k.available = filled == k.key.size();
  return k;
}

namespace {

// Messages of one policy record.
struct RecordTexts {
  // The three texts follow the steps of a start: immutable when a different value is stored before
  // the write, not_persisted when the read after the commit finds no record, and changed when that
  // read finds a different one.
  const char* immutable;
  const char* not_persisted;
  const char* changed;
};

template <class T>
const T* stored(const store::MetaSnapshot& snap) {
  // The pointer refers to the snapshot and is valid only as long as it lives. Null stands for both
  // an absent entity and one of another type.
  return snap.entity ? snap.entity->template as<T>() : nullptr;
}

// Commits the record under its fixed request when absent, then reads it
// back: the stored value must be the configured one, whoever wrote it.
template <class T>
Task<std::monostate> commit_and_verify(store::MetaStore& store, store::MetaRead query, MetaKey key,
                                       T configured, std::string_view request_id,
                                       StoreOperation operation, RecordTexts texts,
                                       std::optional<MetaKey> also_absent) {
  auto t = begin_txn(store::model::kMetaCaller, request_id, operation);
  // The write is conditional on the key still being absent, so a record stored since the caller's
  // read is not overwritten.
  absent(t, std::move(key));
  // Optional second condition in the same transaction, used to tie the write to the absence of
  // another policy record.
  if (also_absent) absent(t, std::move(*also_absent));
  put(t, MetaEntity(configured));
  record_outcome(t, OperationResult{});
  auto committed = co_await store.compare_and_commit(std::move(t));
  if (!committed) co_return std::unexpected(std::move(committed).error());
  // A commit without an error is not taken as proof. If two starts with different configurations
  // race, the one whose value was not stored finds the other's here and fails with the changed
  // text.
  QEL_CO_TRY(auto snap, co_await store.read(std::move(query)));
  const T* value = stored<T>(snap);
  if (value == nullptr) co_return std::unexpected(invalid(texts.not_persisted));
  if (!(*value == configured)) co_return std::unexpected(conflict(texts.changed));
  co_return std::monostate{};
}

// Reads before writing: an equal stored value ends the call without a commit, a different one is
// refused, and only an absent one leads to commit_and_verify.
template <class T>
Task<std::monostate> persist_once(store::MetaStore& store, store::MetaRead query, MetaKey key,
                                  T configured, std::string_view request_id,
                                  StoreOperation operation, RecordTexts texts) {
  // This read consumes a copy, because the original query is needed again for the read after the
  // commit.
  store::MetaRead first = query;
  QEL_CO_TRY(auto snap, co_await store.read(std::move(first)));
  if (const T* value = stored<T>(snap)) {
    if (*value == configured) co_return std::monostate{};
    co_return std::unexpected(conflict(texts.immutable));
  }
  co_return co_await commit_and_verify(store, std::move(query), std::move(key),
                                       std::move(configured), request_id, operation, texts,
                                       std::nullopt);
}

constexpr RecordTexts kDurabilityTexts{
    "DFS durability policy is immutable; reinitialize the filesystem to change it",
    "DFS durability policy was not persisted",
    "DFS durability policy changed during initialization"};
constexpr RecordTexts kFailureTexts{
    "DFS replica failure policy is immutable; reinitialize the filesystem to change it",
    "DFS replica failure policy was not persisted",
    "DFS replica failure policy changed during initialization"};
constexpr RecordTexts kReplicationTexts{
    "DFS replication config is immutable; reinitialize the filesystem to change it",
    "DFS replication config was not persisted",
    "DFS replication config changed during initialization"};

MetaKey durability_key() { return MetaKey{store::model::key::DfsDurabilityPolicy{}}; }
MetaKey failure_key() { return MetaKey{store::model::key::DfsReplicaFailureConfig{}}; }
MetaKey replication_key() { return MetaKey{store::model::key::DfsReplicationConfig{}}; }

}  // namespace

// Checks the whole configuration before anything is written, then stores durability, replica
// failure and replication in that order. Repeating it with the same configuration passes, since
// stored values that are equal are accepted.
Task<std::monostate> DfsContext::initialize_replication_config() {
  if (!read_grant_key_->available) {
    co_return std::unexpected(
        permission_denied("Meta cannot initialize read authority without OS entropy"));
  }
  const auto& r = replication_;
  // With 3 desired copies, values from 1 to 3 pass while 0 and 4 fail. With 0 desired copies no
  // value can pass, so that configuration is refused as well.
  auto within = [&](std::uint16_t v) { return v >= 1 && v <= r.desired_copies; };
  if (!within(r.sync_required_copies) || !within(r.min_distinct_nodes) ||
      !within(r.min_distinct_failure_domains)) {
    co_return std::unexpected(invalid("DFS replication config is invalid"));
  }
  // The upper bound is the number of synchronous copies, not the desired one: with 3 desired and 2
  // synchronous copies, 2 passes and 3 fails.
  if (replica_failure_.min_degraded_copies < 1 ||
      replica_failure_.min_degraded_copies > r.sync_required_copies) {
    co_return std::unexpected(
        invalid("DFS min_degraded_copies must be in 1..=sync_required_copies"));
  }
  // Durability has to precede replication: a first start with an external policy requires that no
  // replication record exists, and would fail if this call had already written one.
  QEL_CO_CHECK(co_await initialize_durability_policy());
  QEL_CO_CHECK(co_await initialize_replica_failure_config());
  store::MetaRead query = kind::DfsReplicationConfig{};
  co_return co_await persist_once(
      *store_, std::move(query), replication_key(), replication_, "dfs-replication-config-v1",
      StoreOperation::DfsInitializeReplicationConfig, kReplicationTexts);
}

Task<std::monostate> DfsContext::initialize_durability_policy() {
  const auto* external = durability_policy_.external();
  // These checks run ahead of the stored-record lookup, so an external policy has to satisfy them
  // on later starts too.
  if (external != nullptr) {
    QEL_CO_CHECK(
        qel::dfs::validate_external_store_identity(external->store_id, external->generation));
    const ReplicationConfig single{1, 1, 1, 1, qel::dfs::LocalCopyPolicy::Required};
    if (!(replication_ == single)) {
      co_return std::unexpected(
          invalid("external durability requires the fixed single-copy configuration"));
    }
  }
  store::MetaRead query = kind::DfsDurabilityPolicy{};
  store::MetaRead first = query;
  QEL_CO_TRY(auto snap, co_await store_->read(std::move(first)));
  // An equal record must end the call before the replication lookup below. On a restart of an
  // external filesystem the replication record is already there, and the lookup would wrongly
  // report a conflict.
  if (const auto* value = stored<DfsDurabilityPolicy>(snap)) {
    if (*value == durability_policy_) co_return std::monostate{};
    co_return std::unexpected(conflict(kDurabilityTexts.immutable));
  }
  // Stays empty for a node-replicated policy, whose record may therefore be added beside an
  // existing replication record.
  std::optional<MetaKey> no_replication;
  if (external != nullptr) {
    store::MetaRead replication_query = kind::DfsReplicationConfig{};
    QEL_CO_TRY(auto existing, co_await store_->read(std::move(replication_query)));
    if (stored<ReplicationConfig>(existing) != nullptr) {
      co_return std::unexpected(
          conflict("existing Node-replicated filesystem cannot become an external filesystem"));
    }
    // The lookup above only covers the moment it ran. Passing the key on makes the commit itself
    // depend on the replication record still being absent.
    no_replication = replication_key();
  }
  co_return co_await commit_and_verify(
      *store_, std::move(query), durability_key(), durability_policy_, "dfs-durability-policy-v1",
      StoreOperation::DfsInitializeDurabilityPolicy, kDurabilityTexts, std::move(no_replication));
}

// Does no range check of its own; initialize_replication_config has checked min_degraded_copies
// before calling it.
Task<std::monostate> DfsContext::initialize_replica_failure_config() {
  store::MetaRead query = kind::DfsReplicaFailureConfig{};
  co_return co_await persist_once(*store_, std::move(query), failure_key(), replica_failure_,
                                  "dfs-replica-failure-config-v1",
                                  StoreOperation::DfsInitializeReplicaFailureConfig, kFailureTexts);
}

Task<DfsDurabilityPolicy> DfsContext::current_durability_policy() {
  store::MetaRead query = kind::DfsDurabilityPolicy{};
  QEL_CO_TRY(auto snap, co_await store_->read(std::move(query)));
  const auto* value = stored<DfsDurabilityPolicy>(snap);
  if (value == nullptr) {
    // Without a stored record, a node-replicated configuration is returned as it stands and
    // nothing is written. An external one must have been recorded first, so its absence is an
    // error.
    if (durability_policy_.external() == nullptr) co_return durability_policy_;
    co_return std::unexpected(invalid("DFS durability policy is not initialized"));
  }
  if (!(*value == durability_policy_)) {
    co_return std::unexpected(
        conflict("DFS durability policy differs from the initialized filesystem"));
  }
  co_return *value;
}

// Unlike the durability reader, this one may write: when no replication record is stored it runs
// the full initialization, which can also create the other two records.
Task<ReplicationConfig> DfsContext::current_replication_config() {
  store::MetaRead query = kind::DfsReplicationConfig{};
  QEL_CO_TRY(auto snap, co_await store_->read(std::move(query)));
  if (const auto* value = stored<ReplicationConfig>(snap)) {
    if (*value == replication_) co_return *value;
    co_return std::unexpected(
        conflict("DFS replication config differs from the initialized filesystem"));
  }
  QEL_CO_CHECK(co_await initialize_replication_config());
  // Initialization succeeds only when the stored value equals the configured one, so the member
  // can be returned without another read.
  co_return replication_;
}

}  // namespace qel::meta::dfs::context
