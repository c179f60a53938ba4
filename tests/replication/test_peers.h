/*
 * Lets replication code run against several chunk stores inside one test process. A test builds
 * the peers from (id, failure domain) pairs, asks them for an ordered replica group, and passes
 * them to the code under test as its data plane. A put works out who the sender is, then recurses
 * hop by hop through the chain and returns the acknowledgements in chain order. The injected
 * failures and the put counters are shared between hops under one mutex, while the node list is
 * fixed once construction ends. The small helpers supply reproducible payloads, fixed placement,
 * configurations and on-disk corruption.
 */
#pragma once
// In-process peers for the replication tests: each node has a real chunk
// store in a data directory of its own, and the data plane walks a chain
// the way receivers do (sender check, persist, forward to the next hop,
// acknowledgements checked), so the acknowledgements the writer gets are
// real ones. A node can be told to fail the next puts it receives.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/node/chunk/store.h"
#include "src/node/replication/acks.h"
#include "src/node/replication/plan.h"

namespace qel::replication_testing {

namespace rep = qel::node::replication;
using qel::node::chunk::LocalChunkStore;
using qel::node::chunk::staged::StagedChunk;

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing X's in place, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/qel-repl-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, filesystem errors are reported here instead of thrown; an exception
    // leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Xorshift stream that depends only on n and seed, so a test can regenerate the expected bytes.
// The start state is nonzero for every 32-bit seed, and it has to be: zero would stay zero.
inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

inline StagedChunk chunk_of(std::size_t n, unsigned seed, std::string generation = "gen-1") {
  return StagedChunk::from_shared(
      std::move(generation),
      qel::node::chunk::write_buffer::SharedChunkBytes::adopt(pattern(n, seed)));
}

// Differs from the default placement epoch of 3 in group(), so code that mixes up the two epochs
// sees unequal values.
constexpr std::uint64_t kNodeEpoch = 7;

struct Node {
  std::string id;
  std::string domain;
  std::shared_ptr<LocalChunkStore> store;
  qel::dfs::ReplicaTarget target() const {
    qel::dfs::ReplicaTarget t;
    t.node_id = id;
    t.node_epoch = kNodeEpoch;
    t.data_endpoint = "peer://" + id;
    // Starts from the store's own descriptor, then overrides revision and domain in this copy
    // only.
    t.device = *store->device_descriptor();
    t.device.catalog_revision = 0;
    t.device.failure_domain = domain;
    return t;
  }
};

class TestPeers final : public rep::ReplicaDataPlane {
 public:
  // One node per (id, failure domain), each with its own store.
  explicit TestPeers(const std::vector<std::pair<std::string, std::string>>& nodes) {
    // Each id names a subdirectory and is the lookup key, so ids must be unique: node() returns
    // the first match.
    for (const auto& [id, domain] : nodes) {
      const std::string dir = root_.path() + "/" + id;
      auto store = LocalChunkStore::open(dir, id);
      if (!store) throw std::runtime_error(store.error().display());
      nodes_.push_back({id, domain, *store});
    }
  }

  const Node& node(const std::string& id) const {
    for (const auto& n : nodes_)
      if (n.id == id) return n;
    throw std::out_of_range(id);
  }
  // The ordered group of these node ids.
  qel::dfs::ReplicaGroup group(std::string group_id, const std::vector<std::string>& ids,
                               std::uint64_t epoch = 3) const {
    qel::dfs::ReplicaGroup g;
    g.id = std::move(group_id);
    g.placement_epoch = epoch;
    for (const auto& id : ids) g.targets.push_back(node(id).target());
    return g;
  }
  // The next `count` puts received by `id` fail with `error`.
  void fail_next(const std::string& id, qel_error::Error error, int count = 1000) {
    // Replaces any earlier setting for this node. With count 1 the next put fails and the one
    // after it goes through; 0 switches failures off.
    std::lock_guard lock(mu_);
    failures_[id] = {std::move(error), count};
  }
  // Counts arrivals, including puts that then fail, and forwarded hops as well as the first one.
  int puts_received(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = received_.find(id);
    return it == received_.end() ? 0 : it->second;
  }
  bool holds(const std::string& id, const std::string& chunk_id) const {
    return node(id).store->record(chunk_id).has_value();
  }

  Mode mode() const override { return Mode::Grpc; }
  qel_error::Status prepare_peer(const rep::ReplicaPeerOp& op) override {
    QEL_CHECK(op.validate_shape());
    // Called only for its exception: an unknown receiver throws out_of_range.
    node(op.receiver.node_id);
    return {};
  }
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> put_peer_replica(
      const rep::ReplicaPeerOp& op, const StagedChunk& chunk) override {
    // The sender is the previous node in the chain: index 0 receives from the initiator, index 2
    // from ordered_targets[1].
    return receive(op, chunk,
                   op.target_index == 0 ? op.initiator_node_id
                                        : op.ordered_targets[op.target_index - 1].node_id);
  }

