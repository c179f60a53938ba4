/*
 * Makes sealed chunks durable and returns one receipt per chunk in input order. put_chunks reads
 * the placement snapshot once to pick a path: a single required local copy goes straight to the
 * local store, while other placements are refreshed, planned, persisted here if this node leads,
 * and forwarded along the chain, with replace_failed handling a forward that fails. Both paths
 * batch chunks whose plans differ only in chunk id, then scatter the acknowledgements back by
 * index. Capacity and descriptor reservations are worked out from the same kind of snapshot.
 */
#include "src/node/replication/sink.h"

#include <algorithm>

#include "lib/logging/logging.h"
#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/store.h"

namespace qel::node::replication {

namespace {

namespace code = qel_error::code;
using qel_error::ErrorKind;

// Two desired copies with one synchronous copy gives false, so such a placement takes the
// replicated path although one synchronous copy is enough.
bool single_local_copy(const PlacementSnapshot& s) {
  return s.replication.desired_copies == 1 && s.replication.sync_required_copies == 1 &&
         s.replication.local_copy == qel::dfs::LocalCopyPolicy::Required;
}

// The error kinds that let replace_failed try another group; with any other kind the error goes
// back to the caller at once.
bool transient(ErrorKind k) {
  return k == ErrorKind::ResourceExhausted || k == ErrorKind::Unavailable ||
         k == ErrorKind::DeadlineExceeded;
}

}  // namespace

// node_id and store are copied into their members and then moved into chain_. This relies on
// chain_ being declared last in the class: if it were initialized earlier, node_id_ and store_
// would be filled from moved-from values.
DfsChunkSink::DfsChunkSink(std::string node_id, std::uint64_t node_epoch,
                           std::shared_ptr<qel::node::chunk::LocalChunkStore> store,
                           std::shared_ptr<PlacementProvider> placement,
                           std::shared_ptr<ReplicaDataPlane> data_plane)
    : node_id_(node_id),
      node_epoch_(node_epoch),
      store_(store),
      placement_(std::move(placement)),
      chain_(std::move(node_id), std::move(store), std::move(data_plane), node_epoch) {}

// Every group must name exactly this node and device, because a chunk's hash can pick any of the
// groups. A wrong copy count or node answers unimplemented, while the right node with a different
// device is a storage_invalid refusal.
Result<qel::node::chunk::staged::StorageCapacity> DfsChunkSink::capacity() {
  const auto unimplemented = [](std::string text) {
    return std::unexpected(
        qel_error::Error::coded(qel_error::code::NODE_VFS_UNIMPLEMENTED, std::move(text)));
  };
  auto snapshot = QEL_TRY(placement_->snapshot());
  if (!single_local_copy(*snapshot))
    return unimplemented("DFS capacity requires local R1 placement authority");
  // Without this test an empty group list would pass the loop below unchecked.
  if (snapshot->groups.empty())
    return unimplemented("DFS capacity requires a local placement authority");
  const auto device = QEL_TRY(store_->device_descriptor());
  for (const auto& group : snapshot->groups) {
    if (group.targets.size() != 1)
      return unimplemented("DFS capacity is unsupported for replicated placement");
    const auto& t = group.targets.front();
    // A node_epoch_ of 0 turns the epoch comparison off. With 7, a target carrying epoch 8 is
    // refused.
    if (t.node_id != node_id_ || (node_epoch_ != 0 && t.node_epoch != node_epoch_))
      return unimplemented("DFS capacity requires local node placement authority");
    if (t.device.device_id != device.device_id || t.device.device_epoch != device.device_epoch ||
        t.device.failure_domain != device.failure_domain)
      return storage_invalid(
          "DFS capacity placement does not match the local storage device authority");
  }
  return store_->storage_capacity();
}

DfsChunkSink::Stored DfsChunkSink::receipt_of(const StagedChunk& chunk, const ReplicationPlan& plan,
                                              std::vector<qel::dfs::ReplicaAck> acks) const {
  Stored s;
  s.receipt.operation_id = qel::dfs::OperationId(chunk.write_generation);
  s.receipt.chunk = chunk.object;
  s.receipt.replica_group_id = plan.replica_group_id;
  s.receipt.placement_revision = plan.placement_revision;
  s.receipt.placement_epoch = plan.placement_epoch;
  // Must run before acks is moved into the receipt below.
  s.in_local_store =
      std::any_of(acks.begin(), acks.end(), [&](const auto& a) { return a.node_id == node_id_; });
  s.receipt.durable_acks = std::move(acks);
  return s;
}

Result<std::vector<DfsChunkSink::Stored>> DfsChunkSink::put_chunks(
    std::vector<StagedChunk> chunks) {
  auto snapshot = QEL_TRY(placement_->snapshot());
  if (single_local_copy(*snapshot)) return put_local_r1(chunks, *snapshot);
  return put_replicated(chunks, snapshot->revision);
}

Result<std::vector<DfsChunkSink::Stored>> DfsChunkSink::put_local_r1(
    const std::vector<StagedChunk>& chunks, const PlacementSnapshot& snapshot) {
  std::vector<ReplicationPlan> plans;
  // All plans are derived and checked before the first persist, so a plan that does not fit this
  // node fails the call with nothing written.
  for (const auto& c : chunks) {
    auto plan = QEL_TRY(ReplicationPlan::derive(c, snapshot));
    QEL_CHECK(plan.validate_initiator(node_id_));
    plans.push_back(std::move(plan));
  }
  // One slot per input chunk; a slot still empty at the end means the store gave no
  // acknowledgement for that chunk.
  std::vector<std::optional<Stored>> out(chunks.size());
  for (const auto& group : group_plans(plans)) {
    auto me = std::find_if(group.plan.targets.begin(), group.plan.targets.end(),
                           [&](const auto& t) { return t.node_id == node_id_; });
    if (me == group.plan.targets.end())
      return storage_invalid("local R1 placement does not contain this node");
    std::vector<StagedChunk> batch;
    for (auto i : group.indices) batch.push_back(chunks[i]);
    // Acknowledgement k belongs to batch entry k, so it maps back through indices: with indices
    // {0, 2}, acks[1] fills out[2]. An error ends the whole call, and groups persisted before it
    // are not undone here.
    auto acks = QEL_TRY(store_->persist_batch_kind(batch, *me, group.plan.placement_revision,
                                                   group.plan.placement_epoch, 0));
    for (std::size_t k = 0; k < acks.size() && k < group.indices.size(); ++k) {
      const auto i = group.indices[k];
      out[i] = receipt_of(chunks[i], plans[i], {std::move(acks[k])});
    }
  }
  std::vector<Stored> result;
  for (auto& s : out) {
    if (!s) return storage_invalid("local receipt was not produced");
    result.push_back(std::move(*s));
  }
  return result;
}

Result<std::vector<DfsChunkSink::Stored>> DfsChunkSink::put_replicated(
    const std::vector<StagedChunk>& chunks, std::uint64_t cached_revision) {
  // Returns before the refresh, so an empty batch never waits for the metadata server.
  if (chunks.empty()) return std::vector<Stored>{};
  // The cached revision is the minimum, so the plans cannot rest on a placement older than the one
  // put_chunks saw.
  auto snapshot = QEL_TRY(placement_->refresh(cached_revision));
  std::vector<ReplicationPlan> plans;
  for (const auto& c : chunks) plans.push_back(QEL_TRY(ReplicationPlan::derive(c, *snapshot)));
  const auto groups = group_plans(plans);
  std::vector<std::optional<ReplicaPeerOp>> ops;
  // Every first hop is readied before any chunk is persisted, so a refused plan or operation stops
  // the batch while nothing is stored. ops stays parallel to plans, holding none where all
  // synchronous copies are local.
  for (const auto& plan : plans) {
    QEL_CHECK(plan.validate_initiator(node_id_));
    ops.push_back(QEL_TRY(chain_.prepare(plan, std::nullopt)));
  }
  std::vector<std::optional<Stored>> out(chunks.size());
  for (const auto& group : groups) {
    // Entries stay empty when another node leads the group, and forward then gets no local
    // acknowledgement.
    std::vector<std::optional<qel::dfs::ReplicaAck>> local(group.indices.size());
    const auto& first = group.plan.targets;
    if (!first.empty() && first.front().node_id == node_id_) {
      std::vector<StagedChunk> batch;
      for (auto i : group.indices) batch.push_back(chunks[i]);
      auto acks = QEL_TRY(store_->persist_batch_kind(
          batch, first.front(), group.plan.placement_revision, group.plan.placement_epoch, 0));
      for (std::size_t k = 0; k < acks.size() && k < local.size(); ++k)
        local[k] = std::move(acks[k]);
    }
    // Carried from chunk to chunk within a group and reset for the next one. If the first of three
    // chunks degrades, the other two are forwarded with already_degraded set.
    bool degraded = false;
    for (std::size_t k = 0; k < group.indices.size(); ++k) {
      const auto i = group.indices[k];
      auto forwarded = chain_.forward(plans[i], ops[i], chunks[i], local[k], degraded);
      if (forwarded) {
        degraded = degraded || forwarded->degraded;
        out[i] = receipt_of(chunks[i], plans[i], std::move(forwarded->acks));
        continue;
      }
      // Only this chunk moves to another group; if that fails too, the whole call returns the
      // error.
      out[i] = QEL_TRY(replace_failed(chunks[i], plans[i], *snapshot, forwarded.error()));
    }
  }
  std::vector<Stored> result;
  for (auto& s : out) {
    if (!s) return storage_invalid("replication receipt was not produced");
    result.push_back(std::move(*s));
  }
  return result;
}

// Under strict with two synchronous copies led by this node, a transient
// failure of the second node is retried on another group that keeps this
// node first and names another second node.
Result<DfsChunkSink::Stored> DfsChunkSink::replace_failed(const StagedChunk& chunk,
                                                          const ReplicationPlan& failed,
                                                          const PlacementSnapshot& snapshot,
                                                          qel_error::Error first_error) {
  const auto count = failed.sync_target_count();
  // The order matters: count is tested before it is dereferenced, and the size test protects the
  // targets[1] accesses below.
  if (snapshot.failure.policy != qel::dfs::ReplicaFailurePolicy::Strict ||
      !transient(first_error.kind()) || !count || *count != 2 || failed.targets.size() < 2 ||
      failed.targets.front().node_id != node_id_ || snapshot.groups.empty())
    return std::unexpected(std::move(first_error));
  std::optional<qel_error::Error> last;
  for (const auto& g : snapshot.groups) {
    // The first target must match as a whole, the second must differ by node id. After [A, B]
    // fails, [A, C] is tried, while [D, C] and another group with B second are skipped.
    if (g.targets.size() <= 1 || !(g.targets[0] == failed.targets[0]) ||
        g.targets[1].node_id == failed.targets[1].node_id)
      continue;
    auto plan = QEL_TRY(ReplicationPlan::from_group(chunk, snapshot, g));
    const auto n = QEL_TRY(plan.sync_target_count());
    if (n != 2) continue;
    auto op = QEL_TRY(chain_.prepare(plan, std::nullopt));
    // The earlier local acknowledgement belongs to the failed plan, so the chunk is persisted
    // again under this plan's revision and epoch. The span wraps the single chunk without copying
    // it.
    auto acks =
        QEL_TRY(store_->persist_batch_kind(std::span<const StagedChunk>(&chunk, 1), g.targets[0],
                                           plan.placement_revision, plan.placement_epoch, 0));
    std::optional<qel::dfs::ReplicaAck> local;
    if (!acks.empty()) local = std::move(acks.front());
    auto forwarded = chain_.forward(plan, op, chunk, local, false);
    if (forwarded) {
      QEL_LOG(qel_logging::Level::Info, "dfs.replica_write_replaced",
              {"replacement_node", g.targets[1].node_id}, {"replica_group_id", g.id},
              {"failed_node", failed.targets[1].node_id}, {"chunk_id", failed.chunk_id});
      // The receipt names the replacement group, not the one the chunk hashed to.
      return receipt_of(chunk, plan, std::move(forwarded->acks));
    }
    if (!transient(forwarded.error().kind())) return std::unexpected(forwarded.error());
    last = forwarded.error();
  }
  // The latest replacement error wins; first_error comes back only when no candidate group was
  // forwarded.
  return std::unexpected(last ? std::move(*last) : std::move(first_error));
}

// With base 0, a 4-byte group id and two targets whose node and device ids total 10 bytes each,
// the group costs 412 + 2 × 322 = 1056, and the reservation is 8 × 1056 + 8192 = 16640.
Result<std::uint64_t> DfsChunkSink::reservation_bytes(const PlacementSnapshot& snapshot,
                                                      std::uint64_t base) {
  if (!valid_replication_config(snapshot.replication) || snapshot.groups.empty())
    return storage_invalid("native descriptor admission needs valid placement authority");
  std::uint16_t least = snapshot.replication.sync_required_copies;
  // Degrade can lower the floor: with three synchronous copies and a degraded minimum of two, a
  // group of two targets is still accepted.
  if (snapshot.failure.policy == qel::dfs::ReplicaFailurePolicy::Degrade)
    least = std::min(least, snapshot.failure.min_degraded_copies);
  std::uint64_t largest = 0;
  for (const auto& g : snapshot.groups) {
    if (g.targets.size() < least)
      return storage_invalid("native placement has too few synchronous targets");
    std::uint64_t cost = base + 408 + g.id.size();
    for (const auto& t : g.targets) {
      const std::uint64_t one = base + 312 + t.node_id.size() + t.device.device_id.size();
      if (__builtin_add_overflow(cost, one, &cost))
        return storage_invalid("native descriptor capacity overflow");
    }
    largest = std::max(largest, cost);
  }
  // The limit is 2^61 - 1025. At the limit the result is 2^64 - 8; one more would wrap to 0.
  if (largest > 2305843009213692927ull)
    return storage_invalid("native descriptor reservation overflow");
  return 8 * largest + 8192;
}

// The write generation is ignored, since the size depends on the placement alone.
Result<std::uint64_t> DfsChunkSink::descriptor_reservation_bytes(std::string_view) {
  auto snapshot = QEL_TRY(placement_->snapshot());
  return reservation_bytes(*snapshot, 0);
}

Result<std::size_t> DfsChunkSink::read_uploaded_at(const qel::dfs::ChunkReceipt& receipt,
                                                   std::uint64_t offset,
                                                   std::span<std::uint8_t> out) {
  auto reader = QEL_TRY(store_->open_receipt_reader(receipt.chunk));
  auto n = reader->read_at(offset, out);
  // A failed read quarantines the local copy and still returns the read error. A failure to open
  // the reader returns earlier and quarantines nothing.
  if (!n) {
    qel::node::chunk::lifecycle::CopyLifecycle::quarantine(
        *store_, receipt.chunk.id.str(),
        qel::node::chunk::lifecycle::QuarantineTrigger::UploadedReadBack);
  }
  return n;
}

}  // namespace qel::node::replication
