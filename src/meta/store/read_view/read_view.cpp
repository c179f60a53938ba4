/*
 * Lends out read views that pin one store state for a limited time, under limits on view count and
 * pinned bytes. ReadBudget::pin() puts the permits and the state into a ReadHold, owned by a
 * ReadPin that the MetaReadView carries. Each read goes through guarded(), which captures the
 * hold, runs on the state and checks the pin again. The Reaper thread calls reap() to take the
 * hold from expired pins. The registries are guarded by the budget's mutex, each pin's hold by the
 * pin's own.
 */
#include "src/meta/store/read_view/read_view.h"

#include <pthread.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <system_error>

#include "lib/logging/logging.h"
#include "lib/thread/thread.h"

namespace qel::meta::store::read_view {

namespace code = qel_error::code;
using qel_error::fail;
using SteadyTime = std::chrono::steady_clock::time_point;

qel_error::Result<ReadLimits> ReadLimits::validate() const {
  using namespace std::chrono;
  // 17592186044415 bytes divided by 4096 gives 4294967295 pages, the same ceiling pin() applies to
  // one charge. The lower bound of 4096 leaves at least one page.
  const bool ok = max_views >= 1 && max_views <= 4096 && max_bytes >= 4096 &&
                  max_bytes <= 17592186044415ull && pin_lifetime > nanoseconds::zero() &&
                  pin_lifetime <= seconds(60) && reap_interval > nanoseconds::zero() &&
                  reap_interval <= pin_lifetime;
  if (!ok) return fail(code::META_CATALOG_INVALID_REQUEST, "invalid finite Meta read-view limits");
  return *this;
}

// Bytes are budgeted in whole pages of 4096 and a remainder is dropped: 10000 bytes give 2
// permits.
ReadBudget::ReadBudget(const ReadLimits& l, std::shared_ptr<const qel::clock::Clock> clock)
    : bytes_(sync::FifoSemaphore::create(l.max_bytes / 4096)),
      views_(sync::FifoSemaphore::create(l.max_views)),
      limits_(l),
      clock_(std::move(clock)) {}

// The budget has to live in a shared_ptr, because pin() calls shared_from_this(). A null clock
// selects the system clock.
qel_error::Result<std::shared_ptr<ReadBudget>> ReadBudget::create(
    const ReadLimits& limits, std::shared_ptr<const qel::clock::Clock> clock) {
  QEL_TRY(limits.validate());
  if (!clock) clock = qel::clock::system_clock();
  return std::shared_ptr<ReadBudget>(new ReadBudget(limits, std::move(clock)));
}

// The caller must hold mu_. Both registries keep weak references, so entries outlive their objects
// until they are removed here or in reap().
void ReadBudget::compact_locked() {
  std::erase_if(pins_, [](const std::weak_ptr<ReadPin>& p) { return p.expired(); });
  std::erase_if(allocations_, [](const auto& e) { return e.second.expired(); });
}

void ReadBudget::fail_closed() {
  bytes_->close();
  views_->close();
}

qel_error::Result<MetaReadView> ReadBudget::pin(StatePtr state,
                                                const std::shared_ptr<const Authority>& authority) {
  // Expired pins give up their holds first, since the acquires below do not wait for capacity.
  QEL_CHECK(reap());
  sync::Permits view;
  if (!views_->try_acquire(1, view)) {
    return fail(code::IO_CAPACITY, "Meta read view count exhausted");
  }
  const std::uint64_t charge = QEL_TRY(state->pin_charge());
  // Rounds up without adding to charge, so it cannot overflow: 8192 bytes take 2 pages, 8193 take
  // 3.
  const std::uint64_t pages = charge / 4096 + (charge % 4096 != 0 ? 1 : 0);
  if (pages > 0xffffffffull) return fail(code::IO_CAPACITY, "Meta pinned state charge overflow");

  std::lock_guard lock(mu_);
  // Removes dead entries so that the size checks below do not count them.
  compact_locked();
  if (pins_.size() >= limits_.max_views) {
    return fail(code::IO_CAPACITY, "Meta read registry count exhausted");
  }
  std::shared_ptr<ReadAllocation> alloc;
  // Views of the same state share one ReadAllocation, so its bytes are charged once however many
  // views pin it.
  auto it = allocations_.find(state.get());
  if (it != allocations_.end()) alloc = it->second.lock();
  if (alloc) {
    if (alloc->state != state) {
      return fail(code::META_CATALOG_INVALID_REQUEST, "Meta pinned state identity changed");
    }
  } else {
    if (allocations_.size() >= limits_.max_views) {
      return fail(code::IO_CAPACITY, "Meta read allocation registry exhausted");
    }
    sync::Permits bytes;
    if (!bytes_->try_acquire(pages, bytes)) {
      return fail(code::IO_CAPACITY, "Meta pinned state byte capacity exhausted");
    }
    alloc = std::make_shared<ReadAllocation>(ReadAllocation{state, std::move(bytes)});
    // The registry does not own the allocation. If the deadline check below fails, this entry
    // simply expires and is removed later.
    allocations_[state.get()] = alloc;
  }
  const auto now = clock_->steady_now();
  // Comparing by subtraction keeps the later now + pin_lifetime from overflowing.
  if (now > SteadyTime::max() - limits_.pin_lifetime) {
    return fail(code::META_CATALOG_INVALID_REQUEST, "Meta read deadline overflow");
  }
  auto hold = std::make_shared<ReadHold>();
  // The hold keeps the budget alive as long as a view or a running read needs it.
  hold->budget = shared_from_this();
  hold->allocation = std::move(alloc);
  hold->view = std::move(view);
  auto pin = std::make_shared<ReadPin>();
  pin->hold = std::move(hold);
  pin->authority = authority;
  pin->clock = clock_;
  pin->deadline = now + limits_.pin_lifetime;
  pins_.push_back(pin);
  return MetaReadView(std::move(pin));
}

// Works in three steps: collect live pins under mu_, empty the expired ones under their own locks,
// then clean the registries under mu_ again. The two kinds of lock are never held together here.
qel_error::Status ReadBudget::reap() {
  std::vector<std::shared_ptr<ReadPin>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : pins_) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  const auto now = clock_->steady_now();
  for (const auto& p : live) {
    // A pin whose deadline equals now counts as expired, as in ReadPin::check().
    if (p->deadline > now) continue;
    std::shared_ptr<ReadHold> taken;
    {
      std::lock_guard lock(p->mu);
      // Later captures find a null hold. A read that already captured it keeps its own reference,
      // so the state stays until that read ends.
      taken = std::move(p->hold);
    }
    // Dropped here, outside every lock.
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(pins_, [&](const std::weak_ptr<ReadPin>& w) {
      auto p = w.lock();
      return !p || p->deadline <= now;
    });
    std::erase_if(allocations_, [](const auto& e) { return e.second.expired(); });
  }
  // Pins collected above are released after the registry lock.
  live.clear();
  return {};
}

