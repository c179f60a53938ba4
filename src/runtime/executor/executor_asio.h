#pragma once
// The Asio side of qel::runtime::Executor, for .cpp files only: headers pass
// the handle and stay free of Asio.

#include <asio/any_io_executor.hpp>
#include <type_traits>
#include <utility>

#include "src/runtime/executor/executor.h"

namespace qel::runtime {

struct Executor::Impl {
  asio::any_io_executor executor;
};

// The handle of `executor` (an empty handle for an empty executor).
Executor wrap(asio::any_io_executor executor);
// The executor a handle names; an empty one for an empty handle.
asio::any_io_executor unwrap(const Executor& executor);

template <>
struct ExecutorConversion<asio::any_io_executor> {
  static Executor to_handle(asio::any_io_executor e) { return wrap(std::move(e)); }
  static asio::any_io_executor from_handle(const Executor& e) { return unwrap(e); }
};

// Any other Asio executor (an io_context's, a pool's, a strand) converts to
// the handle through any_io_executor.
template <class E>
requires(!std::is_same_v<E, Executor> && !std::is_same_v<E, asio::any_io_executor> &&
         std::is_constructible_v<asio::any_io_executor, E>) struct ExecutorConversion<E> {
  static Executor to_handle(E e) { return wrap(asio::any_io_executor(std::move(e))); }
};

}  // namespace qel::runtime
