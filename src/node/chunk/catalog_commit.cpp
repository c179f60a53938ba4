/*
 * Admits catalog changes into a fixed table of slots and lets one of the waiting threads write the
 * records of several changes together. A caller gets an Admission from admit, may report its
 * memory while preparing, hands its records to commit, and gives the place back when the Admission
 * is destroyed. Slots, counters and flags are guarded by one mutex, which is let go while the
 * group is written. Each slot carries its outcome back to its owner, and a generation number shows
 * whether the slot still belongs to the same admission. The first latched error is kept and turns
 * away later admissions.
 */
#include "src/node/chunk/catalog_commit.h"

#include <algorithm>

#include "src/node/chunk/fs_util.h"

namespace qel::node::chunk::catalog_commit {
namespace {

using qel_error::code::IO_TIMEOUT;
using qel_error::code::NODE_STORAGE_INVALID;

qel_error::Error invalid(std::string m) {
  return qel_error::Error::coded(NODE_STORAGE_INVALID, std::move(m));
}

}  // namespace

// Moving empties the source's committer_, so its destructor releases nothing and the place is
// given back once. The two flags must travel along, because release judges by them.
Admission::Admission(Admission&& o) noexcept
    : committer_(std::move(o.committer_)),
      place_(o.place_),
      generation_(o.generation_),
      installed_(o.installed_),
      confirmed_(o.confirmed_) {}

Admission::~Admission() {
  if (committer_) committer_->release(*this);
}

// Since the first latched error wins, calling this before the Admission is dropped preserves the
// real cause; release would otherwise latch its general message.
void Admission::fail_if_unconfirmed(qel_error::Error e) {
  if (installed_ && !confirmed_ && committer_) (void)committer_->fail(std::move(e));
}

std::shared_ptr<CatalogCommitter> CatalogCommitter::create(
    std::shared_ptr<const qel::clock::Clock> clock) {
  return std::make_shared<CatalogCommitter>(std::move(clock));
}

CatalogCommitter::CatalogCommitter(std::shared_ptr<const qel::clock::Clock> clock)
    : clock_(std::move(clock)), actual_peak_bytes_(sizeof(CatalogCommitter)) {}

// Counts capacity rather than size, since unused room in the vector and strings takes memory too.
std::uint64_t CatalogCommitter::record_capacity(const std::vector<LocalChunkRecord>& records) {
  std::uint64_t n = records.capacity() * sizeof(LocalChunkRecord);
  for (const auto& r : records) {
    n += r.chunk.id.str().capacity() + r.device_id.capacity() + r.location.relative_path.capacity();
    if (r.segment_crc) n += 4 * r.segment_crc->checksums.size();
  }
  return n;
}

std::size_t CatalogCommitter::occupied_locked() const {
  return static_cast<std::size_t>(std::count_if(
      places_.begin(), places_.end(), [](const Slot& s) { return s.state != SlotState::Empty; }));
}

// Adds up the object itself, the occupied slots and the extra bytes, and compares the sum with the
// total reserved. One place can thus use more than its own estimate while others use less. The
// peak is raised even when the check fails. kBaseReservation must stay at least as large as the
// object, or the check fails before a place holds anything.
qel_error::Status CatalogCommitter::observe_actual_locked(std::uint64_t extra) {
  std::uint64_t total = sizeof(CatalogCommitter);
  for (const Slot& s : places_) {
    if (s.state == SlotState::Empty) continue;
    total = sat_add(total, s.chunk_ids.capacity() * sizeof(std::string));
    for (const auto& id : s.chunk_ids) total = sat_add(total, id.capacity());
    total = sat_add(total, s.preparing);
    if (s.records) total = sat_add(total, record_capacity(*s.records));
  }
  total = sat_add(total, extra);
  actual_peak_bytes_ = std::max(actual_peak_bytes_, total);
  if (total > kControlLimit || total > reserved_bytes_) {
    return std::unexpected(invalid("catalog control allocation exceeded its reserved capacity"));
  }
  return {};
}

qel_error::Status CatalogCommitter::check_control(std::uint64_t extra) {
  std::lock_guard lock(mu_);
  return observe_actual_locked(extra);
}

// Success means only that some time passed or a signal came, so callers must test their condition
// again. The wait is sliced so that the deadline is read afresh from clock_ without a signal: 300
// ms left waits at most 50 ms, 20 ms left at most 20 ms.
qel_error::Status CatalogCommitter::wait_locked(std::unique_lock<std::mutex>& lock) {
  if (!stop_deadline_) {
    cv_.wait_for(lock, kWaitSlice);
    return {};
  }
  const auto now = clock_->steady_now();
  if (now >= *stop_deadline_) {
    return qel_error::fail(IO_TIMEOUT, "catalog admission stop deadline expired");
  }
  const auto left = *stop_deadline_ - now;
  cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, kWaitSlice));
  return {};
}

