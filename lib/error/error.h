#pragma once
// The one error value of both programs: a catalogued 32-bit code, a kind and
// an English message. Nothing throws across a module boundary; fallible
// operations return Result<T>.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qel_error {

namespace kind {

// Wire numbers (field 2 of qel.error.v1.ErrorDetail); not the gRPC numbers.
enum class ErrorKind : std::uint8_t {
  Unknown = 0,
  Cancelled = 1,
  OutOfRange = 2,
  InvalidArgument = 3,
  NotFound = 4,
  AlreadyExists = 5,
  PermissionDenied = 6,
  ResourceExhausted = 7,
  FailedPrecondition = 8,
  Aborted = 9,
  Unimplemented = 10,
  Internal = 11,
  Unavailable = 12,
  DataLoss = 13,
  Unauthenticated = 14,
  DeadlineExceeded = 15,
};

inline constexpr int kKindCount = 16;

// Enumerator name ("InvalidArgument").
std::string_view name(ErrorKind k);
// Kind of a wire number 0..15, or false for any other number.
[[nodiscard]] bool from_number(std::int64_t n, ErrorKind* out);

}  // namespace kind

namespace code {

// Bits 31..24 domain, 23..16 group, 15..0 sequence. 0 is no code.
struct ErrorCode {
  std::uint32_t value = 0;
  constexpr bool operator==(const ErrorCode&) const = default;
};

inline constexpr ErrorCode CLIENT_ARGUMENT_INVALID{0x01010001};
inline constexpr ErrorCode CLIENT_CONNECTION_UNAVAILABLE{0x01020001};
inline constexpr ErrorCode CLIENT_DEADLINE_EXCEEDED{0x01020002};
inline constexpr ErrorCode CLIENT_PROTOCOL_INVALID_ERROR_DETAIL{0x01030001};
inline constexpr ErrorCode CLIENT_PROTOCOL_VIOLATION{0x01030002};
inline constexpr ErrorCode CLIENT_REMOTE_STATUS{0x01030003};
inline constexpr ErrorCode CLIENT_PERMISSION_DENIED{0x01040001};
inline constexpr ErrorCode CLIENT_SHM_UNAVAILABLE{0x01050001};
inline constexpr ErrorCode CLIENT_WORKER_FAILED{0x01050002};
inline constexpr ErrorCode CLIENT_CLOSED{0x01050003};
inline constexpr ErrorCode NODE_TRANSFER_UNSUPPORTED{0x02040001};
inline constexpr ErrorCode NODE_TRANSFER_CORRUPT_DATA{0x02040002};
inline constexpr ErrorCode NODE_TRANSFER_UNAVAILABLE{0x02040003};
inline constexpr ErrorCode NODE_TRANSFER_INVALID{0x02040004};
inline constexpr ErrorCode NODE_TRANSFER_INTERNAL{0x02040005};
inline constexpr ErrorCode NODE_STORAGE_INVALID{0x02070001};
inline constexpr ErrorCode NODE_STORAGE_NOT_FOUND{0x02070002};
inline constexpr ErrorCode NODE_STORAGE_UNSAFE_TYPE{0x02070003};
inline constexpr ErrorCode NODE_STORAGE_IO{0x02070004};
inline constexpr ErrorCode NODE_STORAGE_TASK_FAILED{0x02070005};
inline constexpr ErrorCode NODE_VFS_NOT_FOUND{0x02080001};
inline constexpr ErrorCode NODE_VFS_INVALID{0x02080002};
inline constexpr ErrorCode NODE_VFS_UNIMPLEMENTED{0x02080003};
inline constexpr ErrorCode NODE_VFS_UNAVAILABLE{0x02080004};
inline constexpr ErrorCode NODE_VFS_RANGE{0x02080006};
inline constexpr ErrorCode NODE_MOUNT_CONFLICT{0x02080005};
inline constexpr ErrorCode NODE_OWNER_INVALID_GRANT{0x020b0001};
inline constexpr ErrorCode NODE_OWNER_GRANT_UNAVAILABLE{0x020b0002};
inline constexpr ErrorCode NODE_OWNER_RIGHT_DENIED{0x020b0003};
inline constexpr ErrorCode NODE_OWNER_STALE_ACCESS{0x020b0004};
inline constexpr ErrorCode NODE_OWNER_STALE_HANDLE{0x020b0005};
inline constexpr ErrorCode NODE_DFS_STALE_HANDLE{0x020c0001};
inline constexpr ErrorCode NODE_RDMA_SESSION_UNKNOWN{0x02090001};
inline constexpr ErrorCode NODE_RDMA_SESSION_POISONED{0x02090002};
inline constexpr ErrorCode NODE_RDMA_NOT_READY{0x02090003};
inline constexpr ErrorCode NODE_RDMA_CAPACITY{0x02090004};
inline constexpr ErrorCode NODE_RDMA_HANDSHAKE_VERSION{0x02090005};
inline constexpr ErrorCode NODE_RDMA_CLOSED{0x02090006};
inline constexpr ErrorCode NODE_SHM_INVALID{0x020a0001};
inline constexpr ErrorCode NODE_SHM_UNSUPPORTED{0x020a0002};
inline constexpr ErrorCode NODE_SHM_UNAVAILABLE{0x020a0003};
inline constexpr ErrorCode NODE_SHM_INTERNAL{0x020a0004};
inline constexpr ErrorCode NODE_SHM_ACCESS_DENIED{0x020a0005};
inline constexpr ErrorCode META_CATALOG_INVALID_REQUEST{0x03010001};
inline constexpr ErrorCode META_REQUEST_EXPIRED{0x03010002};
inline constexpr ErrorCode META_REQUEST_TIME_INVALID{0x03010003};
inline constexpr ErrorCode META_DFS_CONFLICT{0x03030001};
inline constexpr ErrorCode META_DFS_GC_CHANGED{0x03030005};
inline constexpr ErrorCode META_DFS_NAMESPACE_RETRY{0x03030004};
inline constexpr ErrorCode META_DFS_GC_BUSY{0x03030006};
inline constexpr ErrorCode META_DFS_REFERENCE_ADMISSION_EXPIRED{0x03030007};
inline constexpr ErrorCode META_DFS_LEASE_RETRY{0x03030002};
inline constexpr ErrorCode META_DFS_REPAIR_SUPERSEDED{0x03030003};
inline constexpr ErrorCode META_OWNER_ROOT_EXISTS{0x03040001};
inline constexpr ErrorCode META_OWNER_ROOT_BUSY{0x03040002};
inline constexpr ErrorCode META_OWNER_HOME_UNAVAILABLE{0x03040003};
inline constexpr ErrorCode META_STORE_UNIMPLEMENTED{0x03020001};
inline constexpr ErrorCode META_LOG_FENCED{0x03020002};
inline constexpr ErrorCode META_STORE_BUSY{0x03020003};
inline constexpr ErrorCode META_NODE_PROTOCOL_VERSION{0x03050001};
inline constexpr ErrorCode CONFIG_INVALID{0x04010001};
inline constexpr ErrorCode RUNTIME_INTERNAL{0x04020001};
inline constexpr ErrorCode DIAGNOSTICS_NOT_CONFIGURED{0x04020002};
inline constexpr ErrorCode METRICS_FAILED{0x04020003};
inline constexpr ErrorCode STORAGE_FORMAT_INCOMPATIBLE{0x04040001};
inline constexpr ErrorCode IO_NOT_FOUND{0x04030001};
inline constexpr ErrorCode IO_PERMISSION_DENIED{0x04030002};
inline constexpr ErrorCode IO_ALREADY_EXISTS{0x04030003};
inline constexpr ErrorCode IO_INVALID{0x04030004};
inline constexpr ErrorCode IO_TIMEOUT{0x04030005};
inline constexpr ErrorCode IO_UNAVAILABLE{0x04030006};
inline constexpr ErrorCode IO_CAPACITY{0x04030007};
inline constexpr ErrorCode IO_OTHER{0x04030008};
inline constexpr ErrorCode IO_NOT_DIRECTORY{0x04030009};
inline constexpr ErrorCode IO_IS_DIRECTORY{0x0403000a};
inline constexpr ErrorCode IO_OUT_OF_MEMORY{0x0403000c};
inline constexpr ErrorCode IO_DIRECTORY_NOT_EMPTY{0x0403000b};
inline constexpr ErrorCode IO_CROSS_DEVICE{0x0403000d};
inline constexpr ErrorCode IO_BAD_FILE_DESCRIPTOR{0x0403000e};
inline constexpr ErrorCode IO_NAME_TOO_LONG{0x0403000f};
inline constexpr ErrorCode IO_NO_DATA{0x04030010};
inline constexpr ErrorCode IO_NOT_SUPPORTED{0x04030011};
inline constexpr ErrorCode IO_OPERATION_NOT_PERMITTED{0x04030012};
inline constexpr ErrorCode IO_TOO_MANY_SYMLINKS{0x04030013};
inline constexpr ErrorCode IO_FILE_TOO_LARGE{0x04030014};
inline constexpr ErrorCode IO_INTERRUPTED{0x04030015};
inline constexpr ErrorCode IO_WOULD_BLOCK{0x04030016};
inline constexpr ErrorCode IO_DEADLOCK{0x04030017};
inline constexpr ErrorCode IO_NO_LOCKS{0x04030018};

struct CatalogEntry {
  std::string_view name;
  ErrorCode code;
  kind::ErrorKind kind;
};

// The 89 entries in catalogue order.
std::span<const CatalogEntry> catalog();
// Entry for an identity, or nullptr when it is not catalogued.
const CatalogEntry* lookup(ErrorCode c);
// Catalogue kind of a code; Unknown for an uncatalogued identity.
kind::ErrorKind kind_of(ErrorCode c);
// "0x" and eight lower-case hexadecimal digits.
std::string display(ErrorCode c);

}  // namespace code