 private:
  // Persists locally before forwarding, so an error further down leaves the copies already made
  // upstream. For a chain a, b, c the results grow on the way back: [c], then [b, c], then [a, b,
  // c].
  qel_error::Result<std::vector<qel::dfs::ReplicaAck>> receive(const rep::ReplicaPeerOp& op,
                                                               const StagedChunk& chunk,
                                                               const std::string& sender) {
    const auto& me = op.receiver.node_id;
    {
      // The lock must end with this block: the recursive call locks the same non-recursive mutex
      // for the next hop.
      std::lock_guard lock(mu_);
      ++received_[me];
      auto f = failures_.find(me);
      if (f != failures_.end() && f->second.second > 0) {
        // An injected failure returns before anything is persisted or forwarded.
        --f->second.second;
        return std::unexpected(f->second.first);
      }
    }
    QEL_CHECK(op.validate_sender(sender));
    auto own = QEL_TRY(node(me).store->persist_batch_kind(std::span<const StagedChunk>(&chunk, 1),
                                                          op.receiver, op.placement_revision,
                                                          op.placement_epoch, 0));
    std::vector<qel::dfs::ReplicaAck> acks = {own.front()};
    auto next = QEL_TRY(op.next_hop());
    if (next) {
      auto tail = QEL_TRY(receive(*next, chunk, me));
      // The tail is checked against the next hop's operation before it is merged; the combined
      // list is then checked against this one.
      QEL_CHECK(rep::acks::validate_peer_acks(*next, chunk, tail));
      for (auto& a : tail) acks.push_back(std::move(a));
    }
    QEL_CHECK(rep::acks::validate_peer_acks(op, chunk, acks));
    return acks;
  }

  // Declared before nodes_, so it is destroyed after them and the directory outlives the stores
  // they hold.
  TempDir root_;
  std::vector<Node> nodes_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<qel_error::Error, int>> failures_;
  std::map<std::string, int> received_;
};

// A provider that hands out a fixed snapshot and counts refreshes.
class FixedPlacement final : public rep::PlacementProvider {
 public:
  explicit FixedPlacement(rep::PlacementSnapshot s)
      : snapshot_(std::make_shared<rep::PlacementSnapshot>(std::move(s))) {}
  qel_error::Result<std::shared_ptr<const rep::PlacementSnapshot>> snapshot() override {
    return std::shared_ptr<const rep::PlacementSnapshot>(snapshot_);
  }
  // Ignores its argument and returns the same snapshot, so a caller hoping for a newer placement
  // sees no change.
  qel_error::Result<std::shared_ptr<const rep::PlacementSnapshot>> refresh(std::uint64_t) override {
    ++refreshes;
    return std::shared_ptr<const rep::PlacementSnapshot>(snapshot_);
  }
  int refreshes = 0;

 private:
  std::shared_ptr<rep::PlacementSnapshot> snapshot_;
};

// The four counts share a type and go by position, so swapped arguments still compile.
inline qel::dfs::ReplicationConfig config(
    std::uint16_t desired, std::uint16_t sync, std::uint16_t nodes, std::uint16_t domains,
    qel::dfs::LocalCopyPolicy local = qel::dfs::LocalCopyPolicy::Required) {
  return {desired, sync, nodes, domains, local};
}

inline qel::dfs::ReplicaFailureConfig strict() {
  return {qel::dfs::ReplicaFailurePolicy::Strict, 1};
}
inline qel::dfs::ReplicaFailureConfig degrade(std::uint16_t min) {
  return {qel::dfs::ReplicaFailurePolicy::Degrade, min};
}

// Flips one byte of a chunk's file in place.
inline bool flip_byte(const LocalChunkStore& store, const std::string& chunk_id,
                      std::uint64_t offset) {
  auto rec = store.record(chunk_id);
  if (!rec) return false;
  auto path = store.path_for_record(*rec);
  if (!path) return false;
  int fd = ::open(path->c_str(), O_RDWR);
  if (fd < 0) return false;
  unsigned char b = 0;
  bool ok = ::pread(fd, &b, 1, static_cast<off_t>(offset)) == 1;
  // Flips a single bit, for example 0x41 becomes 0x01, so a second call at the same offset
  // restores the byte.
  b ^= 0x40;
  // If the read got no byte, as with an offset past the end, the write is skipped and the file
  // keeps its length.
  ok = ok && ::pwrite(fd, &b, 1, static_cast<off_t>(offset)) == 1;
  ::close(fd);
  return ok;
}

}  // namespace qel::replication_testing
