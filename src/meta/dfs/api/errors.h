#pragma once
// The error builders of the DFS service: each gives a failure its fixed
// catalogue code, and with it the code's kind.

#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs {

namespace code = qel_error::code;
using qel_error::Error;

inline Error invalid(std::string m) {
  return Error::coded(code::META_CATALOG_INVALID_REQUEST, std::move(m));
}
inline Error conflict(std::string m) { return Error::coded(code::META_DFS_CONFLICT, std::move(m)); }
inline Error namespace_retry(std::string m) {
  return Error::coded(code::META_DFS_NAMESPACE_RETRY, std::move(m));
}
inline Error permission_denied(std::string m) {
  return Error::coded(code::IO_PERMISSION_DENIED, std::move(m));
}
inline Error operation_not_permitted(std::string m) {
  return Error::coded(code::IO_OPERATION_NOT_PERMITTED, std::move(m));
}
inline Error not_found(std::string m) { return Error::coded(code::IO_NOT_FOUND, std::move(m)); }
inline Error no_data(std::string m) { return Error::coded(code::IO_NO_DATA, std::move(m)); }
inline Error already_exists(std::string m) {
  return Error::coded(code::IO_ALREADY_EXISTS, std::move(m));
}
inline Error is_directory(std::string m) {
  return Error::coded(code::IO_IS_DIRECTORY, std::move(m));
}
inline Error not_directory(std::string m) {
  return Error::coded(code::IO_NOT_DIRECTORY, std::move(m));
}
inline Error directory_not_empty(std::string m) {
  return Error::coded(code::IO_DIRECTORY_NOT_EMPTY, std::move(m));
}
inline Error name_too_long(std::string m) {
  return Error::coded(code::IO_NAME_TOO_LONG, std::move(m));
}
inline Error no_space(std::string m) { return Error::coded(code::IO_CAPACITY, std::move(m)); }
inline Error inode_not_found() {
  return Error::coded(code::NODE_VFS_NOT_FOUND, "DFS inode was not found");
}

// "{} is required" naming `field` when `value` is empty.
[[nodiscard]] inline qel_error::Status require_id(std::string_view value, std::string_view field) {
  if (!value.empty()) return {};
  return std::unexpected(invalid(std::string(field) + " is required"));
}

// The ids every namespace request names, checked in this order.
template <typename Request>
[[nodiscard]] qel_error::Status require_namespace_request_ids(const Request& req) {
  QEL_CHECK(require_id(req.caller_id, "caller_id"));
  QEL_CHECK(require_id(req.operation_id.view(), "operation_id"));
  return require_id(req.namespace_id.view(), "namespace_id");
}

}  // namespace qel::meta::dfs

// Coroutine forms of QEL_TRY: evaluate a Result (the expression may await),
// return its error from the coroutine, else bind or drop the value.
#define QEL_DFS_CAT2(a, b) a##b
#define QEL_DFS_CAT(a, b) QEL_DFS_CAT2(a, b)
#define QEL_CO_TRY(decl, expr)                                                      \
  auto QEL_DFS_CAT(qel_co_r_, __LINE__) = (expr);                                   \
  if (!QEL_DFS_CAT(qel_co_r_, __LINE__))                                            \
    co_return std::unexpected(std::move(QEL_DFS_CAT(qel_co_r_, __LINE__)).error()); \
  decl = std::move(*QEL_DFS_CAT(qel_co_r_, __LINE__))
#define QEL_CO_CHECK(expr)                                                   \
  do {                                                                       \
    auto qel_co_s_ = (expr);                                                 \
    if (!qel_co_s_) co_return std::unexpected(std::move(qel_co_s_).error()); \
  } while (0)
