/*
 * Carries sealed chunks to the chunk sink and keeps the outcome of each on its upload. A submitted
 * upload is queued weakly; pump takes its staged chunk under both locks, marks it running and
 * spawns perform, which calls the sink with neither lock held and passes the result to install.
 * That records a receipt, a final failure or a retryable one and wakes the waiters, and a finished
 * background task pumps again. An upload that no task runs is run by wait or retry_failed on the
 * calling thread, outside the in-flight limit.
 */
#include "src/node/vfs/dfs/write/write_upload.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "src/node/gc/references.h"
#include "src/node/vfs/dfs/core/util.h"

namespace qel::node::vfs::dfs::write_upload {

namespace {

namespace code = qel_error::code;
// Longest single sleep, both for metadata room and for an upload's outcome. With kRoomWaits it
// bounds the room wait to about 500 * 10 ms = 5 s.
constexpr auto kSlice = std::chrono::milliseconds(10);
// How many slices a receipt waits for metadata room before it is refused.
constexpr int kRoomWaits = 500;

// Failures that can never succeed on a retry.
bool final_failure(const Error& e) {
  return e.code() == code::NODE_VFS_UNIMPLEMENTED ||
         e.code() == code::META_DFS_REFERENCE_ADMISSION_EXPIRED;
}

// Checked on a restaged body and on a returned receipt, so that neither can attach different bytes
// to an upload.
bool same_identity(const qel::dfs::ChunkObject& a, const qel::dfs::ChunkObject& b) {
  return a.id == b.id && a.length == b.length && a.content_digest == b.content_digest &&
         a.encoding == b.encoding;
}

}  // namespace

PipelineUpload::PipelineUpload(std::string inode, chunk::staged::StagedChunk staged, bool crc32c,
                               write_budget::SharedDescriptor descriptor,
                               std::shared_ptr<gc::GcPin> fence)
    : inode_(std::move(inode)),
      object_(staged.object),
      generation_(staged.write_generation),
      crc32c_(crc32c),
      fence_(std::move(fence)),
      descriptor_(std::move(descriptor)),
      body_(staged.body) {
  // Moved last, after the initializers have read the object, generation and body out of it. The
  // first attempt uses up staged_, while body_ stays for reads and retries.
  staged_ = std::move(staged);
}

PipelineUpload::~PipelineUpload() = default;

void PipelineUpload::release_descriptor() {
  // Declared before the guard, so it is destroyed after mu_ is released; a lease whose last holder
  // this is goes back outside the lock.
  write_budget::SharedDescriptor dropped;
  std::lock_guard g(mu_);
  dropped = std::move(descriptor_);
}

std::uint64_t PipelineUpload::metadata_bytes(std::uint64_t extra) const {
  const std::uint64_t fixed = kUploadFixedBytes + object_.id.str().size() + generation_.size();
  // Saturates instead of wrapping, since a wrapped sum would charge a huge upload as a tiny one.
  return extra > std::numeric_limits<std::uint64_t>::max() - fixed
             ? std::numeric_limits<std::uint64_t>::max()
             : fixed + extra;
}

qel_error::Status PipelineUpload::size_sealed_descriptor() {
  std::lock_guard g(mu_);
  if (!descriptor_) return {};
  // The staged chunk's own texts; a CRC32C identity also keeps its table.
  std::uint64_t staged = object_.id.str().size() + generation_.size();
  // Four bytes per started 64 KiB: a length of 1048576 gives 16 entries and 56 + 64 = 120 bytes,
  // one byte more gives 17 entries and 124.
  if (crc32c_) staged += 56 + 4 * ((object_.length + 65535) / 65536);
  // Lock order is the upload's mu_, then the descriptor's; install follows it too and takes the
  // budget's mutex last.
  std::lock_guard d(descriptor_->mu);
  return descriptor_->lease.set_actual(metadata_bytes(staged));
}

Result<std::size_t> PipelineUpload::read_at(chunk::staged::ChunkSink* sink, std::uint64_t position,
                                            std::span<std::uint8_t> out) const {
  std::optional<qel::dfs::ChunkReceipt> receipt;
  {
    std::lock_guard g(mu_);
    // Only a final failure blocks reads. After a retryable one the body is still held and is
    // served below.
    if (failure_) return std::unexpected(*failure_);
    if (body_) {
      const auto bytes = body_->bytes();
      // A position past the end copies nothing. For a 100-byte body, position 90 with room for 20
      // yields 10 bytes, and position 120 yields 0.
      const std::uint64_t at = std::min<std::uint64_t>(position, bytes.size());
      const std::size_t n = std::min<std::uint64_t>(out.size(), bytes.size() - at);
      if (n > 0) std::memcpy(out.data(), bytes.data() + at, n);
      return n;
    }
    if (!receipt_) {
      return std::unexpected(util::unavailable("native uploaded body has no durable receipt"));
    }
    // Copied out so that the sink read runs without mu_.
    receipt = receipt_;
  }
  if (sink == nullptr)
    return std::unexpected(util::unavailable("native write pipeline is missing"));
  return sink->read_uploaded_at(*receipt, position, out);
}

std::optional<qel::dfs::ChunkReceipt> PipelineUpload::receipt() const {
  std::lock_guard g(mu_);
  return receipt_;
}

bool PipelineUpload::holds_body() const {
  std::lock_guard g(mu_);
  return body_.has_value();
}

// The caller holds mu_. The staged chunk can be taken once; later attempts rebuild it from body_,
// which install drops only when the stored copy is local.
Result<chunk::staged::StagedChunk> PipelineUpload::take_staged_locked() {
  if (staged_) {
    auto s = std::move(*staged_);
    staged_.reset();
    return s;
  }
  if (!body_) return std::unexpected(util::unavailable("native upload lost its body"));
  // A retry: the same body staged again under the same identity.
  chunk::staged::StagedChunk again;
  if (crc32c_) {
    again =
        QEL_TRY(chunk::staged::StagedChunk::from_shared_crc32c_id(generation_, *body_, object_.id));
  } else {
    again = chunk::staged::StagedChunk::from_shared_generational(generation_, *body_);
  }
  // object_ is fixed for the upload's lifetime and others already refer to it, so a restaged chunk
  // with another identity must not be stored in its place.
  if (!same_identity(again.object, object_)) {
    return std::unexpected(util::invalid("native upload changed its immutable object"));
  }
  return again;
}

// A limit of 0 is raised to 1, as pump would otherwise never start anything.
UploadScheduler::UploadScheduler(std::shared_ptr<chunk::staged::ChunkSink> sink, std::size_t limit,
                                 Spawn spawn, OnFailure on_failure,
                                 std::shared_ptr<write_budget::PipelineMetadataBudget> budget)
    : sink_(std::move(sink)),
      limit_(std::max<std::size_t>(limit, 1)),
      spawn_(std::move(spawn)),
      on_failure_(std::move(on_failure)),
      budget_(std::move(budget)) {}

UploadCounters UploadScheduler::counters() const {
  std::lock_guard g(mu_);
  auto c = counters_;
  // Counts queue entries, including dropped uploads and ones that pump will skip.
  c.queued = queue_.size();
  if (auto r = budget_->snapshot()) {
    c.descriptors = r->descriptors;
    c.descriptor_peak = r->descriptor_peak_count;
  }
  return c;
}

void UploadScheduler::submit(std::shared_ptr<PipelineUpload> upload) {
  {
    std::lock_guard g(mu_);
    // Stored as a weak pointer, so queueing does not keep a dropped upload alive.
    queue_.push_back(upload);
  }
  pump();
}

void UploadScheduler::pump() {
  // Without a spawner uploads stay queued, and wait runs them on the caller's thread.
  if (!spawn_) return;
  while (true) {
    std::shared_ptr<PipelineUpload> next;
    chunk::staged::StagedChunk staged;
    {
      // Scheduler lock, then the upload's: never the other way round.
      std::lock_guard g(mu_);
      if (counters_.inflight >= limit_) return;
      while (!queue_.empty() && !next) {
        auto candidate = queue_.front().lock();
        queue_.pop_front();
        if (!candidate) continue;
        std::lock_guard u(candidate->mu_);
        // Durable, running, failed or waiting for a commit's retry.
        if (candidate->receipt_ || candidate->running_ || candidate->failure_ ||
            candidate->retained_) {
          continue;
        }
        auto taken = candidate->take_staged_locked();
        if (!taken) {
          candidate->failure_ = taken.error();
          continue;
        }
        staged = std::move(*taken);
        // Set in the same locked section that takes the staged chunk, so a concurrent wait sees a
        // running upload and does not start a second attempt.
        candidate->running_ = true;
        next = std::move(candidate);
      }
      if (!next) return;
      // The slot is taken before mu_ is released, so concurrent pumps cannot exceed the limit
      // together.
      counters_.inflight += 1;
      counters_.peak = std::max(counters_.peak, counters_.inflight);
    }
    budget_->note_upload_started();
    std::weak_ptr<PipelineUpload> weak = next;
    // Keeps the scheduler alive until the task ends; it must therefore be owned by a shared_ptr.
    // The staged chunk is wrapped in one because std::function needs a copyable callable.
    auto self = shared_from_this();
    // The task owns its staged chunk; the state it needs travels with it.
    auto task = [self, weak,
                 staged =
                     std::make_shared<chunk::staged::StagedChunk>(std::move(staged))]() mutable {
      self->perform(weak, std::move(*staged), true);
    };
    if (!spawn_(std::move(task))) {
      // No task could start: the upload waits for a commit to run it.
      {
        std::lock_guard u(next->mu_);
        // The staged chunk went with the refused task and the upload has left the queue, so wait
        // will restage it from the body.
        next->running_ = false;
      }
      {
        std::lock_guard g(mu_);
        counters_.inflight -= 1;
      }
      budget_->note_upload_ended();
      return;
    }
  }
}

void UploadScheduler::perform(const std::weak_ptr<PipelineUpload>& weak,
                              chunk::staged::StagedChunk staged, bool background) {
  std::vector<chunk::staged::StagedChunk> one;
  one.push_back(std::move(staged));
  std::shared_ptr<gc::GcPin> fence;
  // The upload is locked only long enough to copy the fence, so a slow admission or put does not
  // keep a dropped upload alive.
  if (auto upload = weak.lock()) fence = upload->fence_;
  Result<std::vector<chunk::staged::StoredChunk>> stored;
  // Admission comes before the put; if it fails, the sink is not called. No fence counts as
  // admitted.
  if (auto admitted = fence ? fence->admitted() : qel_error::Status{}; !admitted) {
    stored = std::unexpected(std::move(admitted).error());
  } else {
    stored = sink_->put_chunks(std::move(one));
  }
  // If the upload was dropped meanwhile, the outcome is discarded.
  if (auto upload = weak.lock()) install(upload, std::move(stored), background);
  // Only background runs took a slot in pump, so only they give one back and start the next
  // upload.
  if (background) {
    {
      std::lock_guard g(mu_);
      counters_.inflight -= 1;
    }
    budget_->note_upload_ended();
    pump();
  }
}

void UploadScheduler::install(const std::shared_ptr<PipelineUpload>& shared,
                              Result<std::vector<chunk::staged::StoredChunk>> stored,
                              bool background) {
  PipelineUpload& upload = *shared;
  std::optional<Error> failed;
  bool install_fault = false;
  bool retryable = false;
  {
    std::lock_guard u(upload.mu_);
    // Cleared under the same hold of mu_ that sets the outcome, so a waiter cannot see an upload
    // that is neither running nor settled and run it again.
    upload.running_ = false;
    if (stored && stored->size() != 1) {
      stored = std::unexpected(util::invalid("native upload returned the wrong receipt count"));
    }
    if (stored && !same_identity(stored->front().receipt.chunk, upload.object_)) {
      stored = std::unexpected(util::invalid("native receipt differs from its immutable upload"));
    }
    if (stored && upload.descriptor_) {
      // The descriptor now holds the receipt instead of the staged chunk.
      // A refusal for room is waited out for a while: the commits being
      // published hold their scratch and heap only until their call ends,
      // and a refused receipt would refuse every later write of the inode
      // although its chunk is stored.
      const std::uint64_t bytes =
          upload.metadata_bytes(write_budget::receipt_heap(stored->front().receipt));
      for (int waits = 0;; ++waits) {
        // Read before the attempt, so that room freed between a refusal and the wait is not
        // missed.
        const std::uint64_t seen = budget_->notifier().generation();
        qel_error::Status sized;
        {
          std::lock_guard d(upload.descriptor_->mu);
          // Both locks are dropped before the wait, so that others can give their room back.
          std::lock_guard b(budget_->mutex());
          sized = upload.descriptor_->lease.set_actual_locked(bytes, budget_->record_locked());
        }
        if (sized) break;
        // The lease is tried 501 times in all, with 500 waits in between.
        if (waits >= kRoomWaits) {
          stored = std::unexpected(std::move(sized).error());
          // Makes the refusal final below, instead of a retryable error.
          install_fault = true;
          break;
        }
        (void)budget_->notifier().wait_for(seen, kSlice);
      }
    }
    if (stored) {
      auto& one = stored->front();
      // When the copy is not local the body stays, and read_at goes on serving from memory.
      upload.receipt_ = std::move(one.receipt);
      // A copy in this node's store is read from there; the memory and its
      // dirty bytes go back now.
      if (one.in_local_store) upload.body_.reset();
    } else {
      failed = stored.error();
      // These end the upload for good; any other error is kept for one more try by wait or
      // retry_failed.
      if (final_failure(*failed) || failed->code() == code::NODE_VFS_INVALID || install_fault) {
        upload.failure_ = *failed;
      } else {
        upload.retained_ = *failed;
        retryable = true;
      }
    }
    upload.done_.notify_all();
  }
  {
    // Taken only after the upload's mu_ is released, to keep the order that pump uses.
    std::lock_guard g(mu_);
    if (failed) {
      counters_.failed += 1;
      if (retryable) {
        // An upload that fails repeatedly is listed once.
        const bool listed = std::any_of(failed_.begin(), failed_.end(),
                                        [&](const auto& w) { return w.lock() == shared; });
        if (!listed) failed_.push_back(shared);
      }
    } else {
      counters_.completed += 1;
    }
  }
  budget_->note_upload_result(!failed);
  // Foreground callers get the error as their return value, so only background failures are
  // reported here.
  if (failed && background && on_failure_) on_failure_(upload, *failed);
}

Result<bool> UploadScheduler::retry_failed() {
  std::vector<std::shared_ptr<PipelineUpload>> failed;
  {
    std::lock_guard g(mu_);
    // Prunes uploads that are gone, settled or without a body, and collects the rest as strong
    // references, because perform must run with both locks free.
    std::erase_if(failed_, [&](const std::weak_ptr<PipelineUpload>& w) {
      auto u = w.lock();
      if (!u) return true;
      std::lock_guard l(u->mu_);
      if (u->receipt_ || u->failure_ || !u->body_) return true;
      if (u->retained_ && !u->running_) failed.push_back(std::move(u));
      return false;
    });
  }
  bool stored = false;
  for (const auto& u : failed) {
    chunk::staged::StagedChunk staged;
    {
      std::lock_guard l(u->mu_);
      // Checked again because the locks were dropped; a wait may have taken this upload in the
      // meantime.
      if (!u->retained_ || u->running_ || u->receipt_) continue;
      auto taken = u->take_staged_locked();
      if (!taken) {
        u->failure_ = taken.error();
        u->retained_.reset();
        u->done_.notify_all();
        return std::unexpected(std::move(taken).error());
      }
      staged = std::move(*taken);
      u->retained_.reset();
      u->running_ = true;
    }
    perform(u, std::move(staged), false);
    std::lock_guard l(u->mu_);
    if (u->retained_) return std::unexpected(*u->retained_);
    if (u->failure_) return std::unexpected(*u->failure_);
    stored = true;
  }
  return stored;
}

Result<qel::dfs::ChunkReceipt> UploadScheduler::wait(const std::shared_ptr<PipelineUpload>& upload,
                                                     const std::function<bool()>& passed) {
  std::unique_lock u(upload->mu_);
  bool retried = false;
  while (true) {
    if (upload->receipt_) return *upload->receipt_;
    if (upload->failure_) return std::unexpected(*upload->failure_);
    // Each call allows one retry. An error kept from before is cleared and the upload run again;
    // if that fails too, retried is set and the new error is returned.
    if (upload->retained_ && !upload->running_) {
      if (retried) return std::unexpected(*upload->retained_);
      upload->retained_.reset();
      retried = true;
    }
    if (!upload->running_) {
      // Not started, or failed before: run it here.
      auto staged = upload->take_staged_locked();
      if (!staged) {
        // The next turn of the loop returns this failure.
        upload->failure_ = staged.error();
        continue;
      }
      upload->running_ = true;
      retried = true;
      // install locks mu_ itself, so holding it across perform would deadlock.
      u.unlock();
      perform(upload, std::move(*staged), false);
      u.lock();
      continue;
    }
    // Reached only while another thread runs the upload; an attempt made on this thread is not cut
    // short by the deadline.
    if (passed && passed()) {
      return qel_error::fail(code::IO_TIMEOUT, "DFS upload deadline elapsed");
    }
    upload->done_.wait_for(u, kSlice);
  }
}

}  // namespace qel::node::vfs::dfs::write_upload
