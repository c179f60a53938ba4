/*
 * Tunes jemalloc through its `mallctl` controls, reads its statistics, and publishes them as a log
 * line and as gauges. Access goes through `ctl`, which `read` and `write` wrap with a type and an
 * error value. The statistics come from a cached snapshot, so `report` and `Metrics::sample` call
 * `refresh` before reading. `start_sampler` registers the gauges, samples once on the calling
 * thread and then runs a loop on a strand. The shared `Sampler::State` carries the cancellation to
 * that loop and reports its end back to `abort_and_wait`.
 */
#include "src/bin/qel-node/allocator.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "lib/logging/logging.h"
#include "src/runtime/executor/executor_asio.h"

#ifndef QEL_NO_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace qel_node::allocator {

namespace {

using qel_error::Error;
using qel_error::Result;
using qel_logging::Level;

// `err` is the error number that `mallctl` returns directly; the global `errno` is not consulted.
Error control_error(std::string_view name, int err) {
  return Error::coded(qel_error::code::RUNTIME_INTERNAL,
                      "jemalloc control \"" + std::string(name) + "\" failed: " +
                          std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

// Without jemalloc each control fails with ENOSYS, so the callers compile unchanged and see an
// ordinary error.
int ctl(const char* name, void* out, std::size_t* outlen, void* in, std::size_t inlen) {
#ifndef QEL_NO_JEMALLOC
  return mallctl(name, out, outlen, in, inlen);
#else
  (void)name, (void)out, (void)outlen, (void)in, (void)inlen;
  return ENOSYS;
#endif
}

// `T` must have the size jemalloc uses for the control, because it refuses a different length.
// Hence `ssize_t` for decay times, `unsigned` for the arena count and `std::size_t` for byte
// statistics.
template <typename T>
Result<T> read(const std::string& name) {
  T value{};
  std::size_t len = sizeof value;
  if (int err = ctl(name.c_str(), &value, &len, nullptr, 0); err != 0) {
    return std::unexpected(control_error(name, err));
  }
  return value;
}

// The size rule of `read` applies here too. The old value is not asked for.
template <typename T>
qel_error::Status write(const std::string& name, T value) {
  if (int err = ctl(name.c_str(), nullptr, nullptr, &value, sizeof value); err != 0) {
    return std::unexpected(control_error(name, err));
  }
  return {};
}

// Writing to `epoch` makes jemalloc renew its cached statistics; without it, later `stats.*` reads
// would repeat the numbers of the previous refresh.
qel_error::Status refresh() {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  if (int err = ctl("epoch", &epoch, &len, &epoch, sizeof epoch); err != 0) {
    return std::unexpected(control_error("epoch", err));
  }
  return {};
}

// The gauges are set from signed values, so a size above 2^63 - 1 becomes an error instead of
// wrapping to a negative number.
Result<std::int64_t> signed_stat(const char* name) {
  auto v = read<std::size_t>(name);
  if (!v) return std::unexpected(v.error());
  if (*v > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    return qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                           std::string(name) + " does not fit a signed 64-bit value");
  }
  return static_cast<std::int64_t>(*v);
}

}  // namespace

bool linked() {
#ifndef QEL_NO_JEMALLOC
  return true;
#else
  return false;
#endif
}

Result<std::pair<std::int64_t, std::int64_t>> decay() {
  auto dirty = read<ssize_t>("arenas.dirty_decay_ms");
  if (!dirty) return std::unexpected(dirty.error());
  auto muzzy = read<ssize_t>("arenas.muzzy_decay_ms");
  if (!muzzy) return std::unexpected(muzzy.error());
  return std::pair<std::int64_t, std::int64_t>{*dirty, *muzzy};
}

// The defaults reach only arenas created later, so arenas that already exist are set one by one. A
// failed control or a value that reads back differently ends the function at once, and the
// settings written up to then stay in place.
Result<std::uint32_t> configure_reclamation() {
  if (!linked()) return 0u;
  constexpr ssize_t kDirty = 1000;
  constexpr ssize_t kMuzzy = 0;
  QEL_CHECK(write<ssize_t>("arenas.dirty_decay_ms", kDirty));
  QEL_CHECK(write<ssize_t>("arenas.muzzy_decay_ms", kMuzzy));
  const std::uint32_t n = QEL_TRY(read<unsigned>("arenas.narenas"));
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string arena = "arena." + std::to_string(i) + ".";
    // An index below `narenas` can belong to an arena not yet initialized, which is skipped and
    // not counted. With 8 indexes of which only 0 and 3 are initialized, the result is 2.
    if (!QEL_TRY(read<bool>(arena + "initialized"))) continue;
    QEL_CHECK(write<ssize_t>(arena + "dirty_decay_ms", kDirty));
    QEL_CHECK(write<ssize_t>(arena + "muzzy_decay_ms", kMuzzy));
    const ssize_t dirty = QEL_TRY(read<ssize_t>(arena + "dirty_decay_ms"));
    const ssize_t muzzy = QEL_TRY(read<ssize_t>(arena + "muzzy_decay_ms"));
    if (dirty != kDirty || muzzy != kMuzzy) {
      return qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                             "Node jemalloc existing-arena decay configuration did not apply");
    }
    ++count;
  }
  QEL_CHECK(write<bool>("background_thread", true));
  const auto defaults = QEL_TRY(decay());
  const bool background = QEL_TRY(read<bool>("background_thread"));
  if (!background || defaults.first != kDirty || defaults.second != kMuzzy) {
    return qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                           "Node jemalloc reclamation configuration did not apply");
  }
  return count;
}

