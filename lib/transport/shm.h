#pragma once
// Sealed shared-memory regions of local clients: the descriptor-broker
// exchange that fetches a region's descriptor from the client's own broker
// socket, the seal and size checks a region must pass before it is mapped,
// and bounded positional reads and writes of a sealed region.
//
// Every operation is synchronous and blocks the calling thread for at most
// its deadline; callers on the asynchronous runtime run them on the blocking
// pool. Nothing here keeps shared state.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/error/error.h"

namespace qel_transport::shm {

class ShmError {
 public:
  enum class Variant { Invalid, AccessDenied, Protocol, Unsupported, Io, Poisoned };

  static ShmError invalid(std::string field, std::string reason);
  static ShmError access_denied();
  static ShmError protocol(std::string reason);
  static ShmError unsupported();
  static ShmError io(std::string operation, int os_error);
  static ShmError poisoned();

  Variant variant() const { return variant_; }
  // Invalid: the field; Protocol: the reason; Io: the operation name.
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  int os_error() const { return os_error_; }
  // The display text ("invalid fd: missing required seals", ...).
  std::string text() const;
  // The I/O error of an Io variant as an Error (catalogue code of errno).
  qel_error::Error io_error() const;

 private:
  Variant variant_ = Variant::Invalid;
  std::string first_;
  std::string second_;
  int os_error_ = 0;
};

template <class T>
using ShmResult = std::expected<T, ShmError>;

// An owned descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::size_t kMaxTokenBytes = 256;
inline constexpr std::uint64_t kRegionCeiling = 68719476736ull;  // 64 GiB
inline constexpr std::uint64_t kFdRangeLimit = 1048576;          // read_fd_at / write_fd_at

class BrokerToken {
 public:
  // 1 to 256 bytes.
  static ShmResult<BrokerToken> create(std::vector<std::uint8_t> bytes);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct FdBrokerRequest {
  BrokerToken token;
  std::uint64_t session_id = 0;
  std::uint64_t region_id = 0;
};

// The request record: "QEL1", token length (u32 BE), token, session and
// region ids (u64 BE).
std::vector<std::uint8_t> encode_request(const FdBrokerRequest& request);

// One connection to the broker at `path`, one record, one descriptor back,
// all within `limit` (1 second in production).
ShmResult<OwnedFd> request_fd(const std::string& path, const FdBrokerRequest& request,
                              std::chrono::milliseconds limit = std::chrono::seconds(1));

// Size at least `needed` (at most `ceiling`) and the seals SEAL, SHRINK and
// GROW present. The descriptor is borrowed.
ShmResult<void> validate_region_fd(int fd, std::uint64_t needed, std::uint64_t ceiling);

// Bounded positional I/O of a sealed region (ranges end at most at 1 MiB);
// the descriptor is consumed.
ShmResult<std::vector<std::uint8_t>> read_fd_at(OwnedFd fd, std::uint64_t offset,
                                                std::uint64_t size);
ShmResult<void> write_fd_at(OwnedFd fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace qel_transport::shm
