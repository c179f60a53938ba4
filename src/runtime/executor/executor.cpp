#include "src/runtime/executor/executor.h"

#include "src/runtime/executor/executor_asio.h"

namespace qel::runtime {

Executor wrap(asio::any_io_executor executor) {
  // An empty executor stays empty, so that "no runtime" still reads false.
  if (!executor) return Executor();
  return Executor(std::make_shared<const Executor::Impl>(Executor::Impl{std::move(executor)}));
}

asio::any_io_executor unwrap(const Executor& executor) {
  if (const auto* impl = executor.impl()) return impl->executor;
  return {};
}

}  // namespace qel::runtime
