// The write pipeline's resources and the single-copy chunk sink.
#include "src/node/vfs/dfs/write_pipeline.h"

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
  return "background";
}

WritePipeline::WritePipeline(WritePipelineOptions options, std::shared_ptr<meta_port::DfsMeta> meta,
                             std::shared_ptr<identity::NodeIdentity> identity,
                             std::shared_ptr<const qel::clock::Clock> clock)
    : options_(std::move(options)),
      meta_(std::move(meta)),
      identity_(std::move(identity)),
      clock_(std::move(clock)) {
  if (!options_.pool) options_.pool = chunk::write_buffer::WriteBufferPool::create(64);
  if (!options_.budget)
    options_.budget = chunk::payload_live::DirtyBudget::create(256u << 20, clock_);
}

WritePipeline::~WritePipeline() = default;

LocalStoreSink::LocalStoreSink(std::shared_ptr<chunk::LocalChunkStore> store, std::string node_id,
                               std::uint64_t node_epoch)
    : store_(std::move(store)), node_id_(std::move(node_id)), node_epoch_(node_epoch) {}

Result<std::vector<chunk::staged::StoredChunk>> LocalStoreSink::put_chunks(
    std::vector<chunk::staged::StagedChunk> chunks) {
  std::vector<chunk::staged::StoredChunk> out;
  if (chunks.empty()) return out;
  qel::dfs::ReplicaTarget target;
  target.node_id = store_->node_identity();
  target.node_epoch = node_epoch_;
  target.device = QEL_TRY(store_->device_descriptor());
  auto acks = QEL_TRY(store_->persist_batch_kind(chunks, target, 0, 0, 0));
  if (acks.size() != chunks.size()) {
    return std::unexpected(
        util::unavailable("local chunk store returned the wrong number of acks"));
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunk::staged::StoredChunk stored;
    stored.receipt.operation_id = acks[i].operation_id;
    stored.receipt.chunk = chunks[i].object;
    stored.receipt.durable_acks.push_back(std::move(acks[i]));
    stored.in_local_store = true;
    out.push_back(std::move(stored));
  }
  return out;
}

Result<std::uint64_t> LocalStoreSink::descriptor_reservation_bytes(std::string_view) { return 0; }

}  // namespace qel::node::vfs::dfs::write_pipeline