qel_error::Error CatalogCommitter::fail_locked(qel_error::Error e) {
  if (!failure_) failure_ = std::make_shared<const qel_error::Error>(std::move(e));
  cv_.notify_all();
  return *failure_;
}

qel_error::Error CatalogCommitter::fail(qel_error::Error e) {
  std::lock_guard lock(mu_);
  return fail_locked(std::move(e));
}

std::optional<qel_error::Error> CatalogCommitter::latched() const {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  return std::nullopt;
}

qel_error::Result<Admission> CatalogCommitter::admit(std::vector<std::string> chunk_ids,
                                                     std::uint64_t estimate) {
  std::unique_lock lock(mu_);
  // kPlaceLimit is kControlLimit minus kBaseReservation, 1048576 - 65536 = 983040: the largest
  // estimate that can fit beside the base. Anything larger could wait forever for a place, so it
  // takes the exclusive path.
  if (estimate <= kPlaceLimit) {
    for (;;) {
      if (failure_) return std::unexpected(*failure_);
      if (closed_) return std::unexpected(invalid("catalog admission is closed"));
      // Two admissions in places never share a chunk id at the same time; the later one waits
      // until the earlier one is released, not just committed.
      bool conflict = false;
      for (const Slot& s : places_) {
        if (s.state == SlotState::Empty) continue;
        for (const auto& id : s.chunk_ids) {
          if (std::find(chunk_ids.begin(), chunk_ids.end(), id) != chunk_ids.end()) {
            conflict = true;
            break;
          }
        }
        if (conflict) break;
      }
      auto empty = std::find_if(places_.begin(), places_.end(),
                                [](const Slot& s) { return s.state == SlotState::Empty; });
      // New places are held back as soon as an exclusive caller waits. Otherwise a steady flow of
      // small changes could keep the table from ever becoming empty for it.
      if (!conflict && !exclusive_held_ && exclusive_waiters_ == 0 &&
          occupied_locked() < queue_bound_ && empty != places_.end() &&
          sat_add(reserved_bytes_, estimate) <= kControlLimit) {
        if (next_generation_ == UINT64_MAX) {
          return std::unexpected(invalid("catalog generation exhausted"));
        }
        const std::uint64_t gen = next_generation_++;
        Slot& s = *empty;
        s = Slot{};
        s.state = SlotState::Pending;
        s.chunk_ids = std::move(chunk_ids);
        s.generation = gen;
        s.reserved = estimate;
        reserved_bytes_ += estimate;
        peak_reserved_bytes_ = std::max(peak_reserved_bytes_, reserved_bytes_);
        // The ids just stored are measured against the new reservation. If they do not fit, the
        // slot and the reservation are taken back before the error is returned.
        if (auto m = observe_actual_locked(0); !m) {
          s = Slot{};
          reserved_bytes_ -= estimate;
          cv_.notify_all();
          return std::unexpected(m.error());
        }
        const int index = static_cast<int>(empty - places_.begin());
        return Admission(shared_from_this(), index, gen);
      }
      // The count lets shutdown see callers still blocked here, and the signal after it drops lets
      // shutdown test again.
      ++waiters_;
      auto w = wait_locked(lock);
      --waiters_;
      cv_.notify_all();
      if (!w) return std::unexpected(w.error());
    }
  }
  // Each way out below must lower this count again; if one did not, no place could be admitted any
  // more.
  ++exclusive_waiters_;
  for (;;) {
    if (failure_ || closed_) {
      --exclusive_waiters_;
      cv_.notify_all();
      if (failure_) return std::unexpected(*failure_);
      return std::unexpected(invalid("catalog admission is closed"));
    }
    if (!writer_active_ && !exclusive_held_ && occupied_locked() == 0) {
      exclusive_held_ = true;
      --exclusive_waiters_;
      // Place -1 marks the admission as exclusive. Generation 0 is not used by a slot admission,
      // as those start at 1.
      return Admission(shared_from_this(), -1, 0);
    }
    if (auto w = wait_locked(lock); !w) {
      --exclusive_waiters_;
      cv_.notify_all();
      return std::unexpected(w.error());
    }
  }
}