void report(std::string_view phase) {
  auto warn = [&](const Error& e) {
    QEL_LOG(Level::Warn, "Node allocator statistics unavailable", {"phase", phase},
            {"error", e.message()});
  };
  if (auto r = refresh(); !r) return warn(r.error());
  auto defaults = decay();
  if (!defaults) return warn(defaults.error());
  // The refresh and the decay reads above run, and can warn, even when Info is disabled; the reads
  // below serve only the Info line.
  if (!qel_logging::level_enabled(Level::Info)) return;
  auto retained = read<std::size_t>("stats.retained");
  auto resident = read<std::size_t>("stats.resident");
  auto active = read<std::size_t>("stats.active");
  auto allocated = read<std::size_t>("stats.allocated");
  auto background = read<bool>("background_thread");
  auto version = read<const char*>("version");
  // Only the first failed read in this list is warned about. Past the loop each of the six values
  // is known to be present and can be dereferenced.
  for (const Error* e :
       {retained ? nullptr : &retained.error(), resident ? nullptr : &resident.error(),
        active ? nullptr : &active.error(), allocated ? nullptr : &allocated.error(),
        background ? nullptr : &background.error(), version ? nullptr : &version.error()}) {
    if (e) return warn(*e);
  }
  QEL_LOG(Level::Info, "Node allocator", {"phase", phase}, {"allocator", "jemalloc"},
          {"version", *version}, {"background_thread", *background},
          {"dirty_decay_ms", defaults->first}, {"muzzy_decay_ms", defaults->second},
          {"allocated_bytes", *allocated}, {"active_bytes", *active}, {"resident_bytes", *resident},
          {"retained_bytes", *retained});
}

std::expected<Metrics, qel_metrics::MetricsError> Metrics::register_in(
    qel_metrics::Registry& registry) {
  using qel_metrics::Counter;
  using qel_metrics::Gauge;
  // The initializers are positional, so their order must match the fields of `Metrics`. Two
  // swapped gauges would still compile and would export each other's values.
  Metrics m{
      Counter::create("qel_node_allocator_sample_errors_total",
                      "Failed jemalloc observations; never used for business admission"),
      Gauge::create("qel_node_allocator_allocated_bytes",
                    "jemalloc live application allocations; distinct from write-buffer live "
                    "capacity"),
      Gauge::create("qel_node_allocator_active_bytes", "jemalloc active pages"),
      Gauge::create("qel_node_allocator_resident_bytes",
                    "jemalloc resident estimate; distinct from Linux process RSS"),
      Gauge::create("qel_node_allocator_retained_bytes",
                    "jemalloc retained virtual mappings; not physical RSS"),
      Gauge::create("qel_node_allocator_background_thread_enabled",
                    "Actual jemalloc background-thread control"),
      Gauge::create("qel_node_allocator_dirty_decay_ms",
                    "jemalloc decay default for future arenas in milliseconds"),
      Gauge::create("qel_node_allocator_muzzy_decay_ms",
                    "jemalloc muzzy decay default for future arenas in milliseconds"),
      Gauge::create("qel_node_allocator_sample_valid",
                    "One when the latest complete allocator observation succeeded"),
  };
  // A refused registration returns at once, and this function does not take back the collectors
  // registered before it.
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.sample_errors));
  for (const Gauge* g : {&m.allocated, &m.active, &m.resident, &m.retained, &m.background_thread,
                         &m.dirty_decay_ms, &m.muzzy_decay_ms, &m.sample_valid}) {
    QEL_METRICS_TRY(qel_metrics::register_collector(registry, *g));
  }
  return m;
}