qel_error::Status ReadPin::check() const {
  if (clock->steady_now() >= deadline) {
    return fail(code::IO_UNAVAILABLE, "Meta read view expired; acquire a fresh view");
  }
  // The pin does not keep the authority alive; once its owners are gone, the view stops working.
  auto v = authority.lock();
  if (!v) return fail(code::IO_UNAVAILABLE, "Meta read authority retired");
  if (v->failed()) {
    return fail(code::IO_UNAVAILABLE, "Meta read authority failed; restart to reload");
  }
  return {};
}

// Copies the hold under the lock, so the caller keeps the state even if reap() empties the pin
// right after. The second check() catches an expiry or authority failure that happened in between.
qel_error::Result<std::shared_ptr<ReadHold>> ReadPin::capture() {
  QEL_CHECK(check());
  std::shared_ptr<ReadHold> hold;
  {
    std::lock_guard lock(mu);
    hold = this->hold;
  }
  if (!hold) return fail(code::IO_UNAVAILABLE, "Meta read view was released");
  if (hold->budget->closed()) return fail(code::IO_UNAVAILABLE, "Meta read budget failed");
  QEL_CHECK(check());
  return hold;
}

// Runs f on the pinned state and checks again afterwards, so a result is discarded if the view
// expired or the authority failed meanwhile. The local hold ends with this call, so f must return
// data of its own, not references into the state.
template <typename F>
auto MetaReadView::guarded(F&& f) const -> decltype(f(std::declval<const state::State&>())) {
  if (!pin_) return fail(code::IO_UNAVAILABLE, "Meta read view was released");
  auto hold = QEL_TRY(pin_->capture());
  auto result = f(*hold->allocation->state);
  if (auto c = pin_->check(); !c) return std::unexpected(c.error());
  if (hold->budget->closed()) return fail(code::IO_UNAVAILABLE, "Meta read budget failed");
  return result;
}