using code::ErrorCode;
using kind::ErrorKind;

// Category of an I/O error that carries no operating-system error number.
enum class IoCategory {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  TimedOut,
  StorageFull,
  QuotaExceeded,
  CrossesDevices,
  Interrupted,
  OutOfMemory,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  Other,
};

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, ErrorKind kind, std::string message)
      : code_(code), kind_(kind), message_(std::move(message)) {}

  // An error with the catalogue kind of `code` (Unknown when uncatalogued).
  static Error coded(ErrorCode code, std::string message);

  // An operating-system error number (errno), with the system's text and
  // " (os error N)".
  static Error from_errno(int err);
  static Error from_io(const std::error_code& ec);
  // An I/O error raised without an error number; `text` empty takes the
  // category's own description.
  static Error from_io_category(IoCategory category, std::string text = {});

  ErrorCode code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "0x04010001 InvalidArgument: message"
  std::string display() const;
  // Error { code: ErrorCode(67174401), kind: InvalidArgument, message: "..." }
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorCode code_{};
  ErrorKind kind_ = ErrorKind::Unknown;
  std::string message_;
};

// std::expected with the one error type, marked must-use: GCC 12 does not
// mark std::expected itself, so a dropped result would otherwise be silent.
// Converts both ways with std::expected<T, Error>, so monadic calls
// (and_then, transform) and code written against std::expected still work.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit by design
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design
};

using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error::coded(code, std::move(message)));
}

}  // namespace qel_error

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, otherwise yields the value. Not for coroutines.
#define QEL_TRY(expr)                                                                 \
  ({                                                                                  \
    auto qel_try_result_ = (expr);                                                    \
    if (!qel_try_result_) return std::unexpected(std::move(qel_try_result_).error()); \
    std::move(qel_try_result_).value();                                               \
  })

// Like QEL_TRY for Result<void>.
#define QEL_CHECK(expr)                                                                   \
  do {                                                                                    \
    auto qel_check_result_ = (expr);                                                      \
    if (!qel_check_result_) return std::unexpected(std::move(qel_check_result_).error()); \
  } while (0)
