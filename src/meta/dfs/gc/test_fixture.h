/*
 * Builds a metadata store, a DFS service and a GC service in one process, and wraps their
 * coroutine calls so that a test can use them as ordinary functions returning a result. Test data
 * enters through `write`, which commits records straight to the store without going through the
 * namespace operations, and the GC calls then work on that same store. The free helpers at the end
 * build the records and keys to pass to `write` and `get`. Sessions come from `register_node`, and
 * their age is judged by the manual clock, so a test expires them by moving the clock instead of
 * sleeping.
 */
#pragma once
// A GC service over a real store on the memory log, where the store and the
// service read one manual clock, with simulated node callers: registration,
// direct writes of namespace records, and the three GC operations.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "src/meta/dfs/gc/gc_service.h"
#include "src/meta/dfs/service.h"
#include "src/meta/store/engine/store.h"
#include "src/meta/store/engine/test_support.h"
#include "src/runtime/executor/pool.h"

namespace qel::meta::dfs::gc::testing {

using store::model::MetaEntity;
using store::model::MetaKey;
using namespace std::chrono_literals;

// Unix milliseconds. The start lies far above zero, so a test can form earlier times such as
// kStartMs - 120000 without unsigned wraparound.
inline constexpr std::uint64_t kStartMs = 1'700'000'000'000;

class GcFixture {
 public:
  // The order is fixed by dependency: the clock goes into the store options, the store into the
  // DFS service, and that service's context into the GC service. `replication` takes effect only
  // together with a `policy`.
  explicit GcFixture(std::optional<qel::dfs::DfsDurabilityPolicy> policy = std::nullopt,
                     qel::dfs::ReplicationConfig replication = {}) {
    clock_ = std::make_shared<clock::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs)));
    store::engine::StoreOptions o;
    o.limits = store::engine::testing::big_limits();
    o.clock = clock_;
    store_ = store::engine::Store::open(fx_.memory(1 << 22, 1 << 26, 1ull << 40), o).value();
    if (policy) {
      dfs_ = DfsService::with_durability_policy(store_, clock_, replication, *policy);
    } else {
      dfs_ = std::make_shared<DfsService>(store_, clock_);
    }
    gc_ = std::make_shared<GcService>(dfs_->context());
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return pool_.run(std::move(a));
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    // Returns without waiting for the result, so a test can keep several operations in flight and
    // take each result from its future.
    return pool_.start(std::move(a));
  }

  GcService& gc() { return *gc_; }
  std::shared_ptr<DfsService> dfs() { return dfs_; }
  clock::ManualClock& clock() { return *clock_; }
  std::uint64_t now() const { return clock::now_unix_ms(*clock_); }
  std::shared_ptr<store::engine::Store> store() { return store_; }

  // Registers (or renews) a node session with one storage device.
  store::model::NodeSession register_node(const std::string& node, const std::string& session,
                                          std::uint64_t ttl_seconds = 3600, bool storage = true) {
    store::model::NodeSessionLease lease;
    lease.node_id = node;
    lease.session_id = session;
    // With `storage` false the session carries no device, which gives a node that is registered
    // but has no storage to offer.
    if (storage) lease.storage_devices.push_back({"dev-" + node, 1, 1, "fd"});
    lease.lease_ttl_seconds = ttl_seconds;
    // The counter makes each call a new request even for the same node and session, for example
    // "n1/s1/1" and then "n1/s1/2", so a renewal is not mistaken for a repeat of the first
    // registration.
    store::model::RequestKey key("register", node + "/" + session + "/" + std::to_string(++seq_));
    auto out = run(store_->register_node_session(key, lease)).value();
    // std::get throws for any other outcome, so a refused registration fails here and not later in
    // the test.
    auto& c = std::get<store::txn::outcome::Committed>(out);
    return std::get<store::txn::result::NodeSession>(c.outcome.result.value).session;
  }

  // Commits puts and deletes unconditionally; a refusal ends the process.
  void write(std::vector<MetaEntity> puts, std::vector<MetaKey> deletes = {}) {
    store::txn::MetaTxn txn;
    txn.request_key = store::model::RequestKey("test", "w" + std::to_string(++seq_));
    txn.operation = store::txn::StoreOperation::DfsCommitFileVersion;
    // This is the only condition, and the fresh key from `seq_` satisfies it. Nothing is checked
    // about the records themselves, so a put may replace an existing one.
    txn.conditions.push_back(store::txn::cond::RequestOutcomeAbsent{txn.request_key});
    for (auto& e : puts) txn.mutations.push_back(store::txn::mutation::Put{std::move(e)});
    for (auto& k : deletes) txn.mutations.push_back(store::txn::mutation::Delete{std::move(k)});
    txn.mutations.push_back(store::txn::mutation::RecordOutcome{
        {txn.request_key, txn.operation, store::txn::OperationResult{}}});
    auto out = run(store_->compare_and_commit(std::move(txn)));
    // Covers both a failed call and an outcome other than Committed.
    if (!out || !std::holds_alternative<store::txn::outcome::Committed>(*out)) {
      std::fprintf(stderr, "fixture write did not commit\n");
      std::abort();
    }
  }

  // Pins a new view on each call, so it sees what was committed before the call; an absent key
  // gives an empty optional.
  std::optional<MetaEntity> get(const MetaKey& k) {
    auto view = store_->pin_view().value();
    return view.lookup(k).value().entity;
  }
  std::uint64_t revision() { return store_->committed().value()->revision; }

  qel_error::Result<std::monostate> admit(UpdateGcReference r) {
    return run(gc_->update_reference(std::move(r)));
  }
  qel_error::Result<std::monostate> release(const std::string& node, const std::string& session,
                                            std::vector<std::string> ids) {
    return run(gc_->release_references(node, session, std::move(ids)));
  }
  qel_error::Result<CollectReply> collect(const std::string& node, const std::string& session,
                                          std::uint64_t completed,
                                          std::vector<qel::dfs::ChunkObject> inventory = {}) {
    return run(gc_->collect_garbage({node, session, completed, std::move(inventory)}));
  }

 private:
  // Destroyed in reverse: services, then the store, then the pool.
  qel::runtime::AwaitPool pool_{4};
  // Declared before `store_`, which is opened on its memory log, so that it outlives the fixture's
  // hold on the store.
  store::engine::testing::StoreFixture fx_;
  std::shared_ptr<clock::ManualClock> clock_;
  std::shared_ptr<store::engine::Store> store_;
  std::shared_ptr<DfsService> dfs_;
  std::shared_ptr<GcService> gc_;
  // Shared by `register_node` and `write`. It is a plain int, so those two must not be called from
  // several threads at once.
  int seq_ = 0;
};

