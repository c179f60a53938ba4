#pragma once
// The value types of the metadata server's DFS service: the requests and
// results of the namespace operations, the bounds they check and the
// read-grant key. Shared by the service's façade and its components.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/lazy_source.h"
#include "src/dfs/namespace.h"
#include "src/dfs/policy.h"
#include "src/dfs/request.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs {

using qel::dfs::Bytes;
using qel::dfs::CallerContext;
using qel::dfs::InodeRecord;
using qel::dfs::RenameOutcome;
using qel::dfs::WriteLease;
using store::txn::Digest;
using store::txn::OperationResult;
using store::txn::StoreOperation;

template <class T>
using Task = asio::awaitable<qel_error::Result<T>>;

// The request record of a file creation, hashed for replay.
struct CreateFileRequest {
  std::string caller_id;
  std::string owner_session_id;
  qel::dfs::OperationId operation_id;
  qel::dfs::NamespaceId namespace_id;
  qel::dfs::InodeId parent_inode_id;
  Bytes name;
  qel::dfs::InodeAttributes attributes;
  std::uint64_t lease_seconds = 0;
  template <class Self, class V>
  static void fields(Self& s, V&& v) {
    v("caller_id", s.caller_id);
    v("owner_session_id", s.owner_session_id);
    v("operation_id", s.operation_id);
    v("namespace_id", s.namespace_id);
    v("parent_inode_id", s.parent_inode_id);
    v("name", s.name);
    v("attributes", s.attributes);
    v("lease_seconds", s.lease_seconds);
  }
  friend bool operator==(const CreateFileRequest&, const CreateFileRequest&) = default;
};
QEL_DFS_JSON_FORM(CreateFileRequest)

// A requested attribute change; absent fields stay as they are.
struct InodeAttributeUpdate {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> atime_unix_ms;
  std::optional<std::uint64_t> mtime_unix_ms;
  std::optional<std::uint64_t> ctime_unix_ms;
  bool timestamps_now = false;
};

enum class SetXattrMode : std::uint8_t { Set, CreateOnly, ReplaceOnly };

struct CreateResult {
  InodeRecord inode;
  WriteLease lease;
};

// A file version with its layout, shared with the store rather than copied.
struct SharedFileVersion {
  qel::dfs::FileVersion version;
  std::shared_ptr<const qel::dfs::LayoutRoot> layout;
};

struct DirPage {
  std::vector<qel::dfs::DirEntryRecord> entries;
  bool eof = false;
};

// Bounds that keep every inode record small enough for one reply message:
// a value as large as Linux allows, and all names and values of one inode
// together well below the 4 MiB message limit.
inline constexpr std::size_t kMaxXattrValue = 65536;
inline constexpr std::size_t kMaxXattrTotal = 1048576;

inline constexpr std::string_view kRootInodeId = "1";
inline constexpr std::uint32_t kMaxReadDirPage = 1024;
inline constexpr int kCreateAttempts = 64;
inline constexpr int kMkdirAttempts = 64;
inline constexpr int kRemoveAttempts = 64;

// The in-memory key of the read-grant MAC; `available` only when all 32
// bytes came from the operating system's random source.
struct ReadGrantKey {
  bool available = false;
  std::array<std::uint8_t, 32> key{};
};

inline constexpr std::string_view kRandomSource = "/dev/urandom";

// The root directory of a namespace before its first mutation stores it.
InodeRecord implicit_root(std::string_view namespace_id);

}  // namespace qel::meta::dfs
