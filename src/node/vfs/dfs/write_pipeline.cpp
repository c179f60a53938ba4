// The write pipeline's resources and the single-copy chunk sink.
#include "src/node/vfs/dfs/write_pipeline.h"

#include <algorithm>

#include "src/node/chunk/store.h"
#include "src/node/vfs/dfs/util.h"

namespace qel::node::vfs::dfs::write_pipeline {

std::string_view reason_word(CommitReason reason) {
  switch (reason) {
    case CommitReason::Fdatasync:
      return "fdatasync";
    case CommitReason::Fsync:
      return "fsync";
    case CommitReason::Close:
      return "close";
    case CommitReason::NodeDrain:
      return "node-drain";
    case CommitReason::Background:
      return "background";
  }
  // Reached only by a value that matches no case, such as one cast from an integer; it is then
  // reported as background.
  return "background";
}

WritePipeline::WritePipeline(WritePipelineOptions options, std::shared_ptr<meta_port::DfsMeta> meta,
                             std::shared_ptr<identity::NodeIdentity> identity,
                             std::shared_ptr<const qel::clock::Clock> clock)
    : options_(std::move(options)),
      meta_(std::move(meta)),
      identity_(std::move(identity)),
      clock_(std::move(clock)) {
  // The pool and the budget are filled in only when the caller supplied none, so register_metrics
  // can dereference the pool without a check of its own.
  if (!options_.pool) options_.pool = chunk::write_buffer::WriteBufferPool::create(64);
  // Uses the member clock_, because the parameter of the same purpose has already been moved from.
  // The default limit works out to 268,435,456.
  if (!options_.budget)
    options_.budget = chunk::payload_live::DirtyBudget::create(256u << 20, clock_);
}

WritePipeline::~WritePipeline() = default;

Status WritePipeline::register_metrics(qel_metrics::Registry& registry) {
  return options_.pool->register_metrics(registry);
}

LocalStoreSink::LocalStoreSink(std::shared_ptr<chunk::LocalChunkStore> store, std::string node_id,
                               std::uint64_t node_epoch, PlacementSource placement)
    : store_(std::move(store)),
      node_id_(std::move(node_id)),
      node_epoch_(node_epoch),
      placement_(std::move(placement)) {}

// Persists the whole batch under one placement snapshot and returns one StoredChunk per input, in
// input order. An empty batch succeeds before the store or the placement source is consulted.
Result<std::vector<chunk::staged::StoredChunk>> LocalStoreSink::put_chunks(
    std::vector<chunk::staged::StagedChunk> chunks) {
  std::vector<chunk::staged::StoredChunk> out;
  if (chunks.empty()) return out;
  qel::dfs::ReplicaTarget target;
  target.node_id = store_->node_identity();
  target.node_epoch = node_epoch_;
  target.device = QEL_TRY(store_->device_descriptor());
  if (!placement_)
    return std::unexpected(util::unavailable("no placement source for chunk writes"));
  const auto placement = QEL_TRY(placement_());
  // The group must name this very copy: this node at its epoch, on this
  // device at its epoch.
  const qel::dfs::ReplicaGroup* group = nullptr;
  // The first matching group wins. Comparing epochs as well as ids means a placement made for an
  // earlier epoch of this node or device does not match. The pointer refers into placement, which
  // must therefore outlive the receipts built below.
  for (const auto& g : placement.groups) {
    if (std::any_of(g.targets.begin(), g.targets.end(), [&](const auto& t) {
          return t.node_id == target.node_id && t.node_epoch == target.node_epoch &&
                 t.device.device_id == target.device.device_id &&
                 t.device.device_epoch == target.device.device_epoch;
        })) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) {
    return std::unexpected(
        util::unavailable("placement assigns no replica group to this node's storage device"));
  }
  auto acks = QEL_TRY(
      store_->persist_batch_kind(chunks, target, placement.revision, group->placement_epoch, 0));
  // Acks are paired with chunks by index alone, so a differing count would leave the loop reading
  // past the end or dropping acks.
  if (acks.size() != chunks.size()) {
    return std::unexpected(
        util::unavailable("local chunk store returned the wrong number of acks"));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunk::staged::StoredChunk stored;
    stored.receipt.operation_id = acks[i].operation_id;
    stored.receipt.chunk = chunks[i].object;
    stored.receipt.placement_revision = placement.revision;
    stored.receipt.placement_epoch = group->placement_epoch;
    stored.receipt.replica_group_id = group->id;
    // The ack is moved only after its operation_id was copied above; swapping these steps would
    // read a moved-from ack.
    stored.receipt.durable_acks.push_back(std::move(acks[i]));
    stored.in_local_store = true;
    out.push_back(std::move(stored));
  }
  return out;
}

Result<std::uint64_t> LocalStoreSink::descriptor_reservation_bytes(std::string_view) { return 0; }

}  // namespace qel::node::vfs::dfs::write_pipeline
