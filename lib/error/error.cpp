/*
 * Builds Error values from catalog codes, errno numbers, std::error_code or portable I/O
 * categories, and renders them as text. The factories first choose an ErrorCode, then pass through
 * Error::coded, which looks up the kind in one static catalog, so a code gets the same kind
 * whichever way the error arose. The lookup tables are constant and shared without locking. Causes
 * with no entry of their own fall back to IO_OTHER, and codes outside the catalog to kind Unknown.
 */
#include "lib/error/error.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace qel_error {

namespace kind {

std::string_view name(ErrorKind k) {
  // The number of the kind is the index, so this order must match the values of ErrorKind. A kind
  // inserted in the middle shifts the later names unless its name is inserted at the same place.
  static constexpr std::array<std::string_view, kKindCount> kNames = {
      "Unknown",          "Cancelled",         "OutOfRange",
      "InvalidArgument",  "NotFound",          "AlreadyExists",
      "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",          "Unimplemented",     "Internal",
      "Unavailable",      "DataLoss",          "Unauthenticated",
      "DeadlineExceeded"};
  auto i = static_cast<std::size_t>(k);
  // A value cast from an outside number can lie past the table; it reads as "Unknown" instead of
  // indexing out of bounds.
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// Checks the range before the cast, so a number from outside cannot become an ErrorKind without a
// name. On false, *out is left as it was, and the caller must not rely on it.
bool from_number(std::int64_t n, ErrorKind* out) {
  if (n < 0 || n >= kKindCount) return false;
  *out = static_cast<ErrorKind>(n);
  return true;
}

}  // namespace kind

namespace code {

namespace {
using kind::ErrorKind;
// One row ties the printable name, the code and the kind together. The kind chosen here decides
// what to_errno returns for codes that it does not check by themselves, so changing a kind can
// change the errno a caller sees: NODE_STORAGE_NOT_FOUND gives ENOENT only because its kind is
// NotFound.
constexpr CatalogEntry kCatalog[] = {
    {"CLIENT_ARGUMENT_INVALID", CLIENT_ARGUMENT_INVALID, ErrorKind::InvalidArgument},
    {"CLIENT_CONNECTION_UNAVAILABLE", CLIENT_CONNECTION_UNAVAILABLE, ErrorKind::Unavailable},
    {"CLIENT_DEADLINE_EXCEEDED", CLIENT_DEADLINE_EXCEEDED, ErrorKind::DeadlineExceeded},
    {"CLIENT_PROTOCOL_INVALID_ERROR_DETAIL", CLIENT_PROTOCOL_INVALID_ERROR_DETAIL,
     ErrorKind::Internal},
    {"CLIENT_PROTOCOL_VIOLATION", CLIENT_PROTOCOL_VIOLATION, ErrorKind::Internal},
    {"CLIENT_REMOTE_STATUS", CLIENT_REMOTE_STATUS, ErrorKind::Unknown},
    {"CLIENT_PERMISSION_DENIED", CLIENT_PERMISSION_DENIED, ErrorKind::PermissionDenied},
    {"CLIENT_SHM_UNAVAILABLE", CLIENT_SHM_UNAVAILABLE, ErrorKind::Unavailable},
    {"CLIENT_WORKER_FAILED", CLIENT_WORKER_FAILED, ErrorKind::Internal},
    {"CLIENT_CLOSED", CLIENT_CLOSED, ErrorKind::FailedPrecondition},
    {"NODE_TRANSFER_UNSUPPORTED", NODE_TRANSFER_UNSUPPORTED, ErrorKind::Unimplemented},
    {"NODE_TRANSFER_CORRUPT_DATA", NODE_TRANSFER_CORRUPT_DATA, ErrorKind::DataLoss},
    {"NODE_TRANSFER_UNAVAILABLE", NODE_TRANSFER_UNAVAILABLE, ErrorKind::Unavailable},
    {"NODE_TRANSFER_INVALID", NODE_TRANSFER_INVALID, ErrorKind::InvalidArgument},
    {"NODE_TRANSFER_INTERNAL", NODE_TRANSFER_INTERNAL, ErrorKind::Internal},
    {"NODE_STORAGE_INVALID", NODE_STORAGE_INVALID, ErrorKind::InvalidArgument},
    {"NODE_STORAGE_NOT_FOUND", NODE_STORAGE_NOT_FOUND, ErrorKind::NotFound},
    {"NODE_STORAGE_UNSAFE_TYPE", NODE_STORAGE_UNSAFE_TYPE, ErrorKind::FailedPrecondition},
    {"NODE_STORAGE_IO", NODE_STORAGE_IO, ErrorKind::Internal},
    {"NODE_STORAGE_TASK_FAILED", NODE_STORAGE_TASK_FAILED, ErrorKind::Internal},
    {"NODE_VFS_NOT_FOUND", NODE_VFS_NOT_FOUND, ErrorKind::NotFound},
    {"NODE_VFS_INVALID", NODE_VFS_INVALID, ErrorKind::InvalidArgument},
    {"NODE_VFS_UNIMPLEMENTED", NODE_VFS_UNIMPLEMENTED, ErrorKind::Unimplemented},
    {"NODE_VFS_UNAVAILABLE", NODE_VFS_UNAVAILABLE, ErrorKind::Unavailable},
    {"NODE_VFS_RANGE", NODE_VFS_RANGE, ErrorKind::OutOfRange},
    {"NODE_MOUNT_CONFLICT", NODE_MOUNT_CONFLICT, ErrorKind::AlreadyExists},
    {"NODE_OWNER_INVALID_GRANT", NODE_OWNER_INVALID_GRANT, ErrorKind::FailedPrecondition},
    {"NODE_OWNER_GRANT_UNAVAILABLE", NODE_OWNER_GRANT_UNAVAILABLE, ErrorKind::Unavailable},
    {"NODE_OWNER_RIGHT_DENIED", NODE_OWNER_RIGHT_DENIED, ErrorKind::PermissionDenied},
    {"NODE_OWNER_STALE_ACCESS", NODE_OWNER_STALE_ACCESS, ErrorKind::FailedPrecondition},
    {"NODE_OWNER_STALE_HANDLE", NODE_OWNER_STALE_HANDLE, ErrorKind::FailedPrecondition},
    {"NODE_DFS_STALE_HANDLE", NODE_DFS_STALE_HANDLE, ErrorKind::FailedPrecondition},
    {"NODE_RDMA_SESSION_UNKNOWN", NODE_RDMA_SESSION_UNKNOWN, ErrorKind::FailedPrecondition},
    {"NODE_RDMA_SESSION_POISONED", NODE_RDMA_SESSION_POISONED, ErrorKind::FailedPrecondition},
    {"NODE_RDMA_NOT_READY", NODE_RDMA_NOT_READY, ErrorKind::FailedPrecondition},
    {"NODE_RDMA_CAPACITY", NODE_RDMA_CAPACITY, ErrorKind::ResourceExhausted},
    {"NODE_RDMA_HANDSHAKE_VERSION", NODE_RDMA_HANDSHAKE_VERSION, ErrorKind::FailedPrecondition},
    {"NODE_RDMA_CLOSED", NODE_RDMA_CLOSED, ErrorKind::FailedPrecondition},
    {"NODE_SHM_INVALID", NODE_SHM_INVALID, ErrorKind::InvalidArgument},
    {"NODE_SHM_UNSUPPORTED", NODE_SHM_UNSUPPORTED, ErrorKind::FailedPrecondition},
    {"NODE_SHM_UNAVAILABLE", NODE_SHM_UNAVAILABLE, ErrorKind::Unavailable},
    {"NODE_SHM_INTERNAL", NODE_SHM_INTERNAL, ErrorKind::Internal},
    {"NODE_SHM_ACCESS_DENIED", NODE_SHM_ACCESS_DENIED, ErrorKind::PermissionDenied},
    {"META_CATALOG_INVALID_REQUEST", META_CATALOG_INVALID_REQUEST, ErrorKind::InvalidArgument},
    {"META_REQUEST_EXPIRED", META_REQUEST_EXPIRED, ErrorKind::FailedPrecondition},
    {"META_REQUEST_TIME_INVALID", META_REQUEST_TIME_INVALID, ErrorKind::InvalidArgument},
    {"META_DFS_CONFLICT", META_DFS_CONFLICT, ErrorKind::FailedPrecondition},
    {"META_DFS_GC_CHANGED", META_DFS_GC_CHANGED, ErrorKind::Aborted},
    {"META_DFS_NAMESPACE_RETRY", META_DFS_NAMESPACE_RETRY, ErrorKind::Aborted},
    {"META_DFS_GC_BUSY", META_DFS_GC_BUSY, ErrorKind::Unavailable},
    {"META_DFS_REFERENCE_ADMISSION_EXPIRED", META_DFS_REFERENCE_ADMISSION_EXPIRED,
     ErrorKind::FailedPrecondition},
    {"META_DFS_LEASE_RETRY", META_DFS_LEASE_RETRY, ErrorKind::Unavailable},
    {"META_DFS_REPAIR_SUPERSEDED", META_DFS_REPAIR_SUPERSEDED, ErrorKind::FailedPrecondition},
    {"META_OWNER_ROOT_EXISTS", META_OWNER_ROOT_EXISTS, ErrorKind::AlreadyExists},
    {"META_OWNER_ROOT_BUSY", META_OWNER_ROOT_BUSY, ErrorKind::FailedPrecondition},
    {"META_OWNER_HOME_UNAVAILABLE", META_OWNER_HOME_UNAVAILABLE, ErrorKind::Unavailable},
    {"META_STORE_UNIMPLEMENTED", META_STORE_UNIMPLEMENTED, ErrorKind::Unimplemented},
    {"META_LOG_FENCED", META_LOG_FENCED, ErrorKind::FailedPrecondition},
    {"META_STORE_BUSY", META_STORE_BUSY, ErrorKind::ResourceExhausted},
    {"META_NODE_PROTOCOL_VERSION", META_NODE_PROTOCOL_VERSION, ErrorKind::FailedPrecondition},
    {"CONFIG_INVALID", CONFIG_INVALID, ErrorKind::InvalidArgument},
    {"RUNTIME_INTERNAL", RUNTIME_INTERNAL, ErrorKind::Internal},
    {"DIAGNOSTICS_NOT_CONFIGURED", DIAGNOSTICS_NOT_CONFIGURED, ErrorKind::FailedPrecondition},
    {"METRICS_FAILED", METRICS_FAILED, ErrorKind::Internal},
    {"STORAGE_FORMAT_INCOMPATIBLE", STORAGE_FORMAT_INCOMPATIBLE, ErrorKind::FailedPrecondition},
    {"IO_NOT_FOUND", IO_NOT_FOUND, ErrorKind::NotFound},
    {"IO_PERMISSION_DENIED", IO_PERMISSION_DENIED, ErrorKind::PermissionDenied},
    {"IO_ALREADY_EXISTS", IO_ALREADY_EXISTS, ErrorKind::AlreadyExists},
    {"IO_INVALID", IO_INVALID, ErrorKind::InvalidArgument},
    {"IO_TIMEOUT", IO_TIMEOUT, ErrorKind::DeadlineExceeded},
    {"IO_UNAVAILABLE", IO_UNAVAILABLE, ErrorKind::Unavailable},
    {"IO_CAPACITY", IO_CAPACITY, ErrorKind::ResourceExhausted},
    {"IO_OTHER", IO_OTHER, ErrorKind::Internal},
    {"IO_NOT_DIRECTORY", IO_NOT_DIRECTORY, ErrorKind::FailedPrecondition},
    {"IO_IS_DIRECTORY", IO_IS_DIRECTORY, ErrorKind::FailedPrecondition},
    {"IO_OUT_OF_MEMORY", IO_OUT_OF_MEMORY, ErrorKind::ResourceExhausted},
    {"IO_DIRECTORY_NOT_EMPTY", IO_DIRECTORY_NOT_EMPTY, ErrorKind::FailedPrecondition},
    {"IO_CROSS_DEVICE", IO_CROSS_DEVICE, ErrorKind::FailedPrecondition},
    {"IO_BAD_FILE_DESCRIPTOR", IO_BAD_FILE_DESCRIPTOR, ErrorKind::FailedPrecondition},
    {"IO_NAME_TOO_LONG", IO_NAME_TOO_LONG, ErrorKind::OutOfRange},
    {"IO_NO_DATA", IO_NO_DATA, ErrorKind::NotFound},
    {"IO_NOT_SUPPORTED", IO_NOT_SUPPORTED, ErrorKind::FailedPrecondition},
    {"IO_OPERATION_NOT_PERMITTED", IO_OPERATION_NOT_PERMITTED, ErrorKind::PermissionDenied},
    {"IO_TOO_MANY_SYMLINKS", IO_TOO_MANY_SYMLINKS, ErrorKind::FailedPrecondition},
    {"IO_FILE_TOO_LARGE", IO_FILE_TOO_LARGE, ErrorKind::OutOfRange},
    {"IO_INTERRUPTED", IO_INTERRUPTED, ErrorKind::Cancelled},
    {"IO_WOULD_BLOCK", IO_WOULD_BLOCK, ErrorKind::Unavailable},
    {"IO_DEADLOCK", IO_DEADLOCK, ErrorKind::FailedPrecondition},
    {"IO_NO_LOCKS", IO_NO_LOCKS, ErrorKind::ResourceExhausted},
};
// Adding or removing a row stops the build until this count is changed too. It checks the number
// of rows only; a repeated code would still compile, and lookup would return the first of the two.
static_assert(std::size(kCatalog) == 89);
}  // namespace

// The span views static storage, so it stays valid for the whole run and callers need not copy it.
std::span<const CatalogEntry> catalog() { return kCatalog; }

// Scans the table in order, so rows need no sorting. The pointer refers to the static table and
// must not be freed; it is null for a code that has no row.
const CatalogEntry* lookup(ErrorCode c) {
  for (const auto& e : kCatalog) {
    if (e.code == c) return &e;
  }
  return nullptr;
}

// A code without a row, for example one received from a peer with a different catalog, becomes
// Unknown rather than failing; to_errno then turns that kind into EIO.
kind::ErrorKind kind_of(ErrorCode c) {
  const CatalogEntry* e = lookup(c);
  return e ? e->kind : kind::ErrorKind::Unknown;
}

// Pads to eight hexadecimal digits, so a value of 26 prints as 0x0000001a and codes line up in
// logs.
std::string display(ErrorCode c) { return fmt::format("0x{:08x}", c.value); }

}  // namespace code

// The kind is derived from the code and not taken from the caller, which keeps the pair in
// agreement with the catalog. The other factories in this file end here for that reason.
Error Error::coded(ErrorCode code, std::string message) {
  return Error(code, code::kind_of(code), std::move(message));
}

namespace {

// The case labels are Linux errno numbers, so the mapping holds for that platform's numbering.
// Several numbers may share a code: 32, 103, 104, 107 and 111 all become IO_UNAVAILABLE, and 28
// and 122 both become IO_CAPACITY. The mapping back in to_errno therefore cannot always restore
// the number: 122 returns as ENOSPC, while 20 returns as ENOTDIR.
ErrorCode code_for_errno(int err) {
  using namespace code;
  switch (err) {
    case 1:
      return IO_OPERATION_NOT_PERMITTED;
    case 2:
      return IO_NOT_FOUND;
    case 4:
      return IO_INTERRUPTED;
    case 9:
      return IO_BAD_FILE_DESCRIPTOR;
    case 11:
      return IO_WOULD_BLOCK;
    case 12:
      return IO_OUT_OF_MEMORY;
    case 13:
      return IO_PERMISSION_DENIED;
    case 17:
      return IO_ALREADY_EXISTS;
    case 18:
      return IO_CROSS_DEVICE;
    case 20:
      return IO_NOT_DIRECTORY;
    case 21:
      return IO_IS_DIRECTORY;
    case 22:
      return IO_INVALID;
    case 27:
      return IO_FILE_TOO_LARGE;
    case 28:
      return IO_CAPACITY;
    case 32:
      return IO_UNAVAILABLE;
    case 35:
      return IO_DEADLOCK;
    case 36:
      return IO_NAME_TOO_LONG;
    case 37:
      return IO_NO_LOCKS;
    case 39:
      return IO_DIRECTORY_NOT_EMPTY;
    case 40:
      return IO_TOO_MANY_SYMLINKS;
    case 61:
      return IO_NO_DATA;
    case 95:
      return IO_NOT_SUPPORTED;
    case 103:
      return IO_UNAVAILABLE;
    case 104:
      return IO_UNAVAILABLE;
    case 107:
      return IO_UNAVAILABLE;
    case 110:
      return IO_TIMEOUT;
    case 111:
      return IO_UNAVAILABLE;
    case 122:
      return IO_CAPACITY;
    default:
      // Unlisted numbers, including 0 and negative ones, get the general code. The number itself
      // survives in the message that from_errno builds.
      return IO_OTHER;
  }
}

// The text points to a string literal, so it needs no owner and outlives the struct.
struct CategoryInfo {
  ErrorCode code;
  const char* text;
};

// Pairs a category with its code and with the default text used when the caller gives none.
// Categories that share a code, such as ConnectionRefused and BrokenPipe, can then be told apart
// only by that text.
CategoryInfo category_info(IoCategory c) {
  using namespace code;
  switch (c) {
    case IoCategory::NotFound:
      return {IO_NOT_FOUND, "entity not found"};
    case IoCategory::PermissionDenied:
      return {IO_PERMISSION_DENIED, "permission denied"};
    case IoCategory::ConnectionRefused:
      return {IO_UNAVAILABLE, "connection refused"};
    case IoCategory::ConnectionReset:
      return {IO_UNAVAILABLE, "connection reset"};
    case IoCategory::ConnectionAborted:
      return {IO_UNAVAILABLE, "connection aborted"};
    case IoCategory::NotConnected:
      return {IO_UNAVAILABLE, "not connected"};
    case IoCategory::BrokenPipe:
      return {IO_UNAVAILABLE, "broken pipe"};
    case IoCategory::AlreadyExists:
      return {IO_ALREADY_EXISTS, "entity already exists"};
    case IoCategory::WouldBlock:
      return {IO_WOULD_BLOCK, "operation would block"};
    case IoCategory::NotADirectory:
      return {IO_NOT_DIRECTORY, "not a directory"};
    case IoCategory::IsADirectory:
      return {IO_IS_DIRECTORY, "is a directory"};
    case IoCategory::DirectoryNotEmpty:
      return {IO_DIRECTORY_NOT_EMPTY, "directory not empty"};
    case IoCategory::InvalidInput:
      return {IO_INVALID, "invalid input parameter"};
    case IoCategory::InvalidData:
      return {IO_INVALID, "invalid data"};
    case IoCategory::TimedOut:
      return {IO_TIMEOUT, "timed out"};
    case IoCategory::StorageFull:
      return {IO_CAPACITY, "no storage space"};
    case IoCategory::QuotaExceeded:
      return {IO_CAPACITY, "filesystem quota exceeded"};
    case IoCategory::CrossesDevices:
      return {IO_CROSS_DEVICE, "cross-device link or rename"};
    case IoCategory::Interrupted:
      return {IO_INTERRUPTED, "operation interrupted"};
    case IoCategory::OutOfMemory:
      return {IO_OUT_OF_MEMORY, "out of memory"};
    // This category and the two after it have no code of their own. They share IO_OTHER, whose
    // kind is Internal, so to_errno gives EIO for them.
    case IoCategory::UnexpectedEof:
      return {IO_OTHER, "unexpected end of file"};
    case IoCategory::WriteZero:
      return {IO_OTHER, "write zero"};
    case IoCategory::Unsupported:
      return {IO_OTHER, "unsupported"};
    case IoCategory::Other:
      return {IO_OTHER, "other error"};
  }
  // Covers a category value outside the enumeration, which can arise from a cast; listed
  // categories have returned already.
  return {IO_OTHER, "other error"};
}

}  // namespace

Error Error::from_errno(int err) {
  char buf[256];
  // The GNU function may return a pointer to a constant string and leave buf untouched, so the
  // returned pointer must be used and not buf. Since buf is local to the call, threads do not
  // share the text.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  // Keeping the number in the message preserves what the code may merge. For 2 the result is "No
  // such file or directory (os error 2)" in the default locale, with code IO_NOT_FOUND.
  return coded(code_for_errno(err), fmt::format("{} (os error {})", text, err));
}

Error Error::from_io(const std::error_code& ec) {
  // On Linux both categories carry errno numbers, so their values can go through the errno table.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  // In another category the same number can mean something else: a 2 there need not be a missing
  // file. The value is therefore not mapped, and only the category's own message is kept.
  return coded(code::IO_OTHER, ec.message());
}

Error Error::from_io_category(IoCategory category, std::string text) {
  CategoryInfo info = category_info(category);
  // An empty text selects the default, so a caller cannot create an error with an empty message
  // this way. Its own text replaces the default completely and does not change the code.
  return coded(info.code, text.empty() ? std::string(info.text) : std::move(text));
}

// Gives one line for people, in the form "0x0000001a NotFound: message" for a code value of 26
// with that kind. The message goes in unescaped, so a line break inside it stays a line break;
// debug is the form that escapes it.
std::string Error::display() const {
  return fmt::format("{} {}: {}", code::display(code_), kind::name(kind_), message_);
}

// Quotes the message so that its start, end and control characters can be seen. A message of a,
// double quote, b comes out as "a\"b", and an empty one as a pair of quotes.
std::string Error::debug() const {
  std::string quoted;
  // Room for the text and its two quotes; each escape adds more characters, and the string then
  // grows by itself.
  quoted.reserve(message_.size() + 2);
  quoted.push_back('"');
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
  // the test for values below 0x20 and be escaped. As it stands, the bytes of UTF-8 text are
  // copied unchanged.
  for (unsigned char ch : message_) {
    switch (ch) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          quoted += fmt::format("\\u{{{:x}}}", ch);
        } else {
          quoted.push_back(static_cast<char>(ch));
        }
    }
  }
  quoted.push_back('"');
  // The code is printed here as a plain number, not in the padded hexadecimal form of display, so
  // the same error shows 26 here and 0x0000001a there.
  return fmt::format("Error {{ code: ErrorCode({}), kind: {}, message: {} }}", code_.value,
                     kind::name(kind_), quoted);
}

}  // namespace qel_error
