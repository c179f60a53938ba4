/*
 * Keeps the write pipeline's metadata memory within fixed limits by counting reservations in one
 * record under one mutex. `reserve` hands out a lease, a commit lays its scratch over what leases
 * have reserved, and destroying either returns its share and wakes a waiter. Waiters read the
 * notifier's generation before they try, then wait for it to change, so a release in between is
 * not lost. The ticket queue pays for its ring with control leases, and the heap estimates at the
 * end give sizes in bytes for receipts and commits. Once the budget is poisoned, reservations fail
 * and releases leave the counters alone.
 */
#include "src/node/vfs/dfs/write/write_budget.h"

#include <algorithm>
#include <limits>
#include <new>

#include "src/dfs/copy.h"
#include "src/dfs/request.h"
#include "src/node/vfs/dfs/core/util.h"
#include "src/runtime/notifier.h"

namespace qel::node::vfs::dfs::write_budget {

namespace {

namespace code = qel_error::code;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sums stick at the maximum, since a wrapped sum would look like free room.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Floors at zero: 3 less 5 gives 0, not a huge number that would pass for room.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

Error poisoned_budget() { return util::unavailable("native metadata budget is poisoned"); }

}  // namespace

ResourceNotifier::ResourceNotifier() : changes_(std::make_shared<qel::runtime::Notifier>()) {}

// Read this before testing for room and pass it to `wait_for`. If it was 7 and a release makes it
// 8 before the wait begins, the wait returns at once.
std::uint64_t ResourceNotifier::generation() const {
  std::lock_guard g(mu_);
  return generation_;
}

// The generation moves under the lock, so a waiter cannot miss it between its test and its sleep.
// One sleeper is woken, but the change is there for the others too: they see it at the latest when
// their timeout ends.
void ResourceNotifier::notify_one() {
  {
    std::lock_guard g(mu_);
    ++generation_;
  }
  cv_.notify_one();
  changes_->notify();
}

void ResourceNotifier::notify_all() {
  {
    std::lock_guard g(mu_);
    ++generation_;
  }
  cv_.notify_all();
  changes_->notify();
}

// True means something changed since `seen`, not that there is room, so the caller has to try
// again. False means the timeout passed with no change.
bool ResourceNotifier::wait_for(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] { return generation_ != seen; });
}

// ---- leases

PipelineMetadataLease::PipelineMetadataLease(PipelineMetadataLease&& other) noexcept
    : budget_(std::move(other.budget_)),
      reserved_(other.reserved_),
      actual_(other.actual_),
      kind_(other.kind_),
      counted_(other.counted_) {
  // A null `budget_` marks a lease as empty. The numbers left in `other` do no harm, because
  // `release` looks at the budget first.
  other.budget_.reset();
}

PipelineMetadataLease& PipelineMetadataLease::operator=(PipelineMetadataLease&& other) noexcept {
  // Without this test a self-move would release the reservation and lose it.
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    other.budget_.reset();
    reserved_ = other.reserved_;
    actual_ = other.actual_;
    kind_ = other.kind_;
    counted_ = other.counted_;
  }
  return *this;
}

PipelineMetadataLease::~PipelineMetadataLease() { release(); }

void PipelineMetadataLease::release() {
  if (!budget_) return;
  // The local pointer keeps the budget alive through the unlock and the notification, as this
  // lease may hold the last reference. Clearing the member first makes a second call do nothing.
  auto budget = std::move(budget_);
  budget_.reset();
  {
    std::lock_guard g(budget->mu_);
    if (!budget->poisoned_) {
      auto& r = budget->record_;
      if (kind_ == Kind::Descriptor) {
        r.descriptor_bytes = sat_sub(r.descriptor_bytes, actual_);
        r.descriptor_reserved_bytes = sat_sub(r.descriptor_reserved_bytes, reserved_);
        if (counted_ && r.descriptors > 0) r.descriptors -= 1;
      } else {
        // Control leases are charged by reserved bytes alone; `set_actual` ignores them.
        r.control_bytes = sat_sub(r.control_bytes, reserved_);
      }
    }
  }
  budget->notifier().notify_one();
}

