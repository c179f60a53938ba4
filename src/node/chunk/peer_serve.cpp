/*
 * Serves verified chunk bytes to peers, either as one range or as a stream of groups. A range read
 * registers as a reader, then leads or follows the flight for its chunk id, so concurrent reads
 * can share one fill. The bytes come from a resident object in memory, from a range proved by the
 * outboard, or from a full scan. Buffers are charged to a payload budget and bookkeeping to a
 * control budget, and owners return both on destruction. Shutdown closes admission first and then
 * waits for readers, flights and charges to drain. The LocalChunkStore functions at the end
 * forward to this server.
 */
#include "src/node/chunk/peer_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "src/node/chunk/lifecycle.h"
#include "src/node/chunk/outboard_file.h"
#include "src/node/chunk/store.h"

namespace qel::node::chunk::peer_serve {

using qel_error::Error;
using qel_error::ErrorKind;
using qel_error::Result;
using qel_error::Status;
namespace code = qel_error::code;

namespace {

// The two errors differ in code, and callers depend on it: IO_CAPACITY means that waiting or
// another route may help, while IO_UNAVAILABLE ends the attempt.
Error stopped_error() { return Error::coded(code::IO_UNAVAILABLE, "Peer serve is stopped"); }
Error exhausted() {
  return Error::coded(code::IO_CAPACITY, "shared Peer read payload budget exhausted");
}

// Raises `peak` to at least `v`.
void raise(std::atomic<std::uint64_t>& peak, std::uint64_t v) {
  // A failed exchange reloads `cur`, so the loop ends as soon as another thread has stored a value
  // at least as large. The peak is therefore not lowered by a race.
  std::uint64_t cur = peak.load();
  while (cur < v && !peak.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// Bounds the text a flight keeps for its followers. `m[cut]` is the first byte to be dropped; if
// it is the second byte of a three-byte character, the cut moves back to the lead byte and the
// whole character goes.
Error shortened(const Error& error) {
  const std::string& m = error.message();
  if (m.size() <= kMaxFlightId) return error;
  std::size_t cut = kMaxFlightId;
  // Back up over UTF-8 continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) --cut;
  return Error(error.code(), error.kind(), m.substr(0, cut));
}

// ---- budgets ----

Status PeerPayloadBudget::try_charge_locked(std::uint64_t bytes) {
  // The caller holds `mu_`, which lets it test the charge and start waiting on `cv_` without a
  // release slipping in between.
  if (stopped_.load(std::memory_order_seq_cst)) return std::unexpected(stopped_error());
  std::uint64_t cur = charged_.load();
  for (;;) {
    std::uint64_t sum;
    // The overflow test comes first, since a wrapped sum could look small enough. With a limit of
    // 10 and 8 charged, a request for 4 gives 12 and is refused, and the charge stays 8.
    if (__builtin_add_overflow(cur, bytes, &sum) || sum > limit_bytes_) {
      return std::unexpected(exhausted());
    }
    if (charged_.compare_exchange_weak(cur, sum)) {
      raise(peak_, sum);
      return {};
    }
  }
}

void PeerPayloadBudget::release_payload(std::uint64_t bytes) {
  {
    // The counter is atomic, but it is lowered under the mutex so that a waiter that has just
    // found no room is already waiting when the notification comes. Without the lock that wake-up
    // could be lost.
    std::lock_guard lock(mu_);
    charged_.fetch_sub(bytes);
  }
  cv_.notify_all();
}

void PeerPayloadBudget::release_control(std::uint64_t bytes) {
  {
    // Same rule as for payload bytes. Both kinds of waiter share `cv_`, hence notify_all: waking a
    // single one might reach a waiter for the other kind.
    std::lock_guard lock(mu_);
    control_.fetch_sub(bytes);
  }
  cv_.notify_all();
}

// Returns the bytes held so far before taking over the other reservation. The source's count
// becomes zero, so its destructor releases nothing.
PeerReadReservation& PeerReadReservation::operator=(PeerReadReservation&& o) noexcept {
  if (this != &o) {
    if (budget_ && bytes_) budget_->release_payload(bytes_);
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

PeerReadReservation::~PeerReadReservation() {
  if (budget_ && bytes_) budget_->release_payload(bytes_);
}

// Raises the reservation to `bytes` and does not lower it: holding 4 and asking for 10 charges 6
// more. If that does not fit, `bytes_` is unchanged and the earlier charge is still returned on
// destruction.
Status PeerReadReservation::retain_capacity(std::uint64_t bytes) {
  if (!budget_ || bytes <= bytes_) return {};
  const std::uint64_t growth = bytes - bytes_;
  std::lock_guard lock(budget_->mu_);
  std::uint64_t cur = budget_->charged_.load();
  for (;;) {
    std::uint64_t sum;
    if (__builtin_add_overflow(cur, growth, &sum) || sum > budget_->limit_bytes_) {
      return std::unexpected(exhausted());
    }
    if (budget_->charged_.compare_exchange_weak(cur, sum)) {
      raise(budget_->peak_, sum);
      bytes_ = bytes;
      return {};
    }
  }
}

PeerControlLease& PeerControlLease::operator=(PeerControlLease&& o) noexcept {
  if (this != &o) {
    if (budget_ && bytes_) budget_->release_control(bytes_);
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

PeerControlLease::~PeerControlLease() {
  if (budget_ && bytes_) budget_->release_control(bytes_);
}

// The payload's own offset is added because its object may hold the whole chunk. With length 100,
// `at` 90 and `n` 50, the view covers 10 bytes; with `at` 120 it is empty and sits at the end.
PeerObjectView PeerObjectView::of(const PeerReadPayload& p, std::uint64_t at, std::uint64_t n) {
  // Clamped to the payload, so a view never reaches past the filled bytes.
  const std::uint64_t start = std::min(at, p.length);
  return PeerObjectView{p.object, p.offset + start, std::min(n, p.length - start)};
}

// ---- residents ----

ObjectRef PeerServeState::install(ObjectRef object) {
  // Slot 0 is the newest and `last` the oldest allowed. With a limit of 3, installing d into [a,
  // b, c] gives [d, a, b] and returns c. The configuration accepts no limit below 1, so the
  // subtraction does not wrap. The caller gets the evicted object so that it can destroy it after
  // unlocking.
  const std::size_t last = static_cast<std::size_t>(resident_limit) - 1;
  ObjectRef evicted = std::move(residents[last]);
  for (std::size_t i = last; i > 0; --i) residents[i] = std::move(residents[i - 1]);
  residents[0] = std::move(object);
  return evicted;
}

// Closes the gap behind the removed slot, so the rest stay packed and keep their order from new to
// old. A slot out of range gives null.
ObjectRef PeerServeState::take_resident(std::size_t slot) {
  if (slot >= residents.size()) return nullptr;
  ObjectRef taken = std::move(residents[slot]);
  for (std::size_t i = slot; i + 1 < residents.size(); ++i) {
    residents[i] = std::move(residents[i + 1]);
  }
  residents.back() = nullptr;
  return taken;
}

// Returns a new reference, not a borrowed one. While a caller holds it the use count is above one,
// which keeps the object from being picked as idle when payload bytes run short.
ObjectRef PeerServeState::resident(const std::string& chunk_id) const {
  for (const auto& r : residents) {
    if (r && r->record && r->record->id() == chunk_id) return r;
  }
  return nullptr;
}

ObjectRef PeerServeState::remove_resident(const std::string& chunk_id) {
  for (std::size_t i = 0; i < residents.size(); ++i) {
    const auto& r = residents[i];
    // Returns at once, because take_resident() shifts the array and continuing with the old index
    // would skip an entry. install() relies on an earlier object for the same id being removed
    // first.
    if (r && r->record && r->record->id() == chunk_id) return take_resident(i);
  }
  return nullptr;
}

std::uint64_t PeerServeState::resident_count() const {
  return static_cast<std::uint64_t>(std::count_if(residents.begin(), residents.end(),
                                                  [](const auto& r) { return r != nullptr; }));
}

std::uint64_t PeerServeState::flight_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(flights.begin(), flights.end(), [](const auto& f) { return f != nullptr; }));
}

// ---- guards and leaders ----

PeerServeReadGuard::~PeerServeReadGuard() {
  // A guard without a server counted nobody and has nothing to undo.
  if (!server_) return;
  {
    // Takes back the count made by begin_peer_serve_read(). The notification lets
    // shutdown_peer_serve() see the last reader leave.
    std::lock_guard lock(server_->peer_mu_);
    if (server_->state_.readers > 0) server_->state_.readers--;
  }
  server_->peer_cv_.notify_all();
}

void PeerServeLeader::finish(PeerServeFlight::State state, ObjectRef object,
                             std::optional<Error> error) {
  // The first result wins. Later calls, including the fallback in the destructor, leave the
  // published state alone.
  if (finished_ || !flight_) return;
  {
    // State, object and error change together under the flight's mutex, so a follower that sees
    // Published or Failed also sees the matching value.
    std::lock_guard lock(flight_->mu_);
    flight_->state_ = state;
    flight_->object_ = std::move(object);
    flight_->error_ = std::move(error);
  }
  finished_ = true;
  flight_->cv_.notify_all();
}

// A null object is a valid result: it tells followers that nothing can be shared and that each
// must read its own range.
void PeerServeLeader::publish(ObjectRef object) {
  finish(PeerServeFlight::State::Published, std::move(object), std::nullopt);
}

void PeerServeLeader::fail(const Error& error) {
  finish(PeerServeFlight::State::Failed, nullptr, shortened(error));
}

PeerServeLeader::~PeerServeLeader() {
  if (!server_ || !flight_) return;
  // Covers early returns of the leading read. wait_flight() has no deadline of its own, so a
  // flight left pending would hold its followers until admission closes.
  if (!finished_) {
    fail(Error::coded(code::IO_UNAVAILABLE, "Peer object fill ended before completion"));
  }
  // Declared outside the locked block, so the slot's reference is dropped after `peer_mu_` is
  // released. Moving it out leaves the slot null, which join_flight() takes as free; the
  // notification wakes callers waiting for such a slot.
  std::shared_ptr<PeerServeFlight> removed;
  {
    std::lock_guard lock(server_->peer_mu_);
    for (auto& f : server_->state_.flights) {
      if (f == flight_) removed = std::move(f);
    }
  }
  server_->peer_cv_.notify_all();
}

// ---- stream blocks ----

std::unique_ptr<PeerStreamBlock> PeerStreamPool::try_take() {
  std::lock_guard lock(mu_);
  // Moving the pointer out empties the slot, so an empty slot means the block is in use or gone.
  for (auto& s : slots_) {
    if (s) return std::move(s);
  }
  return nullptr;
}

void PeerStreamPool::wait(std::chrono::milliseconds slice) {
  std::unique_lock lock(mu_);
  // Checked again under the lock, since a block may have come back after try_take() failed. The
  // wait may end early or without a block, so the caller has to loop.
  if (slots_[0] || slots_[1]) return;
  cv_.wait_for(lock, slice);
}

// Wakes a single waiter, as one returned block can serve only one.
void PeerStreamPool::give_back(std::unique_ptr<PeerStreamBlock> block) {
  {
    std::lock_guard lock(mu_);
    for (auto& s : slots_) {
      if (!s) {
        s = std::move(block);
        break;
      }
    }
  }
  cv_.notify_one();
  // `block` still set: both slots were full; it is freed here, outside the lock.
}

std::size_t PeerStreamPool::idle() const {
  std::lock_guard lock(mu_);
  return (slots_[0] ? 1 : 0) + (slots_[1] ? 1 : 0);
}

PeerStreamFrame::~PeerStreamFrame() {
  // Destroying a frame is what lets the stream go on. A consumer that keeps both frames makes
  // next_group() wait until one of them is gone.
  if (block_ && pool_) pool_->give_back(std::move(block_));
}

// ---- the peer server ----

using lifecycle::corrupt;
using lifecycle::invalid;
using qel::config::DfsReadCrcMode;
using reader::PeerFileIdentity;

namespace {

// Picks the errors that speak against the stored copy and lead to quarantine. Exhausted budgets, a
// closed server or a lost client say nothing about the bytes on disk.
bool bad_copy(const Error& e) {
  return e.kind() == ErrorKind::DataLoss || e.kind() == ErrorKind::NotFound;
}

bool peer_same_object(const qel::dfs::ChunkObject& a, const qel::dfs::ChunkObject& b) {
  return a.id == b.id && a.length == b.length && a.content_digest == b.content_digest;
}

// Whether the id is content-addressed and names exactly `object`.
bool addressed_as(const std::string& id, const qel::dfs::ChunkObject& object) {
  const auto parsed = qel::dfs::ChunkObject::from_content_addressed_id(qel::dfs::ChunkId(id));
  return parsed && peer_same_object(*parsed, object);
}

// Saturates so that a huge sum fails the budget's limit check. A wrapped sum would reserve a small
// amount for a large need.
std::uint64_t sat_plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

// Opens `path` afresh and reads the identity of what it names now.
Result<PeerFileIdentity> identity_at(const std::string& path) {
  // A descriptor opened earlier keeps naming the old file after a rename over the path. Only a new
  // open shows that the path now leads to another file.
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY));
  return PeerFileIdentity::read(fd.get());
}

}  // namespace

// `store_` is a plain reference and does not keep the store alive. Guards and leaders get that
// from self().
PeerServer::PeerServer(LocalChunkStore& store, std::shared_ptr<const qel::clock::Clock> clock)
    : store_(store), clock_(std::move(clock)), budget_(std::make_shared<PeerPayloadBudget>()) {}

std::shared_ptr<PeerServer> PeerServer::self() {
  // Shares the store's ownership: what holds the server holds the store.
  return std::shared_ptr<PeerServer>(store_.shared_from_this(), this);
}

// The state of one range read once the file is open.
struct PeerServer::PeerRead {
  std::string chunk_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // clamped to the body
  // Set when the read takes part in a flight. A full fill may then load the whole chunk instead of
  // the asked range, because others can use it.
  bool shared = false;
  Deadline deadline;
  LocalChunkRecord record;
  std::string path;
  // Stays open for the whole read, so the identity can be taken again from the same file after
  // verification.
  fs::Fd file;
  PeerFileIdentity identity;
};

// An empty payload is not an error but a request to fall back to a full fill. `fallback_mark`
// tells that capacity was the reason; the fill then counts the fallback and does not build an
// outboard.
struct PeerServer::ExactRead {
  std::optional<PeerReadPayload> payload;
  bool fallback_mark = false;
};

Result<PeerServeReadGuard> PeerServer::begin_peer_serve_read() {
  // The stop flag is set under this same mutex. A reader is therefore either counted before the
  // close, and waited for by the shutdown, or refused.
  std::lock_guard lock(peer_mu_);
  if (state_.stopped) return std::unexpected(stopped_error());
  if (state_.readers == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(exhausted());
  }
  state_.readers++;
  return PeerServeReadGuard(self());
}

Status PeerServer::ensure_peer_serve_open() {
  std::lock_guard lock(peer_mu_);
  if (state_.stopped) return std::unexpected(stopped_error());
  return {};
}

Result<PeerReadReservation> PeerServer::reserve_peer_read_payload_until(std::uint64_t bytes,
                                                                        Deadline deadline) {
  PeerPayloadBudget& b = *budget_;
  // More than the whole budget can never fit, so this fails before any resident is given up for
  // it.
  if (bytes > b.limit_bytes_) return std::unexpected(exhausted());
  for (;;) {
    {
      std::lock_guard lock(b.mu_);
      auto tried = b.try_charge_locked(bytes);
      if (tried) return PeerReadReservation(budget_, bytes);
      if (tried.error().code() != code::IO_CAPACITY) return std::unexpected(tried.error());
    }
    // Give up the oldest idle resident first.
    ObjectRef idle;
    {
      std::lock_guard lock(peer_mu_);
      // Walks from the oldest slot to the newest. A use count of one means that only the array
      // holds the object, and no new reference can be taken from the array while `peer_mu_` is
      // held.
      for (std::size_t i = kResidentSlots; i-- > 0;) {
        if (state_.residents[i] && state_.residents[i].use_count() == 1) {
          idle = state_.take_resident(i);
          break;
        }
      }
    }
    if (idle) {
      // Destroying the object returns its payload bytes, which locks the budget's mutex. It
      // happens after `peer_mu_` is released, and the loop then tries again, giving up one
      // resident per round.
      idle.reset();
      continue;
    }
    // The charge is tried again under the lock that the wait uses. Otherwise a release between the
    // first attempt and this point would go unnoticed until the next one.
    std::unique_lock lock(b.mu_);
    auto tried = b.try_charge_locked(bytes);
    if (tried) return PeerReadReservation(budget_, bytes);
    if (tried.error().code() != code::IO_CAPACITY) return std::unexpected(tried.error());
    const auto now = clock_->steady_now();
    // The deadline is looked at after the attempts and the eviction, so a caller whose deadline
    // has passed still gets bytes that are available now.
    if (now >= deadline) return std::unexpected(exhausted());
    b.cv_.wait_for(lock, deadline - now);
  }
}

Result<PeerControlLease> PeerServer::reserve_peer_control_until(std::uint64_t bytes,
                                                                Deadline deadline) {
  PeerPayloadBudget& b = *budget_;
  // Also keeps the sum below from wrapping, because both terms are then at most kControlLimit.
  // Unlike the payload path, this one does not evict residents.
  if (bytes > kControlLimit) return std::unexpected(exhausted());
  std::unique_lock lock(b.mu_);
  for (;;) {
    if (b.stopped_.load()) return std::unexpected(stopped_error());
    const std::uint64_t cur = b.control_.load();
    if (cur + bytes <= kControlLimit) {
      // A plain store is enough: releases lower this counter under the same mutex, so it cannot
      // change between the load and here.
      b.control_.store(cur + bytes);
      std::uint64_t peak = b.control_peak_.load();
      while (peak < cur + bytes && !b.control_peak_.compare_exchange_weak(peak, cur + bytes)) {
      }
      return PeerControlLease(budget_, bytes);
    }
    const auto now = clock_->steady_now();
    if (now >= deadline) return std::unexpected(exhausted());
    b.cv_.wait_for(lock, deadline - now);
  }
}

void PeerServer::retire_observed_peer_resident(const ObjectRef& object) {
  // Lives outside the lock, so a last reference frees the buffer and returns its charges after
  // `peer_mu_` is released.
  ObjectRef taken;
  {
    std::lock_guard lock(peer_mu_);
    for (std::size_t i = 0; i < kResidentSlots; ++i) {
      // Compares the object itself, not the chunk id. If another thread has already installed a
      // newer object for the chunk, that one stays.
      if (state_.residents[i] == object) {
        taken = state_.take_resident(i);
        break;
      }
    }
  }
}

void PeerServer::remove_peer_resident(const std::string& chunk_id) {
  ObjectRef taken;
  {
    std::lock_guard lock(peer_mu_);
    taken = state_.remove_resident(chunk_id);
  }
}

PeerServer::Counts PeerServer::counts() const {
  std::lock_guard lock(peer_mu_);
  return {state_.resident_count(), state_.flight_count(), state_.readers};
}

namespace {

// Both reconfigurations need an idle, unshared, uncharged serving state.
Status reconfigurable(const PeerServeState& state, const std::shared_ptr<PeerPayloadBudget>& b,
                      bool for_wait) {
  // The caller holds `peer_mu_` across this check and the change that follows, so no reader can be
  // admitted in between.
  if (state.stopped || state.readers || state.resident_count() || state.flight_count()) {
    return std::unexpected(invalid("cannot reconfigure active Peer serve owners"));
  }
  // Reservations and leases hold a reference to the budget. The pointer is passed by reference, so
  // a count of one means that the server is the sole owner.
  if (b.use_count() != 1) return std::unexpected(invalid("Peer serve budget still has owners"));
  if (b->charged_bytes() || b->control_bytes() || (for_wait && b->stopped())) {
    return std::unexpected(invalid("cannot reconfigure charged Peer serve budget"));
  }
  return {};
}

}  // namespace

Status PeerServer::with_peer_serve_config(std::uint64_t resident_objects,
                                          std::uint64_t payload_bytes) {
  if (resident_objects < 1 || resident_objects > kResidentSlots || payload_bytes < kMinPayload ||
      payload_bytes > kMaxPayload) {
    return std::unexpected(invalid("Peer serve requires 1..=16 residents and 4..=64MiB payload"));
  }
  std::lock_guard lock(peer_mu_);
  QEL_CHECK(reconfigurable(state_, budget_, false));
  budget_->limit_bytes_ = payload_bytes;
  state_.resident_limit = resident_objects;
  return {};
}

Status PeerServer::with_peer_serve_wait(std::chrono::milliseconds wait) {
  if (wait.count() < 0 || wait > std::chrono::milliseconds(50)) {
    return std::unexpected(invalid("Peer serve admission wait must be 0..=50 ms"));
  }
  std::lock_guard lock(peer_mu_);
  QEL_CHECK(reconfigurable(state_, budget_, true));
  budget_->admission_wait_ = wait;
  return {};
}

void PeerServer::close_peer_serve_admission() {
  {
    // The budget is stopped first, so threads waiting for bytes wake up and fail instead of taking
    // new charges while the serving state is torn down.
    std::lock_guard lock(budget_->mu_);
    budget_->stopped_.store(true, std::memory_order_seq_cst);
  }
  budget_->cv_.notify_all();
  std::array<ObjectRef, kResidentSlots> taken;
  std::vector<std::shared_ptr<PeerServeFlight>> flights;
  {
    std::lock_guard lock(peer_mu_);
    state_.stopped = true;
    // Only the first close sets the deadline. Calling this again, as shutdown_peer_serve() does,
    // does not extend the ten seconds.
    if (!state_.stop_deadline) {
      state_.stop_deadline = clock_->steady_now() + std::chrono::seconds(10);
    }
    // The flights are copied, not removed: each leader takes its own out of the table when it
    // ends. The copies keep them alive for the notification after unlocking.
    for (const auto& f : state_.flights) {
      if (f) flights.push_back(f);
    }
    taken = std::move(state_.residents);
    state_.residents = {};
  }
  // Followers wait on their flight, not on the server. Waking them lets them look at the stop flag
  // and leave.
  for (const auto& f : flights) f->cv_.notify_all();
  for (auto& t : taken) t.reset();
  peer_cv_.notify_all();
}

Status PeerServer::shutdown_peer_serve() {
  close_peer_serve_admission();
  std::unique_lock lock(peer_mu_);
  if (!state_.stop_deadline) {
    return qel_error::fail(code::IO_UNAVAILABLE, "Peer serve stop deadline missing");
  }
  for (;;) {
    // The use count catches owners whose byte count is zero as well. All conditions must hold at
    // once for the drain to be complete.
    if (state_.readers == 0 && state_.flight_count() == 0 && budget_->charged_bytes() == 0 &&
        budget_->control_bytes() == 0 && budget_.use_count() == 1) {
      return {};
    }
    const auto now = clock_->steady_now();
    if (now >= *state_.stop_deadline) {
      return qel_error::fail(code::IO_TIMEOUT, "Peer serve drain deadline exceeded");
    }
    // Budget releases notify the budget's condition variable, not `peer_cv_`. The wait is cut into
    // slices of 25 ms so that those changes are seen too.
    peer_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                *state_.stop_deadline - now, std::chrono::milliseconds(25)));
  }
}

// ---- flights ----

Result<PeerServer::Joined> PeerServer::join_flight(const std::string& chunk_id, Deadline deadline) {
  // Reads the flight table, so `peer_mu_` must be held at each call.
  auto find = [&]() -> std::shared_ptr<PeerServeFlight> {
    for (const auto& f : state_.flights) {
      if (f && f->chunk_id() == chunk_id) return f;
    }
    return nullptr;
  };
  {
    std::lock_guard lock(peer_mu_);
    if (auto f = find()) return Joined{std::nullopt, f};
  }
  // May wait for control bytes, so it runs without `peer_mu_`. Another thread can register the
  // same id meanwhile, which is why the search is repeated below before a slot is taken.
  auto lease = QEL_TRY(reserve_peer_control_until(kFlightControl, deadline));
  auto fresh = std::make_shared<PeerServeFlight>(std::move(lease), chunk_id);
  std::unique_lock lock(peer_mu_);
  while (!state_.stopped) {
    if (auto f = find()) {
      lock.unlock();
      return Joined{std::nullopt, f};  // `fresh` and its lease go here
    }
    // The number of slots bounds how many chunks are filled at once. With none free, the caller
    // waits until a leader ends or the deadline passes.
    for (auto& slot : state_.flights) {
      if (!slot) {
        slot = fresh;
        lock.unlock();
        Joined j;
        j.leader.emplace(self(), fresh);
        j.flight = fresh;
        return j;
      }
    }
    const auto now = clock_->steady_now();
    if (now >= deadline) return std::unexpected(exhausted());
    peer_cv_.wait_for(lock, deadline - now);
  }
  return std::unexpected(stopped_error());
}

Result<ObjectRef> PeerServer::wait_flight(PeerServeFlight& flight) {
  for (;;) {
    // Asked again in each round and before the flight's mutex is taken, so `peer_mu_` is not
    // locked inside it.
    QEL_CHECK(ensure_peer_serve_open());
    std::unique_lock lock(flight.mu_);
    switch (flight.state_) {
      case PeerServeFlight::State::Pending:
        flight.cv_.wait_for(lock, std::chrono::milliseconds(25));
        break;
      case PeerServeFlight::State::Failed:
        // Followers get the leader's error as their own result, without trying the read again.
        return std::unexpected(*flight.error_);
      case PeerServeFlight::State::Published:
        // May be null, when the leader read just its own range and had no whole object to share.
        return flight.object_;
    }
  }
}

Result<PeerReadPayload> PeerServer::publish_whole(PeerServeLeader& leader,
                                                  PeerReadPayload payload) {
  const std::string& id = payload.object->record->id();
  ObjectRef removed, evicted;
  bool installed = false;
  // The step runs under the catalog's mutex, so the record cannot change between the comparison
  // and the install. This fixes the lock order: the catalog first, then `peer_mu_`.
  store_.with_catalog_record(id, [&](const LocalChunkRecord* current) {
    std::lock_guard lock(peer_mu_);
    if (current && *current == *payload.object->record && !state_.stopped) {
      // Removing the earlier object for this id first keeps one resident per chunk. For a cache
      // hit it is the same object, which thereby moves to slot 0 and becomes the newest.
      removed = state_.remove_resident(id);
      evicted = state_.install(payload.object);
      installed = true;
    }
  });
  // Both references are dropped after the two locks are released, since the last one frees a
  // buffer and returns its charges.
  removed.reset();
  evicted.reset();
  if (!installed) {
    const Error e = Error::coded(
        code::IO_UNAVAILABLE, "Peer object identity or serve admission changed before publication");
    // Followers must not use the object either, as it no longer matches the catalog or the server
    // is closing.
    leader.fail(e);
    return std::unexpected(e);
  }
  leader.publish(payload.object);
  return payload;
}

Result<PeerReadPayload> PeerServer::read_peer_range_until(const std::string& chunk_id,
                                                          std::uint64_t offset,
                                                          std::uint64_t length, Deadline deadline,
                                                          DfsReadCrcMode mode) {
  auto guard = QEL_TRY(begin_peer_serve_read());
  // An id too long for a flight is served alone: no slot, no sharing and no resident.
  if (chunk_id.size() > kMaxFlightId) {
    ObjectRef none;
    auto p =
        QEL_TRY(read_peer_range_private(chunk_id, offset, length, none, false, deadline, mode));
    // Asked once more after the read, so bytes that became ready while admission closed are not
    // handed out.
    QEL_CHECK(ensure_peer_serve_open());
    return p;
  }
  auto joined = QEL_TRY(join_flight(chunk_id, deadline));
  if (!joined.leader) {
    // The published object becomes the follower's slot. If it fits the record and the file, the
    // follower is served from memory; if it is null, the follower reads its own range.
    ObjectRef published = QEL_TRY(wait_flight(*joined.flight));
    auto p =
        QEL_TRY(read_peer_range_private(chunk_id, offset, length, published, true, deadline, mode));
    QEL_CHECK(ensure_peer_serve_open());
    return p;
  }
  PeerServeLeader& leader = *joined.leader;
  ObjectRef slot;
  {
    std::lock_guard lock(peer_mu_);
    // Copies the reference under the lock. The object stays alive for this read even if it is
    // evicted meanwhile.
    slot = state_.resident(chunk_id);
  }
  auto got = read_peer_range_private(chunk_id, offset, length, slot, true, deadline, mode);
  if (!got) {
    leader.fail(got.error());
    return std::unexpected(got.error());
  }
  const auto& obj = got->object;
  // A record is attached only to objects that hold the whole chunk. Exact ranges, CRC reads and
  // partial fills carry none, so they fall through and are not kept as residents.
  if (obj->record && obj->bytes.size() == obj->record->chunk.length &&
      obj->bytes.size() <= kMaxWholeObject) {
    return publish_whole(leader, std::move(*got));
  }
  // On a stop this returns before publishing, and the leader's destructor then fails the flight
  // for the followers.
  QEL_CHECK(ensure_peer_serve_open());
  leader.publish(nullptr);
  return got;
}

// ---- reads ----

Result<LocalChunkRecord> PeerServer::peer_catalog_record(const std::string& chunk_id) {
  std::optional<LocalChunkRecord> rec = store_.record(chunk_id);
  if (!rec) return std::unexpected(invalid("local Chunk '" + chunk_id + "' is not cataloged"));
  if (rec->state == LocalChunkState::Quarantined) {
    return std::unexpected(corrupt(chunk_id, "local copy is quarantined"));
  }
  // The record must belong to this device and its current epoch, and the stored length and
  // checksum must equal the chunk's own. A read compares later copies of the record with this one
  // to notice changes.
  if (rec->id() != chunk_id || rec->device_id != kDeviceId ||
      rec->device_epoch != store_.device_epoch() || rec->stored_length != rec->chunk.length ||
      rec->stored_checksum != rec->chunk.content_digest) {
    return std::unexpected(invalid("durable local Chunk record is internally inconsistent"));
  }
  QEL_CHECK(store_.path_for_record(*rec));
  // Applies only to ids that parse as content-addressed. Other ids pass without this comparison,
  // and later steps do not build an outboard for them.
  if (auto parsed = qel::dfs::ChunkObject::from_content_addressed_id(rec->chunk.id)) {
    if (!peer_same_object(*parsed, rec->chunk)) {
      return std::unexpected(corrupt(chunk_id, "catalog differs from content-addressed identity"));
    }
  }
  return std::move(*rec);
}

Result<std::optional<CrcTable>> PeerServer::peer_crc32c_table(const std::string& chunk_id) {
  auto rec = QEL_TRY(peer_catalog_record(chunk_id));
  if (rec.chunk.content_digest.algorithm != qel::dfs::DigestAlgorithm::Crc32cSegmentsV1) {
    return std::optional<CrcTable>();
  }
  // A CRC chunk without its segment table cannot be checked, so this counts as a corrupt copy and
  // not as an empty answer.
  if (!rec.segment_crc) return std::unexpected(corrupt(chunk_id, "CRC descriptor missing"));
  QEL_CHECK(reader::check_crc_descriptor(rec.chunk, *rec.segment_crc));
  return std::optional<CrcTable>(std::move(rec.segment_crc));
}

Result<std::vector<std::uint8_t>> PeerServer::payload_buffer(std::uint64_t size,
                                                             PeerReadReservation& reservation) {
  std::vector<std::uint8_t> buf;
  // A failed allocation becomes the same capacity error as a full budget, so callers handle both
  // alike and no exception leaves the read.
  try {
    buf.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(exhausted());
  } catch (const std::length_error&) {
    return std::unexpected(exhausted());
  }
  // Does nothing when the reservation already covers the buffer, as it does when the caller
  // reserved `size` bytes.
  QEL_CHECK(reservation.retain_capacity(buf.size()));
  return buf;
}

Result<ObjectRef> PeerServer::make_object(std::vector<std::uint8_t> bytes,
                                          PeerReadReservation payload, std::uint64_t control_bytes,
                                          std::optional<LocalChunkRecord> record,
                                          const PeerFileIdentity& identity, Deadline deadline) {
  // If this fails, the bytes and their payload reservation go away together. On success both live
  // in the object, so the charge lasts as long as the buffer.
  auto control = QEL_TRY(reserve_peer_control_until(control_bytes, deadline));
  auto obj = std::make_shared<PeerVerifiedObject>();
  obj->payload = std::move(payload);
  obj->control = std::move(control);
  obj->bytes = std::move(bytes);
  obj->record = std::move(record);
  obj->identity = identity;
  return obj;
}

Result<PeerReadPayload> PeerServer::read_peer_range_private(const std::string& chunk_id,
                                                            std::uint64_t offset,
                                                            std::uint64_t length, ObjectRef& slot,
                                                            bool shared, Deadline deadline,
                                                            DfsReadCrcMode mode) {
  std::shared_ptr<outboard::ChunkOutboard> built;
  // Wrapped in a lambda so that each early return, including those inside QEL_TRY, reaches the
  // common error handling below.
  auto routed = [&]() -> Result<PeerReadPayload> {
    PeerRead ctx;
    ctx.chunk_id = chunk_id;
    ctx.shared = shared;
    ctx.deadline = deadline;
    ctx.record = QEL_TRY(peer_catalog_record(chunk_id));
    ctx.path = QEL_TRY(store_.path_for_record(ctx.record));
    ctx.file = QEL_TRY(fs::open_file(ctx.path, O_RDONLY));
    ctx.identity = QEL_TRY(PeerFileIdentity::read(ctx.file.get()));
    const std::uint64_t size = static_cast<std::uint64_t>(ctx.identity.size);
    if (size != ctx.record.chunk.length)
      return std::unexpected(corrupt(chunk_id, "length mismatch"));
    ctx.offset = offset;
    // An offset at or behind the end gives length 0, which also keeps `size - offset` from
    // wrapping. In a file of 100 bytes, offset 90 and length 50 give 10.
    ctx.length = offset >= size ? 0 : std::min(length, size - offset);

    if (ctx.record.chunk.content_digest.algorithm == qel::dfs::DigestAlgorithm::Crc32cSegmentsV1) {
      return read_peer_crc_range(ctx, mode);
    }
    PeerReadPayload hit;
    if (QEL_TRY(read_peer_resident(slot, ctx, hit))) return hit;
    events_.cache_miss++;
    bool stale = false;
    // The object belongs to this chunk but failed the match, so the record or the file has changed
    // since it was verified. It is retired, and the read goes straight to a full fill.
    if (slot && slot->record && slot->record->id() == chunk_id) {
      retire_observed_peer_resident(slot);
      stale = true;
    }
    // A request for the whole chunk gains nothing from the exact route, while a fill can leave an
    // object to share and rebuild the outboard.
    const bool whole = ctx.offset == 0 && ctx.length == ctx.record.chunk.length;
    if (stale || whole) return read_peer_full_fill(slot, ctx, false, built);
    if (addressed_as(chunk_id, ctx.record.chunk)) {
      auto exact = QEL_TRY(read_peer_exact_range(slot, ctx));
      if (exact.payload) return std::move(*exact.payload);
      return read_peer_full_fill(slot, ctx, exact.fallback_mark, built);
    }
    return read_peer_full_fill(slot, ctx, false, built);
  }();
  if (!routed) {
    // After a failure the object is no longer offered to later reads, whatever the cause was.
    if (slot && slot->record && slot->record->id() == chunk_id) {
      retire_observed_peer_resident(slot);
      slot.reset();
    }
    if (bad_copy(routed.error())) {
      lifecycle::CopyLifecycle::quarantine(store_, chunk_id,
                                           lifecycle::QuarantineTrigger::PeerRangeServe);
    }
    return routed;
  }
  // Set only when a full scan produced an outboard, and reached only after the read succeeded, so
  // the sidecar is rewritten from a body that was just verified.
  if (built) {
    // Derived data: a failed rewrite only costs a later scan.
    (void)reader::repair_sidecar_on_read(store_.sidecar_path(chunk_id), *built,
                                         *store_.sidecar_locks());
  }
  return routed;
}

Result<bool> PeerServer::read_peer_resident(const ObjectRef& slot, const PeerRead& ctx,
                                            PeerReadPayload& out) {
  // The record must be equal and the opened file must have the identity seen when the object was
  // verified. Otherwise this is a miss, not an error.
  if (!slot || !slot->record || !(*slot->record == ctx.record) ||
      !(slot->identity == ctx.identity)) {
    return false;
  }
  // Looks a second time, right before the bytes are handed out. A change since the start of the
  // read is an error here, where a mismatch above was only a miss.
  auto again = QEL_TRY(peer_catalog_record(ctx.chunk_id));
  auto now = QEL_TRY(PeerFileIdentity::read(ctx.file.get()));
  if (!(again == ctx.record) || !(now == ctx.identity)) {
    return std::unexpected(corrupt(ctx.chunk_id, "identity changed during cached read"));
  }
  events_.cache_hit++;
  // A resident holds the chunk from byte 0, so the payload offset is the chunk offset, clamped to
  // the end.
  out = PeerReadPayload{slot, std::min(ctx.offset, ctx.record.chunk.length), ctx.length};
  return true;
}

Result<PeerReadPayload> PeerServer::read_peer_crc_range(const PeerRead& ctx, DfsReadCrcMode mode) {
  auto reservation =
      QEL_TRY(reserve_peer_read_payload_until(sat_plus(ctx.length, kStreamBlock), ctx.deadline));
  std::vector<std::uint8_t> buf;
  try {
    buf.resize(static_cast<std::size_t>(ctx.length));
  } catch (const std::bad_alloc&) {
    return qel_error::fail(code::IO_CAPACITY, "read buffer pool busy");
  }
  QEL_CHECK(reservation.retain_capacity(sat_plus(buf.size(), kStreamBlock)));
  auto rd = QEL_TRY(store_.open_cataloged(ctx.chunk_id));
  const std::uint64_t seg = chunk_crc32c::kSegmentBytes;
  // True when the range starts on a segment boundary and ends on one or at the end of the chunk.
  // With segments of s bytes, offset s and length 2s qualify; offset s + 1 does not.
  const bool whole_segments =
      ctx.offset % seg == 0 &&
      (ctx.length % seg == 0 || ctx.offset + ctx.length == ctx.record.chunk.length);
  switch (mode) {
    case DfsReadCrcMode::Both:
      rd->set_verify_segments(true);
      break;
    case DfsReadCrcMode::Receiver:
      // A receiver with the segment table can check complete segments itself. For a range that
      // cuts a segment it lacks the other bytes, so the server verifies.
      rd->set_verify_segments(!whole_segments);
      break;
    case DfsReadCrcMode::Off:
      rd->set_verify_segments(false);
      break;
  }
  const reader::ChunkReadRange range{ctx.offset, ctx.length, 0};
  auto lengths = QEL_TRY(rd->read_or_full_scan(std::span(&range, 1), buf, false));
  const auto moved = [&] {
    return std::unexpected(corrupt(ctx.chunk_id, "CRC peer range changed during verification"));
  };
  if (lengths.size() != 1 || lengths[0] != ctx.length) return moved();
  // Three checks follow: the catalog record, the file that was opened at the start, and the path
  // opened anew. The last one notices a file that was replaced by a rename.
  auto again = QEL_TRY(peer_catalog_record(ctx.chunk_id));
  if (!(again == ctx.record)) return moved();
  auto now = QEL_TRY(PeerFileIdentity::read(ctx.file.get()));
  if (!(now == ctx.identity)) return moved();
  auto fresh = QEL_TRY(identity_at(ctx.path));
  if (!(fresh == ctx.identity)) return moved();
  auto obj = QEL_TRY(make_object(std::move(buf), std::move(reservation), kObjectControl,
                                 std::nullopt, ctx.identity, ctx.deadline));
  return PeerReadPayload{std::move(obj), 0, ctx.length};
}

Result<PeerServer::ExactRead> PeerServer::read_peer_exact_range(ObjectRef& slot,
                                                                const PeerRead& ctx) {
  auto rd = QEL_TRY(store_.open_cataloged(ctx.chunk_id));
  const reader::ChunkReadRange range{ctx.offset, ctx.length, 0};
  auto work =
      store_.outboard_budget()->reserve_range_work(std::span(&range, 1), ctx.record.chunk.length);
  // Without room for the range work the exact route is skipped, and the mark says that capacity
  // was the reason.
  if (!work) return ExactRead{std::nullopt, true};
  auto ob = rd->load_outboard();
  // Other load errors clear the mark, so the full fill may build a fresh outboard in place of the
  // one that did not load.
  if (!ob) return ExactRead{std::nullopt, ob.error().code() == code::IO_CAPACITY};
  if (!*ob) return ExactRead{std::nullopt, false};
  auto reservation = reserve_peer_read_payload_until(ctx.length, ctx.deadline);
  if (!reservation) {
    // The slot may be the last reference to an object that has already left the residents.
    // Dropping it returns its payload bytes, so a second attempt can succeed.
    if (slot && slot.use_count() == 1) slot.reset();
    reservation = reserve_peer_read_payload_until(ctx.length, ctx.deadline);
    if (!reservation) return std::unexpected(reservation.error());
  }
  auto buf = QEL_TRY(payload_buffer(ctx.length, *reservation));
  outboard::OutboardReadWork stats;
  auto read = (*ob)->read_ranges_into_with_reserved_work(
      rd->fd(), 0, ctx.record.chunk, std::span(&range, 1), buf, std::move(work), stats);
  // A failed proof is not reported as a corrupt chunk, since the outboard itself may be damaged.
  // The full scan checks the body against the chunk's identity and settles it.
  if (!read) return ExactRead{std::nullopt, read.error().code() == code::IO_CAPACITY};
  auto now = QEL_TRY(PeerFileIdentity::read(ctx.file.get()));
  auto again = QEL_TRY(peer_catalog_record(ctx.chunk_id));
  if (!(now == ctx.identity) || !(again == ctx.record)) return ExactRead{std::nullopt, false};
  auto obj = QEL_TRY(make_object(std::move(buf), std::move(*reservation), kObjectControl,
                                 std::nullopt, ctx.identity, ctx.deadline));
  events_.exact_reads++;
  return ExactRead{PeerReadPayload{std::move(obj), 0, ctx.length}, false};
}

Result<PeerReadPayload> PeerServer::read_peer_full_fill(
    ObjectRef& slot, const PeerRead& ctx, bool fallback_mark,
    std::shared_ptr<outboard::ChunkOutboard>& built) {
  // Drops the old object before reserving, so its bytes can count towards the new buffer if this
  // was the last reference.
  slot.reset();
  const std::uint64_t chunk_len = ctx.record.chunk.length;
  // For a chunk of 100 bytes and a request for 10 at offset 40, a shared read fills all 100 and
  // returns payload offset 40. Otherwise the buffer has 10 bytes and the payload offset is 0.
  const bool whole = ctx.shared && chunk_len <= kMaxWholeObject;
  const std::uint64_t start = whole ? 0 : ctx.offset;
  const std::uint64_t size = whole ? chunk_len : ctx.length;
  auto reservation = QEL_TRY(reserve_peer_read_payload_until(size, ctx.deadline));
  auto buf = QEL_TRY(payload_buffer(size, reservation));
  std::optional<outboard::OutboardBuilder> builder;
  // The earlier step already ran out of metadata capacity, so the fallback is counted and no
  // outboard is built.
  if (fallback_mark) {
    store_.outboard_budget()->events().range_fullscan_fallback++;
  } else if (addressed_as(ctx.chunk_id, ctx.record.chunk)) {
    builder.emplace(outboard::OutboardBuilder::create(chunk_len, std::nullopt, nullptr,
                                                      store_.outboard_budget()));
  }
  const reader::ChunkReadRange range{start, size, 0};
  auto scan = QEL_TRY(reader::verified_ranges_into_building(
      ctx.file.get(), ctx.record.chunk, std::span(&range, 1), buf, true, std::move(builder)));
  events_.full_fills++;
  // Checked after the scan, because the bytes were read over some time. Only if record, open file
  // and path are all unchanged may they be published as this chunk.
  auto now = QEL_TRY(PeerFileIdentity::read(ctx.file.get()));
  auto again = QEL_TRY(peer_catalog_record(ctx.chunk_id));
  if (!(now == ctx.identity) || !(again == ctx.record)) {
    return std::unexpected(corrupt(ctx.chunk_id, "identity changed during verification"));
  }
  auto fresh = QEL_TRY(identity_at(ctx.path));
  if (!(fresh == ctx.identity)) {
    return std::unexpected(corrupt(ctx.chunk_id, "path changed during verification"));
  }
  std::shared_ptr<outboard::ChunkOutboard> kept;
  if (scan.outboard) {
    // Handed to the caller for the sidecar rewrite even when the object may not keep it. It stays
    // in memory with the object only if its lease can be marked resident.
    built = scan.outboard;
    if (scan.outboard->lease().try_mark_resident()) kept = scan.outboard;
  }
  std::uint64_t control = kObjectControl;
  std::optional<LocalChunkRecord> record;
  if (whole) {
    // The copied record owns strings, so their lengths are added to the fixed control charge.
    control = sat_plus(control, ctx.record.id().size() + ctx.record.device_id.size() +
                                    ctx.record.location.relative_path.size());
    record = ctx.record;
  }
  auto obj = QEL_TRY(make_object(std::move(buf), std::move(reservation), control, std::move(record),
                                 ctx.identity, ctx.deadline));
  obj->outboard = std::move(kept);
  if (whole) {
    slot = obj;
    return PeerReadPayload{std::move(obj), std::min(ctx.offset, chunk_len), ctx.length};
  }
  return PeerReadPayload{std::move(obj), 0, ctx.length};
}

// ---- group streams ----

Result<std::optional<PeerGroupReader>> PeerServer::open_peer_group_stream_until(
    const std::string& chunk_id, std::uint64_t offset, std::uint64_t length, Deadline deadline) {
  using Opened = std::optional<PeerGroupReader>;
  // Moved into the stream at the end, so the stream counts as a reader and shutdown waits for it.
  auto guard = QEL_TRY(begin_peer_serve_read());
  auto rec = QEL_TRY(peer_catalog_record(chunk_id));
  // Streams cover only a complete, non-empty BLAKE3 chunk of limited size. Anything else returns
  // an empty optional and no error, and the caller reads the range instead.
  if (offset != 0 || rec.chunk.length != length || length < 1 || length > kMaxWholeObject ||
      rec.chunk.content_digest.algorithm != qel::dfs::DigestAlgorithm::Blake3 ||
      !addressed_as(chunk_id, rec.chunk)) {
    return Opened();
  }
  auto rd = QEL_TRY(store_.open_cataloged(chunk_id));
  std::shared_ptr<outboard::ChunkOutboard> ob;
  {
    // The reservation for the first block lasts only for this scope. It shows that there is room
    // now; next_group() later uses the read call that takes no reservation.
    const reader::ChunkReadRange first{0, std::min<std::uint64_t>(length, kStreamBlock), 0};
    auto work = store_.outboard_budget()->reserve_range_work(std::span(&first, 1), length);
    if (!work) return Opened();
    auto loaded = rd->load_outboard();
    if (!loaded) {
      if (loaded.error().code() == code::IO_CAPACITY) return Opened();
      return std::unexpected(loaded.error());
    }
    if (!*loaded) return Opened();
    ob = std::move(*loaded);
  }
  const std::uint64_t control =
      sat_plus(kStreamControl, rec.id().size() + rec.device_id.size() +
                                   rec.location.relative_path.size() + rd->sidecar_path().size());
  auto lease = reserve_peer_control_until(control, deadline);
  if (!lease) {
    if (lease.error().code() == code::IO_CAPACITY) return Opened();
    return std::unexpected(lease.error());
  }
  // The control lease moves into the pool. Frames share the pool, so the charge remains until the
  // stream and its last frame are gone.
  auto pool = std::make_shared<PeerStreamPool>(std::move(*lease));
  std::array<std::unique_ptr<PeerStreamBlock>, 2> blocks;
  // With two blocks, one can be filled while the consumer still holds the other. If the second
  // cannot be had, the first is freed on return together with its reservation.
  for (auto& block : blocks) {
    auto reservation = reserve_peer_read_payload_until(kStreamBlock, deadline);
    if (!reservation) {
      if (reservation.error().code() == code::IO_CAPACITY) return Opened();
      return std::unexpected(reservation.error());
    }
    block = std::make_unique<PeerStreamBlock>();
    block->reservation = std::move(*reservation);
    try {
      block->buffer.resize(kStreamBlock);
    } catch (const std::bad_alloc&) {
      return Opened();
    }
    if (auto r = block->reservation.retain_capacity(kStreamBlock); !r) {
      if (r.error().code() == code::IO_CAPACITY) return Opened();
      return std::unexpected(r.error());
    }
  }
  for (auto& block : blocks) pool->give_back(std::move(block));
  const auto identity = QEL_TRY(PeerFileIdentity::read(rd->fd()));
  if (static_cast<std::uint64_t>(identity.size) != length) {
    return std::unexpected(corrupt(chunk_id, "length mismatch"));
  }
  PeerGroupReader stream(std::move(rd), std::move(rec), std::move(ob), std::move(pool),
                         std::move(guard), this, identity);
  // Compares the descriptor's identity with a fresh open of the path before the first group, so a
  // stream does not start on a file that has already been replaced.
  QEL_CHECK(stream.check_identity(true));
  return Opened(std::move(stream));
}

}  // namespace qel::node::chunk::peer_serve

namespace qel::node::chunk::peer_serve {

// Compares the catalog record and the open descriptor each time. `reopen` adds the path check,
// which costs another open and is therefore used at the start and the end of a stream.
Status PeerGroupReader::check_identity(bool reopen) {
  QEL_CHECK(server_->ensure_peer_serve_open());
  const std::string& id = record_.id();
  auto again = QEL_TRY(server_->peer_catalog_record(id));
  if (!(again == record_)) {
    return std::unexpected(lifecycle::corrupt(id, "identity changed during group stream"));
  }
  auto now = QEL_TRY(reader::PeerFileIdentity::read(reader_->fd()));
  if (!(now == identity_)) {
    return std::unexpected(lifecycle::corrupt(id, "identity changed during group stream"));
  }
  if (!reopen) return {};
  const std::string path = QEL_TRY(server_->store_.path_for_record(record_));
  auto fd = QEL_TRY(fs::open_file(path, O_RDONLY));
  auto fresh = QEL_TRY(reader::PeerFileIdentity::read(fd.get()));
  if (!(fresh == identity_)) {
    return std::unexpected(lifecycle::corrupt(id, "path changed during group stream"));
  }
  return {};
}

Status PeerGroupReader::stream_checks(const StreamChecks& checks) const {
  // The Cancelled kind matters: next_group() quarantines only on DataLoss or NotFound, so a client
  // that leaves does not condemn the chunk.
  if (checks.receiver_alive && !checks.receiver_alive()) {
    return std::unexpected(
        Error(code::CLIENT_REMOTE_STATUS, ErrorKind::Cancelled, "DFS range consumer disconnected"));
  }
  if (checks.validate_request) QEL_CHECK(checks.validate_request());
  return {};
}

Result<std::optional<PeerStreamFrame>> PeerGroupReader::next_group(const StreamChecks& checks) {
  using Next = std::optional<PeerStreamFrame>;
  QEL_CHECK(stream_checks(checks));
  // The path is checked at position 0 and again at the end. The end of the stream is reported only
  // after that last check has passed.
  QEL_CHECK(check_identity(position_ == 0 || position_ == length_));
  if (position_ == length_) return Next();
  std::unique_ptr<PeerStreamBlock> block;
  // There is no deadline here. The loop ends when a frame is returned, the consumer disconnects,
  // the request becomes invalid or the server closes, and these are looked at after each wait of
  // at most 20 ms.
  for (;;) {
    QEL_CHECK(stream_checks(checks));
    QEL_CHECK(server_->ensure_peer_serve_open());
    block = pool_->try_take();
    if (block) break;
    pool_->wait(std::chrono::milliseconds(20));
  }
  // The last group may be shorter than a block. `filled` records how much of the fixed-size buffer
  // is valid.
  const std::uint64_t group = std::min<std::uint64_t>(length_ - position_, kStreamBlock);
  block->filled = static_cast<std::size_t>(group);
  const reader::ChunkReadRange range{position_, group, 0};
  auto verified = [&]() -> Status {
    outboard::OutboardReadWork work;
    auto got = outboard_->read_ranges_into_with_work(
        reader_->fd(), 0, record_.chunk, std::span(&range, 1),
        std::span<std::uint8_t>(block->buffer.data(), block->filled), work);
    if (!got) return std::unexpected(got.error());
    if (got->size() != 1 || (*got)[0] != group) {
      return std::unexpected(
          lifecycle::corrupt(record_.id(), "group ended before expected length"));
    }
    // Repeated after the read: the client may have gone or the file may have changed while the
    // group was verified, and the frame has not been handed out yet.
    QEL_CHECK(stream_checks(checks));
    QEL_CHECK(check_identity(false));
    return {};
  }();
  if (!verified) {
    const Error& e = verified.error();
    if (e.kind() == ErrorKind::DataLoss || e.kind() == ErrorKind::NotFound) {
      server_->events_.stream_group_corrupt++;
      const std::string& path = reader_->sidecar_path();
      {
        std::lock_guard lock(server_->store_.sidecar_locks()->for_path(path));
        auto same = outboard_file::outboard_file_matches(path, *outboard_);
        // The sidecar is removed only if it still equals the outboard that was used here. The
        // path's lock is held across the comparison and the unlink, so a newer sidecar written
        // under that lock is kept.
        if (same && *same && ::unlink(path.c_str()) == 0) {
          server_->events_.stream_proof_retired++;
        }
      }
      lifecycle::CopyLifecycle::quarantine(server_->store_, record_.id(),
                                           lifecycle::QuarantineTrigger::PeerStreamGroup);
    }
    return std::unexpected(e);  // the block goes with its reservation
  }
  // Advanced only after verification, so a failed group is not skipped.
  position_ += group;
  server_->events_.stream_verified_group++;
  return Next(PeerStreamFrame(std::move(block), pool_));
}

}  // namespace qel::node::chunk::peer_serve

// ---- the store's peer-serving operations, handed to its server ----

namespace qel::node::chunk {

using peer_serve::Deadline;
using qel_error::Result;
using qel_error::Status;

std::shared_ptr<peer_serve::PeerChunkReader> LocalChunkStore::peer_reader() {
  // The returned pointer shares ownership of the store, so a holder keeps both the store and its
  // server alive.
  return peers_->self();
}

void LocalChunkStore::with_catalog_record(
    const std::string& chunk_id, const std::function<void(const LocalChunkRecord*)>& step) const {
  // Held while `step` runs, so the step must not lock the catalog again. The pointer refers into
  // the map and must not be kept after the step returns; null means that the id is not cataloged.
  std::lock_guard lock(catalog_mu_);
  auto it = catalog_.records.find(chunk_id);
  step(it == catalog_.records.end() ? nullptr : &it->second);
}

Result<peer_serve::PeerServeReadGuard> LocalChunkStore::begin_peer_serve_read() {
  return peers_->begin_peer_serve_read();
}

Status LocalChunkStore::ensure_peer_serve_open() { return peers_->ensure_peer_serve_open(); }

Result<peer_serve::PeerReadReservation> LocalChunkStore::reserve_peer_read_payload_until(
    std::uint64_t bytes, Deadline deadline) {
  return peers_->reserve_peer_read_payload_until(bytes, deadline);
}

Result<peer_serve::PeerControlLease> LocalChunkStore::reserve_peer_control_until(
    std::uint64_t bytes, Deadline deadline) {
  return peers_->reserve_peer_control_until(bytes, deadline);
}

void LocalChunkStore::retire_observed_peer_resident(const peer_serve::ObjectRef& object) {
  peers_->retire_observed_peer_resident(object);
}

void LocalChunkStore::remove_peer_resident(const std::string& chunk_id) {
  peers_->remove_peer_resident(chunk_id);
}

Status LocalChunkStore::with_peer_serve_config(std::uint64_t resident_objects,
                                               std::uint64_t payload_bytes) {
  return peers_->with_peer_serve_config(resident_objects, payload_bytes);
}

Status LocalChunkStore::with_peer_serve_wait(std::chrono::milliseconds wait) {
  return peers_->with_peer_serve_wait(wait);
}

void LocalChunkStore::close_peer_serve_admission() { peers_->close_peer_serve_admission(); }

// Succeeds only once everything has drained. Called after an earlier close, it uses what is left
// of that close's deadline and not a new one.
Status LocalChunkStore::shutdown_peer_serve() { return peers_->shutdown_peer_serve(); }

Result<peer_serve::PeerReadPayload> LocalChunkStore::read_peer_range_until(
    const std::string& chunk_id, std::uint64_t offset, std::uint64_t length, Deadline deadline,
    qel::config::DfsReadCrcMode mode) {
  return peers_->read_peer_range_until(chunk_id, offset, length, deadline, mode);
}

Result<std::optional<CrcTable>> LocalChunkStore::peer_crc32c_table(const std::string& chunk_id) {
  return peers_->peer_crc32c_table(chunk_id);
}

Result<LocalChunkRecord> LocalChunkStore::peer_catalog_record(const std::string& chunk_id) {
  return peers_->peer_catalog_record(chunk_id);
}

Result<std::optional<peer_serve::PeerGroupReader>> LocalChunkStore::open_peer_group_stream_until(
    const std::string& chunk_id, std::uint64_t offset, std::uint64_t length, Deadline deadline) {
  return peers_->open_peer_group_stream_until(chunk_id, offset, length, deadline);
}

}  // namespace qel::node::chunk
