// Lazy file bindings: a file whose contents are filled on demand, on its
// owning node, from an origin named by its binding. The binding is stored on
// the inode as the JSON form of its LazyFileSpec under the reserved extended attribute
// "user.qel.lazy.v1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/codec.h"
#include "src/dfs/types.h"

namespace qel::dfs::lazy_source {

inline constexpr std::string_view kLazyXattrName = "user.qel.lazy.v1";
inline constexpr std::size_t kMaxKindLength = 128;
inline constexpr std::size_t kMaxPayloadLength = 16384;

struct LazyFillBinding {
  std::string kind;  // the origin handler, 1..=128 of [A-Za-z0-9._-]
  Bytes payload;     // handler-specific, at most 16 KiB

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("kind", s.kind);
    v("payload", s.payload);
  }
  friend bool operator==(const LazyFillBinding&, const LazyFillBinding&) = default;
};

struct LazyFileSpec {
  std::uint64_t length = 0;  // below 2^63
  LazyFillBinding binding;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("length", s.length);
    v("binding", s.binding);
  }
  friend bool operator==(const LazyFileSpec&, const LazyFileSpec&) = default;

  // "invalid or oversized lazy file binding" (NODE_VFS_INVALID) for any
  // broken rule.
  qel_error::Status validate() const;
  // The compact JSON form, the value of the lazy attribute.
  std::string serialize() const;
  // Reads the attribute value back: the JSON form, validated. Anything else
  // fails with the validation error.
  static qel_error::Result<LazyFileSpec> parse(std::string_view json);
};

struct BindLazySourceRequest {
  std::string caller_id;
  std::string caller_session_id;
  OperationId operation_id;
  InodeId inode_id;
  std::uint64_t expected_inode_revision = 0;
  LazyFileSpec source;

  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("caller_session_id", s.caller_session_id);
    v("operation_id", s.operation_id);
    v("inode_id", s.inode_id);
    v("expected_inode_revision", s.expected_inode_revision);
    v("source", s.source);
  }
  friend bool operator==(const BindLazySourceRequest&, const BindLazySourceRequest&) = default;
};

QEL_DFS_JSON_FORM(LazyFillBinding)
QEL_DFS_JSON_FORM(LazyFileSpec)
QEL_DFS_JSON_FORM(BindLazySourceRequest)

}  // namespace qel::dfs::lazy_source
