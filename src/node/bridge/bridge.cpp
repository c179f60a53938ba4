#include "src/node/bridge/bridge.h"

#include <fmt/format.h>

namespace qel::node::bridge {

using qel_error::Error;
using qel_error::code::CLIENT_WORKER_FAILED;

Error JoinError::to_error() const { return Error::coded(CLIENT_WORKER_FAILED, what); }

qel_error::Status check_sync_entry(std::source_location where) {
  if (!qel::node::runtime::drives_current()) return {};
  return qel_error::fail(
      CLIENT_WORKER_FAILED,
      fmt::format("synchronous bridge entered at {}:{}:{} while an asynchronous runtime drives "
                  "this thread; use the blocking pool or block-in-place, or await the async method",
                  where.file_name(), where.line(), where.column()));
}

bool on_multi_thread_runtime() {
  auto now = qel::node::runtime::current();
  return now && now->kind() == qel::node::runtime::Kind::MultiThread;
}

namespace detail {

Error panicked(std::string_view what, std::exception_ptr e) {
  std::string text(what);
  text += " panicked";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text += ": ";
    text += ex.what();
  } catch (...) {
  }
  return Error::coded(CLIENT_WORKER_FAILED, std::move(text));
}

Error abandoned() {
  return Error::coded(CLIENT_WORKER_FAILED, "runtime shut down before the call completed");
}

}  // namespace detail

qel_error::Result<SyncRuntime> SyncRuntime::current_or_new(std::string_view label) {
  if (auto now = qel::node::runtime::current()) return SyncRuntime(*now, nullptr);
  qel::node::runtime::Options options;
  options.kind = qel::node::runtime::Kind::CurrentThread;
  auto rt = qel::node::runtime::Runtime::create(options);
  if (!rt) {
    return qel_error::fail(CLIENT_WORKER_FAILED, fmt::format("failed to build {} runtime: {}",
                                                             label, rt.error().message()));
  }
  auto owned = std::make_shared<qel::node::runtime::Runtime>(std::move(*rt));
  return SyncRuntime(owned->handle(), owned);
}

qel_error::Result<SyncRuntime> SyncRuntime::current_or_multi_thread() {
  if (auto now = qel::node::runtime::current()) return SyncRuntime(*now, nullptr);
  qel::node::runtime::Options options;
  options.workers = 1;
  auto rt = qel::node::runtime::Runtime::create(options);
  if (!rt) return std::unexpected(rt.error());
  auto owned = std::make_shared<qel::node::runtime::Runtime>(std::move(*rt));
  return SyncRuntime(owned->handle(), owned);
}

SyncRuntime SyncRuntime::from_handle(Handle handle) {
  return SyncRuntime(std::move(handle), nullptr);
}

}  // namespace qel::node::bridge