qel_error::Result<state::read::MetaSnapshot> MetaReadView::read(
    state::read::MetaRead request) const {
  return guarded([&](const state::State& s) -> qel_error::Result<state::read::MetaSnapshot> {
    // Uses wall-clock time from the pin's clock, while the pin's deadline is monotonic. pin_ is
    // not null here, as guarded() has checked it.
    return state::read::read(s, request, qel::clock::now_unix_ms(*pin_->clock));
  });
}

// A key that is found gives the revision of its own entry; a missing key gives the revision of the
// whole state. With the state at 9 and the entry at 4, the answers are 4 and 9.
qel_error::Result<state::read::MetaSnapshot> MetaReadView::lookup(const model::MetaKey& key) const {
  return guarded([&](const state::State& s) -> qel_error::Result<state::read::MetaSnapshot> {
    state::read::MetaSnapshot snap;
    if (const auto* v = s.authority.get(key)) {
      snap.entity = v->entity;
      snap.revision = v->revision;
    } else {
      snap.revision = s.revision;
    }
    return snap;
  });
}

// Revision and entities come from the same pinned state, so they belong together even if the store
// moves on during the copy.
qel_error::Result<std::pair<model::StoreRevision, std::vector<model::MetaEntity>>>
MetaReadView::snapshot() const {
  using Out = std::pair<model::StoreRevision, std::vector<model::MetaEntity>>;
  return guarded([&](const state::State& s) -> qel_error::Result<Out> {
    Out out;
    out.first = s.revision;
    out.second.reserve(s.authority.len());
    for (const auto& [k, v] : s.authority) out.second.push_back(v->entity);
    return out;
  });
}

qel_error::Result<nlohmann::ordered_json> MetaReadView::statistics() const {
  return guarded([&](const state::State& s) -> qel_error::Result<nlohmann::ordered_json> {
    // The map sorts labels and ordered_json keeps insertion order, so the output order is stable.
    // Labels without entities do not appear.
    std::map<std::string, std::uint64_t> counts;
    for (const auto& [k, v] : s.authority) ++counts[std::string(v->entity.label())];
    nlohmann::ordered_json entities = nlohmann::ordered_json::object();
    for (const auto& [label, n] : counts) entities[label] = n;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["entities"] = std::move(entities);
    out["events"] = static_cast<std::uint64_t>(s.events.len());
    out["requests"] = static_cast<std::uint64_t>(s.requests.len());
    out["revision"] = s.revision;
    out["watch_floor"] = s.watch_floor;
    return out;
  });
}

// The thread holds only a weak reference, so it does not keep the budget alive. It ends on a stop
// request, when the budget is gone, or after a failed reap.
qel_error::Result<std::unique_ptr<Reaper>> Reaper::start(std::weak_ptr<ReadBudget> budget,
                                                         std::chrono::nanoseconds interval) {
  std::unique_ptr<Reaper> reaper(new Reaper());
  reaper->thread_ = QEL_TRY(qel_thread::start_stoppable(
      "qel-meta-reaper", [budget = std::move(budget), interval](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        for (;;) {
          {
            std::unique_lock lock(mu);
            // Nothing notifies cv and the predicate stays false, so the wait lasts a full interval
            // unless a stop is requested. The first reap therefore comes one interval after the
            // start.
            if (cv.wait_for(lock, stop, interval, [] { return false; }); stop.stop_requested()) {
              return;
            }
          }
          auto b = budget.lock();
          if (!b) return;
          if (auto r = b->reap(); !r) {
            // With no reaper left to empty expired pins, the budget is closed rather than left to
            // hand out more views.
            b->fail_closed();
            QEL_LOG(qel_logging::Level::Error, "Meta read budget reaper failed closed",
                    {"error", r.error().display()});
            return;
          }
        }
      }));
  return reaper;
}

}  // namespace qel::meta::store::read_view