// The budget's counters stay as they are, since only the duty to return the bytes moves: leases of
// 64 and 16 bytes become one that returns 80. Both must come from the same budget and be of the
// same kind, because the sum goes back under this lease's.
void PipelineMetadataLease::absorb(PipelineMetadataLease&& other) {
  if (!other.budget_) return;
  reserved_ = sat_add(reserved_, other.reserved_);
  actual_ = sat_add(actual_, other.actual_);
  counted_ = counted_ || other.counted_;
  if (!budget_) {
    budget_ = std::move(other.budget_);
    kind_ = other.kind_;
  }
  other.budget_.reset();
}

Status PipelineMetadataLease::set_actual(std::uint64_t actual) {
  if (!budget_ || kind_ == Kind::Control) return {};
  std::lock_guard g(budget_->mu_);
  if (budget_->poisoned_) return std::unexpected(poisoned_budget());
  return set_actual_locked(actual, budget_->record_);
}

// The caller holds the budget's mutex, and `r` is that budget's record. Both checks come before
// the first write, so a refusal changes nothing.
Status PipelineMetadataLease::set_actual_locked(std::uint64_t actual, BudgetRecord& r) {
  if (!budget_ || kind_ == Kind::Control) return {};
  // The reservation is kept at four times the actual size or more and does not shrink. With 1000
  // reserved, an actual size of 300 needs 1200, a growth of 200; a size of 200 needs no growth.
  const std::uint64_t needed = std::max(reserved_, sat_mul(4, actual));
  const std::uint64_t growth = needed - reserved_;
  if (growth > sat_sub(kDescriptorLimitBytes, r.descriptor_reserved_bytes)) {
    return std::unexpected(
        util::unavailable("native metadata actual capacity exceeds its reservation"));
  }
  // Replaces this lease's old share by the new one. Adding first keeps the subtraction from being
  // cut off at zero.
  const std::uint64_t total = sat_sub(sat_add(r.descriptor_bytes, actual), actual_);
  const std::uint64_t reserved_total = sat_add(r.descriptor_reserved_bytes, growth);
  // A commit's own bytes are part of its scratch, not beside it.
  if (reserved_total <
      sat_add(sat_sub(total, r.publication_actual_bytes), r.publication_scratch_reserved_bytes)) {
    return std::unexpected(
        util::unavailable("native receipt cannot consume reserved publication scratch"));
  }
  r.descriptor_bytes = total;
  r.descriptor_reserved_bytes = reserved_total;
  reserved_ = needed;
  actual_ = actual;
  r.descriptor_peak_bytes = std::max(r.descriptor_peak_bytes, total);
  return {};
}

// ---- commit accounting

CommitAccounting::CommitAccounting(std::shared_ptr<PipelineMetadataBudget> budget,
                                   std::uint64_t scratch, std::uint64_t actual,
                                   std::uint64_t extra_reserved)
    : budget_(std::move(budget)), scratch_(scratch), extra_(extra_reserved), actual_(actual) {}

CommitAccounting::~CommitAccounting() {
  {
    std::lock_guard g(budget_->mu_);
    if (!budget_->poisoned_) {
      auto& r = budget_->record_;
      r.publication_scratch_reserved_bytes =
          sat_sub(r.publication_scratch_reserved_bytes, scratch_);
      const std::uint64_t actual = actual_.load(std::memory_order_relaxed);
      r.descriptor_bytes = sat_sub(r.descriptor_bytes, actual);
      r.publication_actual_bytes = sat_sub(r.publication_actual_bytes, actual);
      // Only the extra bytes go back here. The scratch covered by the leases' spare room is still
      // theirs, and they return it themselves.
      r.descriptor_reserved_bytes = sat_sub(r.descriptor_reserved_bytes, extra_);
    }
  }
  budget_->notifier().notify_one();
}