qel_error::Status CatalogCommitter::observe_preparing(Admission& a, std::uint64_t bytes) {
  if (a.exclusive()) return {};
  std::lock_guard lock(mu_);
  Slot& s = places_[static_cast<std::size_t>(a.place_)];
  if (s.state == SlotState::Empty || s.generation != a.generation_) {
    return std::unexpected(invalid("catalog preparation flight changed"));
  }
  // Replaces the previous figure instead of adding to it. It stays counted until the next report
  // or the release, also while commit holds the records in the slot.
  s.preparing = bytes;
  return observe_actual_locked(0);
}

void CatalogCommitter::release(Admission& a) {
  if (a.installed_ && !a.confirmed_) {
    (void)fail(invalid("installed chunk namespace did not complete its durability barriers"));
  }
  // Taken only after the call to fail, which locks mu_ itself; std::mutex cannot be locked twice
  // by one thread.
  std::lock_guard lock(mu_);
  if (a.exclusive()) {
    exclusive_held_ = false;
  } else {
    Slot& s = places_[static_cast<std::size_t>(a.place_)];
    // The generation test keeps an admission from clearing a slot that has since gone to another
    // one.
    if (s.state != SlotState::Empty && s.generation == a.generation_) {
      reserved_bytes_ = reserved_bytes_ > s.reserved ? reserved_bytes_ - s.reserved : 0;
      s = Slot{};
    }
  }
  cv_.notify_all();
}

// Called with the lock held and no writer active, and returns with the lock held. A failed write
// still returns success here, because its error is stored in the members' slots; an error is
// returned only when the group was broken off.
qel_error::Status CatalogCommitter::write_group_locked(std::unique_lock<std::mutex>& lock,
                                                       const GroupWriter& write) {
  writer_active_ = true;
  // Ends the writer role; an early end fails every pending member.
  auto undone = [&](qel_error::Error e) -> qel_error::Status {
    qel_error::Error latched =
        fail_locked(invalid("catalog commit writer terminated before completing its group"));
    auto shared = std::make_shared<const qel_error::Error>(latched);
    for (Slot& s : places_) {
      if (s.state == SlotState::Pending) {
        s.state = SlotState::Failed;
        s.error = shared;
      }
    }
    writer_active_ = false;
    cv_.notify_all();
    return std::unexpected(std::move(e));
  };
  std::size_t count = 0;
  for (const Slot& s : places_) {
    if (s.state == SlotState::Pending && s.records) count += s.records->size();
  }
  // Measured before the allocation, so a list that would exceed the limit is not reserved at all.
  if (auto m = observe_actual_locked(count * sizeof(LocalChunkRecord)); !m)
    return undone(m.error());
  std::vector<LocalChunkRecord> combined;
  combined.reserve(count);
  std::vector<std::pair<std::size_t, std::uint64_t>> members;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    Slot& s = places_[i];
    // A pending slot without records belongs to a caller still preparing; it is left for a later
    // group. If slots 0 and 3 hold 2 and 1 records, the group has 3 records and 2 members, and
    // both members get the same revision.
    if (s.state != SlotState::Pending || !s.records) continue;
    for (auto& r : *s.records) combined.push_back(std::move(r));
    // Keeps the moved records from being counted twice in the next measurement, which adds the
    // combined list as extra bytes.
    s.records.reset();
    members.emplace_back(i, s.generation);
  }
  if (auto m = observe_actual_locked(record_capacity(combined) +
                                     members.capacity() * sizeof(members[0]));
      !m) {
    return undone(m.error());
  }
  // Others can be admitted and hand in records for the next group during the write. A writer that
  // calls check_control would also block forever if the lock were still held. writer_active_ keeps
  // a second group and an exclusive admission out meanwhile.
  lock.unlock();
  auto result = write(combined, false);
  lock.lock();
  if (result) ++groups_;
  max_group_ = std::max<std::uint64_t>(max_group_, members.size());
  std::shared_ptr<const qel_error::Error> err;
  if (!result) err = std::make_shared<const qel_error::Error>(result.error());
  for (auto [index, gen] : members) {
    Slot& s = places_[index];
    // The lock was open during the write, so each slot is checked again before a result is stored
    // in it.
    if (s.state == SlotState::Empty || s.generation != gen) {
      return undone(invalid("catalog flight disappeared during a durable write"));
    }
    if (result) {
      s.state = SlotState::Committed;
      s.revision = *result;
    } else {
      s.state = SlotState::Failed;
      s.error = err;
    }
  }
  writer_active_ = false;
  cv_.notify_all();
  return {};
}

