/*
 * Runs one garbage-collection pass against a local chunk store or an external object store,
 * whichever target the constructor received. A pass flushes the queued reference releases, tells
 * the metadata server what this node holds and which generation it has completed, and acts on the
 * state in the reply. If that state lists this node as waiting for a newer generation, the chunks
 * are evicted, deleted and reported, in that order. A failed step ends the pass before the later
 * ones run.
 */
#include "src/node/gc/collect.h"

#include <algorithm>

#include "src/node/chunk/store.h"

namespace qel::node::gc {

namespace {

std::vector<std::string> id_texts(const std::vector<qel::dfs::ChunkId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.str());
  return out;
}

}  // namespace

Collector::Collector(std::string node_id, std::shared_ptr<GcReferences> references,
                     EvictCollected evict, LocalTarget target)
    : node_id_(std::move(node_id)),
      references_(std::move(references)),
      evict_(std::move(evict)),
      local_(std::move(target)) {}

Collector::Collector(std::string node_id, std::shared_ptr<GcReferences> references,
                     EvictCollected evict, ExternalTarget target)
    : node_id_(std::move(node_id)),
      references_(std::move(references)),
      evict_(std::move(evict)),
      external_(std::move(target)) {}

bool Collector::pending_here(const qel::dfs::gc::GcState& state) const {
  return std::find(state.waiting_nodes.begin(), state.waiting_nodes.end(), node_id_) !=
         state.waiting_nodes.end();
}

Result<std::uint64_t> Collector::flush_references() {
  std::lock_guard lock(worker_mu_);
  QEL_CHECK(references_->flush());
  return 0;
}

Result<std::uint64_t> Collector::collect_once() {
  std::lock_guard lock(worker_mu_);
  QEL_CHECK(references_->flush());
  if (local_) return collect_local();
  return collect_external();
}

Result<std::uint64_t> Collector::collect_local() {
  auto& store = *local_->store;
  const auto completed = store.gc_generation();
  auto inventory = QEL_TRY(store.gc_inventory());
  auto reply = QEL_TRY(references_->control().collect(completed, std::move(inventory)));
  const auto& state = reply.state;
  // With completed at 7, a state at generation 7 returns 0 even if this node is still listed as
  // waiting; generation 8 goes on to collect.
  if (!pending_here(state) || completed >= state.generation) return 0;
  const auto ids = id_texts(state.chunk_ids);
  // Eviction comes before deletion, so if it fails the copies stay and the generation is not
  // reported as done.
  if (evict_) QEL_CHECK(evict_(ids));
  QEL_CHECK(store.collect_generation(state.generation, ids));
  QEL_CHECK(references_->control().collect(state.generation, {}));
  return ids.size();
}

Result<std::uint64_t> Collector::collect_external() {
  std::lock_guard lock(progress_mu_);
  auto& objects = *external_->objects;
  // A setting of 0 becomes 1 and 500 becomes 100, so a pass makes at least one exchange.
  const std::uint32_t pages = std::clamp<std::uint32_t>(external_->pages_per_pass, 1, 100);
  auto exchange = [&](bool list) -> Result<CollectReply> {
    std::vector<qel::dfs::ChunkObject> page;
    auto next = continuation_;
    if (list) {
      auto listed = QEL_TRY(objects.list_objects(continuation_, 1000));
      page = std::move(listed.objects);
      next = std::move(listed.continuation);
    }
    auto reply =
        QEL_TRY(references_->control().collect_batch(completed_generation_, std::move(page)));
    // The cursor moves only after the server took the page; a failed call makes the next listing
    // fetch the same page again.
    continuation_ = std::move(next);
    listing_ = reply.list_external_inventory;
    return reply;
  };
  auto reply = QEL_TRY(exchange(listing_));
  for (std::uint32_t i = 1; i < pages && listing_; ++i) reply = QEL_TRY(exchange(true));
  const auto& state = reply.state;
  if (!pending_here(state) || completed_generation_ >= state.generation) return 0;
  const auto ids = id_texts(state.chunk_ids);
  if (evict_) QEL_CHECK(evict_(ids));
  QEL_CHECK(objects.delete_objects(state.chunk_ids));
  QEL_CHECK(references_->control().collect_batch(state.generation, {}));
  // Set only after the report succeeded, so a failed report leaves the generation open for the
  // next pass.
  completed_generation_ = state.generation;
  return ids.size();
}

}  // namespace qel::node::gc
