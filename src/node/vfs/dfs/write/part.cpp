// The base of the write pipeline's parts: the pipeline's state by
// reference, and the other parts' operations.
#include "src/node/vfs/dfs/write/part.h"

#include <utility>

namespace qel::node::vfs::dfs::write_pipeline {

// Only references are bound here, so a part sees a pointer or flag the pipeline replaces later,
// and the pipeline must stay at one address. `committer_`, `writer_` and `writeback_` are not
// touched until a forwarder runs, so building one part does not need the others.
Part::Part(WritePipeline& pipeline)
    : pipeline_(pipeline),
      options_(pipeline.options_),
      commit_listener_(pipeline.commit_listener_),
      meta_(pipeline.meta_),
      identity_(pipeline.identity_),
      clock_(pipeline.clock_),
      table_(pipeline.table_),
      notifier_(pipeline.notifier_),
      metadata_(pipeline.metadata_),
      allocation_mu_(pipeline.allocation_mu_),
      allocation_queue_(pipeline.allocation_queue_),
      next_ticket_(pipeline.next_ticket_),
      uploads_(pipeline.uploads_),
      admission_closed_(pipeline.admission_closed_),
      lease_renewal_cursor_(pipeline.lease_renewal_cursor_) {}

// Not virtual: the committer declares the same name, which hides this one, so its own calls do not
// pass through here. `holds_operation` has its default in both declarations, and the two must stay
// equal.
Result<std::optional<Published>> Part::commit_inode(const qel::dfs::InodeId& inode,
                                                    CommitReason reason, bool holds_operation) {
  return pipeline_.committer_->commit_inode(inode, reason, holds_operation);
}
Result<std::optional<Published>> Part::finish_commit(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
    write_state::InFlightCommit& flight, std::string_view branch, const Deadline& deadline) {
  return pipeline_.committer_->finish_commit(cell, flight, branch, deadline);
}
Status Part::renew_lease_if_due(write_state::InodeWriteStateGuard& g) {
  return pipeline_.committer_->renew_lease_if_due(g);
}
Status Part::sync_handle(handles::DfsHandle& handle, const handles::DfsWriteSession& session,
                         CommitReason reason) {
  return pipeline_.committer_->sync_handle(handle, session, reason);
}
Result<std::optional<Part::MutationTicket>> Part::mutation_ticket_with_cleanup(
    const std::shared_ptr<write_state::InodeWriteStateCell>& cell, bool cleanup) {
  return pipeline_.writer_->mutation_ticket_with_cleanup(cell, cleanup);
}
// As with `commit_inode`, the default of `publish` stands in both `Part` and `Writer`; which one
// applies depends on the class the call is made through.
Status Part::observe_handle_error(handles::DfsHandle& handle,
                                  const handles::DfsWriteSession& session, bool publish) {
  return pipeline_.writer_->observe_handle_error(handle, session, publish);
}
Status Part::record_background_error(const qel::dfs::InodeId& inode, Error error) {
  return pipeline_.writeback_->record_background_error(inode, std::move(error));
}
// Static, so there is no pipeline to ask for the time: the caller passes `now_ms` along with the
// state.
void Part::record_background_error_locked(write_state::InodeWriteState& state,
                                          const qel::dfs::InodeId& inode, Error error,
                                          std::uint64_t now_ms) {
  Writeback::record_background_error_locked(state, inode, std::move(error), now_ms);
}
// This overload goes to the pipeline itself and reports failure, while the one taking an inode id
// goes to background writeback and returns nothing. `Writeback` needs its using-declaration to
// keep this one visible beside its own.
Status Part::request_pressure(const std::shared_ptr<write_state::InodeWriteStateCell>& cell,
                              bool descriptor) {
  return pipeline_.request_pressure(cell, descriptor);
}
void Part::request_pressure(const qel::dfs::InodeId& inode, bool descriptor) {
  pipeline_.writeback_->request_pressure(inode, descriptor);
}
Result<chunk::staged::StagedChunk> Part::stage(const std::string& generation,
                                               chunk::write_buffer::SharedChunkBytes body) {
  return pipeline_.stage(generation, std::move(body));
}
void Part::observe() { pipeline_.observe(); }

}  // namespace qel::node::vfs::dfs::write_pipeline