qel_error::Result<std::uint64_t> CatalogCommitter::commit(Admission& a,
                                                          std::vector<LocalChunkRecord> records,
                                                          const GroupWriter& write,
                                                          const CurrentRevision& current) {
  // Nothing to write: returns the current revision without joining a group, unless an error is
  // latched.
  if (records.empty()) {
    if (auto f = latched()) return std::unexpected(*f);
    return current();
  }
  // Runs without the lock, since exclusive_held_ already keeps places from being admitted.
  if (a.exclusive()) {
    auto result = write(records, true);
    std::lock_guard lock(mu_);
    if (result) ++groups_;
    max_group_ = std::max<std::uint64_t>(max_group_, 1);
    return result;
  }
  std::unique_lock lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  Slot& s = places_[static_cast<std::size_t>(a.place_)];
  if (s.state == SlotState::Empty || s.generation != a.generation_) {
    return std::unexpected(invalid("catalog install reservation changed"));
  }
  s.records = std::move(records);
  handed_in_cv_.notify_all();
  if (auto m = observe_actual_locked(0); !m) return std::unexpected(m.error());
  // Whoever finds no active writer writes for all that have handed in. If B and C hand in while A
  // writes, A's final signal wakes them, one writes both records, and the other finds its slot
  // settled. The wait has no time limit, so each end of the writer role must signal cv_.
  for (;;) {
    if (s.state == SlotState::Empty || s.generation != a.generation_) {
      return std::unexpected(invalid("catalog install reservation was released too early"));
    }
    if (s.state == SlotState::Committed) return s.revision;
    if (s.state == SlotState::Failed) return std::unexpected(*s.error);
    if (!writer_active_) {
      QEL_CHECK(write_group_locked(lock, write));
      continue;
    }
    cv_.wait(lock);
  }
}

// Lowering the bound does not evict anyone; admit holds new callers back until fewer places than
// the bound are occupied.
qel_error::Status CatalogCommitter::set_queue_bound(std::size_t n) {
  if (n < 1 || n > kPlaces) {
    return std::unexpected(invalid("catalog commit queue must be 1..=256"));
  }
  std::lock_guard lock(mu_);
  queue_bound_ = n;
  return {};
}

void CatalogCommitter::note_stop(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  // A later call can bring the deadline forward but not push it back. It limits waiting in admit,
  // not in commit.
  if (!stop_deadline_ || deadline < *stop_deadline_) stop_deadline_ = deadline;
  cv_.notify_all();
}

// Waits for existing admissions to be dropped, so a thread that still holds one must not call
// this. A latched error is returned even after everything has drained.
qel_error::Status CatalogCommitter::shutdown() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] {
    return !writer_active_ && !exclusive_held_ && waiters_ == 0 && exclusive_waiters_ == 0 &&
           occupied_locked() == 0;
  });
  if (failure_) return std::unexpected(*failure_);
  return {};
}

bool CatalogCommitter::wait_handed_in(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return handed_in_cv_.wait_for(lock, within, [&] {
    std::size_t handed = 0;
    // A group empties records when it takes them, so places already being written no longer count.
    for (const Slot& s : places_) handed += s.state == SlotState::Pending && s.records ? 1 : 0;
    return handed >= n;
  });
}

CommitterStats CatalogCommitter::stats() const {
  std::lock_guard lock(mu_);
  CommitterStats s;
  // Counts occupied places, including settled ones not yet released; an exclusive admission holds
  // no place and shows only in the exclusive flag.
  s.requests = occupied_locked();
  s.reserved_bytes = reserved_bytes_;
  s.peak_reserved_bytes = peak_reserved_bytes_;
  s.actual_peak_bytes = actual_peak_bytes_;
  s.groups = groups_;
  s.max_group = max_group_;
  s.failed = static_cast<bool>(failure_);
  s.exclusive = exclusive_held_;
  return s;
}

}  // namespace qel::node::chunk::catalog_commit