Status CommitAccounting::set_actual(std::uint64_t actual) {
  // Growth up to the scratch needs no new reservation, as it was set aside at the start; exactly
  // `scratch_` is still accepted.
  if (actual > scratch_) {
    return std::unexpected(
        util::unavailable("native commit metadata exceeds its publication scratch"));
  }
  std::lock_guard g(budget_->mu_);
  if (budget_->poisoned_) return std::unexpected(poisoned_budget());
  auto& r = budget_->record_;
  const std::uint64_t old = actual_.exchange(actual, std::memory_order_relaxed);
  // Swaps the old share for the new: with 900 in use, going from 200 to 350 gives 350 + 700 =
  // 1050.
  r.descriptor_bytes = sat_add(actual, sat_sub(r.descriptor_bytes, old));
  r.publication_actual_bytes = sat_add(actual, sat_sub(r.publication_actual_bytes, old));
  r.descriptor_peak_bytes = std::max(r.descriptor_peak_bytes, r.descriptor_bytes);
  return {};
}

// ---- the budget

std::shared_ptr<PipelineMetadataBudget> PipelineMetadataBudget::create(
    std::uint64_t descriptor_limit, std::uint64_t upload_limit,
    std::shared_ptr<ResourceNotifier> notifier) {
  if (!notifier) notifier = std::make_shared<ResourceNotifier>();
  // `reserve` calls `shared_from_this`, so the budget has to be owned by a shared pointer from the
  // start.
  std::shared_ptr<PipelineMetadataBudget> b(new PipelineMetadataBudget(std::move(notifier)));
  // A limit of 0 becomes 1, so one descriptor can still be admitted; 5000 becomes 1024.
  b->record_.descriptor_limit = std::clamp<std::uint64_t>(descriptor_limit, 1, 1024);
  b->record_.upload_limit = std::clamp<std::uint64_t>(upload_limit, 1, 8);
  return b;
}

// An empty optional means no room now, which a caller can wait out; an error means the budget is
// poisoned. Descriptors and control bytes have separate limits, so a full descriptor budget does
// not refuse a control request.
Result<std::optional<PipelineMetadataLease>> PipelineMetadataBudget::reserve(std::uint64_t bytes,
                                                                             bool descriptor) {
  std::lock_guard g(mu_);
  if (poisoned_) return std::unexpected(poisoned_budget());
  auto& r = record_;
  PipelineMetadataLease lease;
  if (descriptor) {
    // Comparing with the room left, instead of adding first, cannot overflow, and it makes the
    // plain additions below fit. An exact fit is accepted.
    if (r.descriptors >= r.descriptor_limit ||
        sat_sub(kDescriptorLimitBytes, r.descriptor_reserved_bytes) < bytes) {
      return std::optional<PipelineMetadataLease>();
    }
    r.descriptors += 1;
    r.descriptor_reserved_bytes += bytes;
    r.descriptor_peak_count = std::max(r.descriptor_peak_count, r.descriptors);
    lease.kind_ = PipelineMetadataLease::Kind::Descriptor;
    lease.counted_ = true;
  } else {
    if (sat_sub(kControlReserveBytes, r.control_bytes) < bytes) {
      return std::optional<PipelineMetadataLease>();
    }
    r.control_bytes += bytes;
    r.control_peak_bytes = std::max(r.control_peak_bytes, r.control_bytes);
    lease.kind_ = PipelineMetadataLease::Kind::Control;
  }
  lease.reserved_ = bytes;
  // Set last: the mutex is still held when `lease` is destroyed, and a lease with a budget would
  // lock it again in `release`. On the refusals it has none yet, and on success it has been moved
  // from.
  lease.budget_ = shared_from_this();
  return std::optional<PipelineMetadataLease>(std::move(lease));
}

