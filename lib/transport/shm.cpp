/*
 * Obtains a file descriptor from a broker over a Unix stream socket, and checks, reads and writes
 * sealed shared-memory descriptors. A request connects, sends one encoded record and waits for one
 * byte that carries exactly one descriptor, all against a single deadline. Reads and writes at an
 * offset first check the range and then the size and seals, before they touch any data. Failures
 * travel as ShmError values, and OwnedFd closes descriptors on every exit path.
 */
#include "lib/transport/shm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/clock/clock.h"

namespace qel_transport::shm {

// The meaning of first_ depends on the variant: here it is the field name with the reason in
// second_, while protocol() keeps its reason in first_ and io() the operation name. text() relies
// on this layout.
ShmError ShmError::invalid(std::string field, std::string reason) {
  ShmError e;
  e.variant_ = Variant::Invalid;
  e.first_ = std::move(field);
  e.second_ = std::move(reason);
  return e;
}
ShmError ShmError::access_denied() {
  ShmError e;
  e.variant_ = Variant::AccessDenied;
  return e;
}
ShmError ShmError::protocol(std::string reason) {
  ShmError e;
  e.variant_ = Variant::Protocol;
  e.first_ = std::move(reason);
  return e;
}
ShmError ShmError::unsupported() {
  ShmError e;
  e.variant_ = Variant::Unsupported;
  return e;
}
ShmError ShmError::io(std::string operation, int os_error) {
  ShmError e;
  e.variant_ = Variant::Io;
  e.first_ = std::move(operation);
  e.os_error_ = os_error;
  return e;
}
ShmError ShmError::poisoned() {
  ShmError e;
  e.variant_ = Variant::Poisoned;
  return e;
}

qel_error::Error ShmError::io_error() const { return qel_error::Error::from_errno(os_error_); }

std::string ShmError::text() const {
  switch (variant_) {
    case Variant::Invalid:
      return "invalid " + first_ + ": " + second_;
    case Variant::AccessDenied:
      return "invalid or expired fd broker token";
    case Variant::Protocol:
      return "fd broker protocol error: " + first_;
    case Variant::Unsupported:
      return "shared-memory transport is unsupported";
    case Variant::Io:
      return first_ + " failed: " + io_error().message();
    case Variant::Poisoned:
      return "fd broker state is poisoned";
  }
  return {};
}

// A negative fd_ means nothing is held. Without the self-check, assigning an object to itself
// would close the descriptor and then keep its stale number.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Rejects empty and oversized tokens here, since encode_request copies the bytes without checking
// them again.
ShmResult<BrokerToken> BrokerToken::create(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(ShmError::invalid("token", "must not be empty"));
  if (bytes.size() > kMaxTokenBytes) return std::unexpected(ShmError::invalid("token", "too long"));
  BrokerToken t;
  t.bytes_ = std::move(bytes);
  return t;
}

namespace {

// Appends the low `bytes` bytes of v, most significant first: v = 0x0102 with bytes = 4 gives 00
// 00 01 02.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

using Instant = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` or the deadline passes.
ShmResult<void> wait_ready(int fd, short events, Instant deadline) {
  const auto now = qel::clock::system_clock()->steady_now();
  if (now >= deadline) return std::unexpected(ShmError::protocol("deadline exceeded"));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // The cast truncates, so 0.4 ms left becomes 0, which would make poll return at once; it is
  // raised to 1. The upper bound keeps the cast to int in range.
  if (left < 1) left = 1;
  if (left > INT_MAX) left = INT_MAX;
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, static_cast<int>(left));
  if (n < 0) {
    // An interrupted wait also counts as success, so a caller must retry its operation or poll
    // again and not take the result as proof of readiness.
    if (errno == EINTR) return {};
    return std::unexpected(ShmError::io("poll", errno));
  }
  if (n == 0) return std::unexpected(ShmError::protocol("deadline exceeded"));
  return {};
}

ShmResult<OwnedFd> connect_before(const std::string& path, Instant deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that addr's zero initialisation supplies. An
  // embedded zero would cut the path short, so it is refused as well.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return std::unexpected(ShmError::io("address", EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(ShmError::io("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN)
    return std::unexpected(ShmError::io("connect", errno));
  for (;;) {
    auto ready = wait_ready(fd.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    // wait_ready also returns success after a signal, so a poll with zero timeout confirms the
    // socket really is ready before the loop ends.
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) break;
  }
  // Readiness only says that a pending connect has finished; SO_ERROR tells whether it succeeded.
  int so = 0;
  socklen_t len = sizeof so;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
    return std::unexpected(ShmError::io("getsockopt", errno));
  }
  if (so != 0) return std::unexpected(ShmError::io("connect", so));
  return fd;
}

// Tries to send first and waits only when the socket would block, so the deadline is checked only
// then. A partial send drops the sent prefix and goes on with the rest.
ShmResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, Instant deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == 0) return std::unexpected(ShmError::protocol("short write"));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(ShmError::io("write", errno));
      auto ready = wait_ready(fd, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes the descriptors that did arrive in a truncated control message. The kernel has already
// installed them in this process, so they would leak otherwise.
void close_rights(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

ShmResult<OwnedFd> recv_fd_before(int fd, Instant deadline) {
  std::uint8_t byte = 0;
  // Holds many more than one descriptor, so a surplus can be seen, closed and refused.
  alignas(cmsghdr) char control[1040];
  for (;;) {
    iovec iov{&byte, 1};
    // Rebuilt on each attempt because recvmsg writes its results, such as the control length and
    // flags, into the header.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(ShmError::io("recvmsg", errno));
      auto ready = wait_ready(fd, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    if (msg.msg_flags & MSG_CTRUNC) {
      close_rights(msg);
      return std::unexpected(ShmError::io("ancillary", ENOBUFS));
    }
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The payload length divided by the size of an int gives the count: with 4-byte ints, 8
      // payload bytes mean two descriptors.
      const std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < k; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        fds.push_back(got);
      }
    }
    // The raw numbers have no owner until this point. Any other outcome, including end of stream
    // with n == 0, closes whatever arrived.
    if (n == 1 && fds.size() == 1) return OwnedFd(fds[0]);
    for (int f : fds) ::close(f);
    return std::unexpected(ShmError::protocol("expected exactly one complete fd grant"));
  }
}

ShmResult<void> check_sealed(int fd, std::uint64_t needed) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ShmError::io("fstat", errno));
  if (st.st_size < 0) return std::unexpected(ShmError::invalid("fd", "negative size"));
  if (static_cast<std::uint64_t>(st.st_size) < needed) {
    return std::unexpected(ShmError::invalid("fd", "range exceeds fd size"));
  }
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return std::unexpected(ShmError::io("fcntl(F_GET_SEALS)", errno));
  // The shrink and grow seals fix the file's size, so a checked range cannot later fall past its
  // end; the seal on sealing stops further seals being added.
  const int required = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;
  if ((seals & required) != required) {
    return std::unexpected(ShmError::invalid("fd", "missing required seals"));
  }
  return {};
}

ShmResult<void> check_fd_range(std::uint64_t offset, std::uint64_t size) {
  std::uint64_t end = 0;
  // Without the overflow check, offset 2^64 - 1 with size 2 would wrap to an end of 1 and pass the
  // limit.
  if (__builtin_add_overflow(offset, size, &end)) {
    return std::unexpected(ShmError::invalid("range", "overflows"));
  }
  if (end > kFdRangeLimit)
    return std::unexpected(ShmError::invalid("range", "exceeds the region limit"));
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_request(const FdBrokerRequest& request) {
  const auto& token = request.token.bytes();
  std::vector<std::uint8_t> out{'Q', 'E', 'L', '1'};
  // The fixed part is 24 bytes: 4 of prefix, 4 of token length and two 8-byte ids. A 3-byte token
  // thus gives a 27-byte record.
  out.reserve(24 + token.size());
  put_be(out, token.size(), 4);
  out.insert(out.end(), token.begin(), token.end());
  put_be(out, request.session_id, 8);
  put_be(out, request.region_id, 8);
  return out;
}

ShmResult<OwnedFd> request_fd(const std::string& path, const FdBrokerRequest& request,
                              std::chrono::milliseconds limit) {
  // One absolute deadline covers all three stages: with a limit of 100 ms, a connect that takes 30
  // ms leaves 70 ms for sending and receiving.
  const Instant deadline = qel::clock::system_clock()->steady_now() + limit;
  auto sock = connect_before(path, deadline);
  if (!sock) return std::unexpected(sock.error());
  const auto record = encode_request(request);
  auto written = write_all(sock->get(), record, deadline);
  if (!written) return std::unexpected(written.error());
  return recv_fd_before(sock->get(), deadline);
}

// Only inspects fd, which stays open and remains the caller's. Here the caller chooses the
// ceiling, unlike the fixed limit of check_fd_range.
ShmResult<void> validate_region_fd(int fd, std::uint64_t needed, std::uint64_t ceiling) {
  if (needed > ceiling)
    return std::unexpected(ShmError::invalid("range", "exceeds the region limit"));
  return check_sealed(fd, needed);
}

// Takes ownership of fd, so it is closed on return whether or not the read succeeds.
ShmResult<std::vector<std::uint8_t>> read_fd_at(OwnedFd fd, std::uint64_t offset,
                                                std::uint64_t size) {
  auto range = check_fd_range(offset, size);
  if (!range) return std::unexpected(range.error());
  // The sum cannot wrap, because check_fd_range has already accepted it. This check also bounds
  // size by the file's real size before the buffer is allocated.
  auto sealed = check_sealed(fd.get(), offset + size);
  if (!sealed) return std::unexpected(sealed.error());
  std::vector<std::uint8_t> out(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd.get(), out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the data ended early and sets no errno, so EIO is reported in its place.
    if (n <= 0) return std::unexpected(ShmError::io("pread", n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

ShmResult<void> write_fd_at(OwnedFd fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto range = check_fd_range(offset, bytes.size());
  if (!range) return std::unexpected(range.error());
  auto sealed = check_sealed(fd.get(), offset + bytes.size());
  if (!sealed) return std::unexpected(sealed.error());
  // pwrite may store only part of the data, so `done` advances both the source pointer and the
  // file offset until everything is written.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(ShmError::io("pwrite", n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel_transport::shm
