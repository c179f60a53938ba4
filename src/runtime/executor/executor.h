#pragma once
// An executor of the runtime (the io_context's, a strand, a pool's) as
// interfaces pass it, without its Asio type in their headers: copies name
// the same executor. A .cpp file that includes
// "src/runtime/executor/executor_asio.h" converts either way implicitly, so
// callers hand in `ctx.get_executor()` and implementations take the Asio
// executor back.

#include <memory>
#include <type_traits>
#include <utility>

namespace qel::runtime {

// The conversions to and from an Asio executor; executor_asio.h defines them.
template <class E>
struct ExecutorConversion;

class Executor {
 public:
  struct Impl;

  // No executor (tells false).
  Executor() = default;
  explicit Executor(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // From an Asio executor.
  template <class E, class C = ExecutorConversion<std::remove_cvref_t<E>>,
            class = decltype(C::to_handle(std::declval<E>()))>
  requires(!std::is_same_v<std::remove_cvref_t<E>, Executor>) Executor(E&& e)
      : Executor(C::to_handle(std::forward<E>(e))) {}  // NOLINT: implicit on purpose

  // To an Asio executor.
  template <class E,
            class = decltype(ExecutorConversion<E>::from_handle(std::declval<const Executor&>()))>
  operator E() const {  // NOLINT: implicit on purpose
    return ExecutorConversion<E>::from_handle(*this);
  }

  explicit operator bool() const { return impl_ != nullptr; }
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qel::runtime