Result<std::shared_ptr<CommitAccounting>> PipelineMetadataBudget::reserve_publication_scratch(
    std::uint64_t spare, std::uint64_t heap, std::uint64_t needed) {
  std::lock_guard g(mu_);
  if (poisoned_) return std::unexpected(poisoned_budget());
  auto& r = record_;
  // Room is what is reserved but neither used by leases nor promised to another commit, so two
  // commits cannot claim the same spare bytes. With 2000 reserved, 600 in use of which 100 are
  // commits', and 300 of scratch, it is 2000 - 500 - 300 = 1200.
  const std::uint64_t room = sat_sub(
      sat_sub(r.descriptor_reserved_bytes, sat_sub(r.descriptor_bytes, r.publication_actual_bytes)),
      r.publication_scratch_reserved_bytes);
  // What the commit's leases hold spare covers the scratch first; a request
  // larger than that (a long layout) takes the rest from the free descriptor
  // budget, so that no commit is refused for ever while there is room.
  const std::uint64_t covered = std::min(spare, room);
  // A spare of 800 against 1000 needed leaves 200 extra; a spare larger than the need leaves 0
  // rather than wrapping.
  const std::uint64_t extra = needed - std::min(needed, covered);
  if (extra > sat_sub(kDescriptorLimitBytes, r.descriptor_reserved_bytes)) {
    return std::unexpected(
        util::unavailable("native commit cannot fit its pre-reserved publication scratch"));
  }
  // Only the extra is added, because the covered part is already counted by the leases.
  r.descriptor_reserved_bytes += extra;
  r.descriptor_bytes = sat_add(r.descriptor_bytes, heap);
  r.publication_actual_bytes = sat_add(r.publication_actual_bytes, heap);
  r.publication_scratch_reserved_bytes = sat_add(r.publication_scratch_reserved_bytes, needed);
  r.descriptor_peak_bytes = std::max(r.descriptor_peak_bytes, r.descriptor_bytes);
  return std::make_shared<CommitAccounting>(shared_from_this(), needed, heap, extra);
}

Status PipelineMetadataBudget::count_pressure(bool descriptor) {
  {
    std::lock_guard g(mu_);
    if (poisoned_) return std::unexpected(poisoned_budget());
    auto& c = descriptor ? record_.pressure_descriptor : record_.pressure_live;
    c = sat_add(c, 1);
  }
  notifier_->notify_one();
  return {};
}

// Counts without testing `upload_limit`, so keeping to it is up to the caller. Each start needs
// one `note_upload_ended`, which also wakes a waiter.
void PipelineMetadataBudget::note_upload_started() {
  std::lock_guard g(mu_);
  if (poisoned_) return;
  record_.upload_inflight += 1;
  record_.upload_peak = std::max(record_.upload_peak, record_.upload_inflight);
}

void PipelineMetadataBudget::note_upload_ended() {
  {
    std::lock_guard g(mu_);
    if (!poisoned_ && record_.upload_inflight > 0) record_.upload_inflight -= 1;
  }
  notifier_->notify_one();
}

void PipelineMetadataBudget::note_upload_result(bool ok) {
  std::lock_guard g(mu_);
  if (poisoned_) return;
  auto& c = ok ? record_.completed_uploads : record_.failed_uploads;
  c = sat_add(c, 1);
}

// Copied under the lock, so the fields agree with each other.
Result<BudgetRecord> PipelineMetadataBudget::snapshot() const {
  std::lock_guard g(mu_);
  if (poisoned_) return std::unexpected(poisoned_budget());
  return record_;
}

// ---- ticket queues

Status MutationTicketQueue::push(std::uint64_t ticket, PipelineMetadataBudget& budget) {
  // An idle queue has no slots, so its first push grows it to 4, and later growth doubles it. The
  // ring is thus never empty when an index is taken modulo its size.
  if (length_ == slots_.size()) {
    // Keeps the byte count below from overflowing: 2 * 2^60 slots of 8 bytes would be 2^64.
    if (length_ >= (std::size_t{1} << 60)) {
      return qel_error::fail(code::IO_FILE_TOO_LARGE, "native admission queue is too long");
    }
    const std::size_t want = std::max<std::size_t>(4, 2 * length_);
    // Paid for before allocating. If a later step fails, this local lease returns the bytes and
    // the old ring is untouched.
    auto lease = QEL_TRY(budget.reserve(want * 8, false));
    if (!lease)
      return std::unexpected(util::unavailable("native admission control capacity is full"));
    std::vector<std::uint64_t> grown;
    try {
      grown.reserve(want);
    } catch (const std::bad_alloc&) {
      return qel_error::fail(code::IO_OUT_OF_MEMORY, "native admission queue allocation refused");
    }
    // The vector may get more than it asked for, and that is charged too: 10 slots for 8 wanted
    // cost another 16 bytes.
    const std::size_t got = std::max(want, grown.capacity());
    if (got > want) {
      auto extra = QEL_TRY(budget.reserve((got - want) * 8, false));
      if (!extra) {
        return std::unexpected(
            util::unavailable("native admission queue actual capacity exceeds its control budget"));
      }
      lease->absorb(std::move(*extra));
    }
    // Unrolls the ring oldest first: with the head at 2 of 4, slots 2, 3, 0, 1 land at 0 to 3.
    for (std::size_t i = 0; i < length_; ++i) grown.push_back(slots_[(head_ + i) % slots_.size()]);
    grown.resize(got, 0);
    slots_ = std::move(grown);
    head_ = 0;
    // Until here both rings are charged, so growing from 4 to 8 slots needs room for 32 + 64 bytes
    // at once.
    lease_ = std::move(*lease);  // the old ring's lease is released here
  }
  slots_[(head_ + length_) % slots_.size()] = ticket;
  ++length_;
  return {};
}