// A file: inode, head version, layout over the given chunks, and their chunk
// entities.
inline std::vector<MetaEntity> file(const std::string& inode, std::uint32_t nlink,
                                    const std::string& version,
                                    const std::vector<std::string>& chunks) {
  // For inode "i", version "v" and chunks {"a", "b"} the result is five entities: the inode, the
  // version, chunks a and b, and the root "layout-v" with one-byte extents at offsets 0 and 1 and
  // a file length of 2.
  std::vector<MetaEntity> out;
  qel::dfs::InodeRecord i;
  i.namespace_id = qel::dfs::NamespaceId("ns");
  i.inode_id = qel::dfs::InodeId(inode);
  i.kind = qel::dfs::InodeKind::File{};
  i.attributes.nlink = nlink;
  i.head_version_id = qel::dfs::FileVersionId(version);
  i.revision = 1;
  out.emplace_back(i);
  qel::dfs::FileVersion v;
  v.id = qel::dfs::FileVersionId(version);
  v.inode_id = i.inode_id;
  v.layout_root = qel::dfs::LayoutRootId("layout-" + version);
  out.emplace_back(v);
  qel::dfs::LayoutRoot l;
  l.id = v.layout_root;
  std::uint64_t off = 0;
  for (const std::string& c : chunks) {
    l.inline_extents.push_back({off, 1, qel::dfs::ChunkId(c), 0});
    ++off;
    qel::dfs::ChunkObject o;
    o.id = qel::dfs::ChunkId(c);
    o.length = 1;
    out.emplace_back(o);
  }
  // After the loop `off` equals the number of chunks, so an empty list gives a file of length 0
  // without extents.
  l.file_length = off;
  out.push_back(MetaEntity::layout_root(std::move(l)));
  return out;
}

// A chunk object whose id is a canonical generational BLAKE3 id.
inline qel::dfs::ChunkObject canonical_chunk(const std::string& write_generation,
                                             std::uint8_t seed) {
  qel::dfs::ChunkObject c;
  c.content_digest.bytes.fill(seed);
  c.length = 4096;
  // Digest and length must be set first, because the id is computed from them and the write
  // generation. The same generation and seed therefore give the same chunk id again.
  c.id = qel::dfs::ChunkObject::generational_blake3_id(write_generation, c.content_digest.bytes,
                                                       c.length);
  return c;
}

inline MetaKey chunk_key(const std::string& id) {
  return MetaKey{store::model::key::DfsChunk{qel::dfs::ChunkId(id)}};
}
inline MetaKey ref_key(const std::string& node, const std::string& session,
                       const std::string& stored) {
  return MetaKey{store::model::key::DfsReference{node, session, stored}};
}

}  // namespace qel::meta::dfs::gc::testing