// `take` reads everything before it sets the first gauge, so a failure halfway leaves the previous
// complete set in place. The result is meant as the next call's `quiet`: the sequence ok, fail,
// fail, ok, fail gives two warnings but three counted errors.
bool Metrics::sample(bool quiet) const {
  auto take = [&]() -> qel_error::Status {
    QEL_CHECK(refresh());
    const std::int64_t a = QEL_TRY(signed_stat("stats.allocated"));
    const std::int64_t ac = QEL_TRY(signed_stat("stats.active"));
    const std::int64_t r = QEL_TRY(signed_stat("stats.resident"));
    const std::int64_t re = QEL_TRY(signed_stat("stats.retained"));
    const bool bg = QEL_TRY(read<bool>("background_thread"));
    const auto d = QEL_TRY(decay());
    allocated.set(a);
    active.set(ac);
    resident.set(r);
    retained.set(re);
    background_thread.set(bg ? 1 : 0);
    dirty_decay_ms.set(d.first);
    muzzy_decay_ms.set(d.second);
    return {};
  };
  auto outcome = take();
  if (outcome) {
    sample_valid.set(1);
    return false;
  }
  sample_valid.set(0);
  sample_errors.inc();
  if (!quiet) {
    QEL_LOG(Level::Warn, "Node allocator observation failed", {"error", outcome.error().message()});
  }
  return true;
}

// Held by the `Sampler`, the completion handler and the posted handlers, so it lives until the
// last of them is gone. `cancel` is used only on `executor`, which is a strand, and `ended` is
// guarded by `mu`.
struct Sampler::State {
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

void Sampler::abort_and_wait() {
  if (!state_) return;
  auto state = state_;
  // A cancellation signal must not be used from two threads at once, so the emit is posted to the
  // strand. `start_sampler` posted the spawn to the same strand earlier, so the slot is connected
  // by the time this runs.
  asio::post(state->executor, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  std::unique_lock lock(state->mu);
  // Blocks until the completion handler has set `ended`. The runtime must still be running, and
  // the caller must not occupy a thread that the strand needs. The predicate also covers a loop
  // that ended before the wait began.
  state->cv.wait(lock, [&] { return state->ended; });
  state_.reset();
}

std::expected<Sampler, qel_metrics::MetricsError> start_sampler(
    const qel::node::runtime::Handle& runtime, qel_metrics::Registry& registry) {
  auto metrics = Metrics::register_in(registry);
  if (!metrics) return std::unexpected(metrics.error());
  // Fills the gauges before the first tick. The result becomes the loop's first `quiet`, so a
  // failure warned about here is not warned about again one second later.
  const bool failed = metrics->sample(false);
  auto state = std::make_shared<Sampler::State>();
  state->executor = asio::make_strand(qel::runtime::unwrap(runtime.executor()));
  // The lambda captures nothing on purpose: captures live in the lambda object and not in the
  // coroutine frame, while parameters taken by value are copied into the frame.
  auto loop = [](Metrics m, bool failing) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::chrono::seconds(1));
      // The loop has no break. A cancelled wait throws, and that ends the coroutine.
      co_await timer.async_wait(asio::use_awaitable);
      failing = m.sample(failing);
    }
  };
  // The exception is ignored because cancellation itself arrives as one. Setting `ended` under the
  // mutex keeps the waiter from missing the notification between its test and its sleep.
  auto done = [state](std::exception_ptr) {
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->cv.notify_all();
  };
  // The cancellation slot is connected on the executor: spawn from there.
  asio::post(state->executor, [state, loop, done, m = *metrics, failed]() mutable {
    asio::co_spawn(state->executor, loop(std::move(m), failed),
                   asio::bind_cancellation_slot(state->cancel.slot(), std::move(done)));
  });
  return Sampler(std::move(state));
}

}  // namespace qel_node::allocator
