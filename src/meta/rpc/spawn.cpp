#include "src/meta/rpc/spawn.h"

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {
namespace {

// How much posted work one call may run on the calling thread after it
// yields; the rest goes to the runtime.
constexpr std::size_t kCallerWorkBound = 64;

// One call running on the calling thread. Ids are unique across threads, so
// an executor of an earlier call never matches a later one.
struct CallerScope {
  std::uint64_t id = 0;
  std::vector<std::move_only_function<void()>> posted;
};

thread_local CallerScope* t_scope = nullptr;
std::atomic<std::uint64_t> g_next_scope{1};

// The executor of one call: inside the call's scope on the calling thread
// it runs work at once (or, for work that must not run inside `execute`,
// right after the call yields); anywhere else it is the runtime's.
class CallerFirstExecutor {
 public:
  CallerFirstExecutor(asio::any_io_executor runtime, std::uint64_t scope, bool never) noexcept
      : runtime_(std::move(runtime)), scope_(scope), never_(never) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(runtime_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (never_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }

  CallerFirstExecutor require(asio::execution::blocking_t::never_t) const {
    return {runtime_, scope_, true};
  }
  CallerFirstExecutor require(asio::execution::blocking_t::possibly_t) const {
    return {runtime_, scope_, false};
  }
  CallerFirstExecutor require(asio::execution::outstanding_work_t::tracked_t) const {
    return {asio::prefer(runtime_, asio::execution::outstanding_work.tracked), scope_, never_};
  }
  CallerFirstExecutor require(asio::execution::outstanding_work_t::untracked_t) const {
    return {asio::prefer(runtime_, asio::execution::outstanding_work.untracked), scope_, never_};
  }
  CallerFirstExecutor require(asio::execution::relationship_t::fork_t) const {
    return {asio::prefer(runtime_, asio::execution::relationship.fork), scope_, never_};
  }
  CallerFirstExecutor require(asio::execution::relationship_t::continuation_t) const {
    return {asio::prefer(runtime_, asio::execution::relationship.continuation), scope_, never_};
  }

  template <class F>
  void execute(F&& f) const {
    if (CallerScope* s = t_scope; s != nullptr && s->id == scope_) {
      if (!never_) {
        std::forward<F>(f)();
        return;
      }
      if (s->posted.size() < kCallerWorkBound) {
        s->posted.emplace_back(std::forward<F>(f));
        return;
      }
    }
    if (never_) {
      asio::require(runtime_, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      runtime_.execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const CallerFirstExecutor& a, const CallerFirstExecutor& b) noexcept {
    return a.scope_ == b.scope_ && a.never_ == b.never_ && a.runtime_ == b.runtime_;
  }
  friend bool operator!=(const CallerFirstExecutor& a, const CallerFirstExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::any_io_executor runtime_;
  std::uint64_t scope_;
  bool never_;
};

}  // namespace

void spawn_caller_first(const qel::runtime::Executor& executor, asio::awaitable<void> body) {
  asio::any_io_executor runtime = qel::runtime::unwrap(executor);
  CallerScope scope;
  scope.id = g_next_scope.fetch_add(1, std::memory_order_relaxed);
  CallerScope* outer = std::exchange(t_scope, &scope);
  asio::co_spawn(asio::any_io_executor(CallerFirstExecutor(runtime, scope.id, false)),
                 std::move(body), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  // The vector grows while its work runs: index, and move each item out.
  for (std::size_t i = 0; i < scope.posted.size(); ++i) {
    auto work = std::move(scope.posted[i]);
    try {
      work();
    } catch (...) {
      asio::post(runtime, [e = std::current_exception()] { std::rethrow_exception(e); });
    }
  }
  t_scope = outer;
}

}  // namespace qel::meta::rpc