// Takes out the first match wherever it stands, so a waiter that gives up need not be at the
// front. An unknown ticket changes nothing.
void MutationTicketQueue::remove(std::uint64_t ticket) {
  const std::size_t cap = slots_.size();
  std::size_t i = 0;
  while (i < length_ && slots_[(head_ + i) % cap] != ticket) ++i;
  if (i == length_) return;
  // Closes the gap by moving later tickets up one place, which keeps their order.
  for (; i + 1 < length_; ++i) slots_[(head_ + i) % cap] = slots_[(head_ + i + 1) % cap];
  --length_;
  if (length_ == 0) {
    // An idle queue holds no storage and no control bytes.
    std::vector<std::uint64_t>().swap(slots_);
    head_ = 0;
    // Given back after the storage is freed, so the budget does not offer bytes still in use.
    lease_.reset();
  }
}

std::optional<std::uint64_t> MutationTicketQueue::front() const {
  if (length_ == 0) return std::nullopt;
  return slots_[head_];
}

bool MutationTicketQueue::contains(std::uint64_t ticket) const {
  // Looks at live slots only, as `remove` leaves old tickets in the slots it vacates.
  for (std::size_t i = 0; i < length_; ++i) {
    if (slots_[(head_ + i) % slots_.size()] == ticket) return true;
  }
  return false;
}

// ---- heap estimates

std::uint64_t receipt_heap(const qel::dfs::ChunkReceipt& r) {
  // An estimate from string lengths, not capacities. Two acknowledgements whose four strings have
  // 10 bytes each add 2 * 184 + 2 * 40 = 448.
  std::uint64_t n =
      r.operation_id.str().size() + r.chunk.id.str().size() + r.replica_group_id.size();
  n = sat_add(n, sat_mul(184, r.durable_acks.size()));
  for (const auto& a : r.durable_acks) {
    n = sat_add(n, a.operation_id.str().size() + a.chunk_id.str().size() + a.node_id.size() +
                       a.device_id.size());
  }
  if (r.external_commit) {
    const auto& e = *r.external_commit;
    n = sat_add(n, e.store_id.size() + e.generation.size() + e.object_key.size());
  }
  return n;
}

std::uint64_t commit_heap(const qel::dfs::CommitFileVersion& c) {
  std::uint64_t n = 456;
  auto text = [&](std::size_t len) { n = sat_add(n, len); };
  // An id that occurs in several fields is counted each time, since each field is a string of its
  // own.
  text(c.operation_id.str().size());
  text(c.inode_id.str().size());
  text(c.write_lease.inode_id.str().size());
  text(c.write_lease.owner_node_id.size());
  text(c.write_lease.owner_session_id.size());
  if (c.expected_head_version) text(c.expected_head_version->str().size());
  text(c.file_version.id.str().size());
  text(c.file_version.inode_id.str().size());
  if (c.file_version.parent_version) text(c.file_version.parent_version->str().size());
  text(c.file_version.layout_root.str().size());
  text(c.layout_root.id.str().size());
  // Two inline extents with 32-byte chunk ids add 2 * 280 + 2 * 32 = 624.
  n = sat_add(n, sat_mul(280, c.layout_root.inline_extents.size()));
  for (const auto& e : c.layout_root.inline_extents) text(e.chunk_id.str().size());
  for (const auto& r : c.chunk_receipts) n = sat_add(n, receipt_heap(r));
  return n;
}

}  // namespace qel::node::vfs::dfs::write_budget
