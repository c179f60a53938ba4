/*
 * Serves both halves of a shared-memory exchange: a thread hands out descriptors by region number,
 * and the client side of a ring moves submissions and completions through a mapped memfd. The
 * peer's counters are loaded with acquire and the client's own are stored with release after the
 * slots they cover are filled or copied out. A ring keeps tail_ and head_ without a lock, so one
 * thread at a time may use it. The broker's map is locked, and a region must be added before the
 * peer asks for it, or the connection closes without a reply.
 */
#include "tests/local_api/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "lib/clock/clock.h"

namespace qel::local_testing {

int sealed_memfd(std::uint64_t length, int seals) {
  // Without MFD_ALLOW_SEALING the memfd starts out with F_SEAL_SEAL set, and the F_ADD_SEALS calls
  // below would fail.
  const int fd = ::memfd_create("qel-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The size is set before any seal, since F_SEAL_GROW would stop ftruncate from enlarging the
  // empty file.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    ::close(fd);
    return -1;
  }
  if (seals < 0) seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;
  // SEAL last: once it is set nothing else can be added.
  if ((seals & ~F_SEAL_SEAL) != 0) (void)::fcntl(fd, F_ADD_SEALS, seals & ~F_SEAL_SEAL);
  if ((seals & F_SEAL_SEAL) != 0) (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL);
  return fd;
}

Broker::Broker(std::string path) : path_(std::move(path)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(listen_fd_, 64);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

Broker::~Broker() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // The thread has to end before the descriptors go, as serve() polls both and sends from fds_.
  // After the join the map needs no lock.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::unlink(path_.c_str());
  for (auto& [id, fd] : fds_) ::close(fd);
}

void Broker::add(std::uint64_t region_id, int fd) {
  std::lock_guard l(mu_);
  fds_[region_id] = fd;
}

std::vector<std::uint8_t> Broker::last_record() const {
  std::lock_guard l(mu_);
  return last_;
}

void Broker::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0) continue;
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The record: 8 header bytes, the token, 16 id bytes.
    std::vector<std::uint8_t> rec;
    std::uint8_t buf[512];
    // Stays 8 until the header is in, then becomes 24 plus the token length from bytes 4 to 7: a
    // 5-byte token gives 29. Reads are capped at what is missing, so rec cannot run past 8 bytes
    // before the length is decoded.
    std::size_t want = 8;
    pollfd cp{c, POLLIN, 0};
    while (rec.size() < want && ::poll(&cp, 1, 1000) > 0) {
      const ssize_t n = ::read(c, buf, std::min(sizeof buf, want - rec.size()));
      if (n <= 0) break;
      rec.insert(rec.end(), buf, buf + n);
      if (rec.size() == 8) {
        const std::uint32_t tl =
            (std::uint32_t{rec[4]} << 24) | (rec[5] << 16) | (rec[6] << 8) | rec[7];
        want = 24 + tl;
      }
    }
    requests_.fetch_add(1);
    int fd = -1;
    // The sum 24 + tl is 32-bit, so a length of 0xfffffff0 wraps want to 8, and the second test
    // turns that record away. The region number is the last 8 bytes, big-endian.
    if (rec.size() == want && want >= 24) {
      std::uint64_t region = 0;
      for (std::size_t i = want - 8; i < want; ++i) region = (region << 8) | rec[i];
      std::lock_guard l(mu_);
      last_ = rec;
      if (auto it = fds_.find(region); it != fds_.end()) fd = it->second;
    }
    if (fd >= 0) {
      // On Linux a stream socket carries a descriptor only together with at least one byte of
      // data.
      std::uint8_t byte = 1;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      // Has to be set before CMSG_FIRSTHDR, which returns null when the control length is too
      // small for a header.
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
      (void)::sendmsg(c, &msg, MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

Region::~Region() {
  if (base != nullptr) ::munmap(base, length);
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<Region> map_region(std::uint64_t length, int seals) {
  auto r = std::make_unique<Region>();
  r->fd = sealed_memfd(length, seals);
  r->length = length;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
  r->base = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  return r;
}

std::unique_ptr<Region> make_iov(std::uint64_t block_size, std::uint64_t blocks,
                                 std::uint32_t version) {
  // Blocks follow a 64-byte header: 4 blocks of 4096 take 16448 bytes, and block 1 starts at 4160.
  auto r = map_region(64 + block_size * blocks);
  std::memcpy(r->base + 8, &version, 4);
  std::memcpy(r->base + 16, &block_size, 8);
  std::memcpy(r->base + 24, &blocks, 8);
  shm::store_release(r->base, 0, shm::kIovMagic);
  return r;
}

ClientRing::ClientRing(std::uint32_t entries, std::uint32_t version, bool init)
    : entries_(entries) {
  // 384 bytes come first, then 64 per submission slot and 64 per completion slot. With 8 entries
  // the region is 1408 bytes, submissions start at 384 and completions at 896.
  region_ = map_region(384 + 128ull * entries);
  doorbell_ = ::eventfd(0, EFD_CLOEXEC);
  completion_ = ::eventfd(0, EFD_CLOEXEC);
  if (!init) return;
  std::memcpy(region_->base + shm::kRingVersionAt, &version, 4);
  std::memcpy(region_->base + shm::kRingEntriesAt, &entries, 4);
  shm::store_release(region_->base, shm::kRingMagicAt, shm::kRingMagic);
}

ClientRing::~ClientRing() {
  ::close(doorbell_);
  ::close(completion_);
}

bool ClientRing::submit(const shm::Submission& s, bool ring) {
  // Both counters only grow and are masked just to find a slot, so entries_ must be a power of
  // two. With 8 entries, tail 9 lands in slot 1, at byte 448.
  if (tail_ - submission_head() >= entries_) return false;
  std::uint8_t* p = region_->base + 384 + (tail_ & (entries_ - 1)) * 64;
  std::memset(p, 0, 64);
  std::memcpy(p, &s.opcode, 4);
  std::memcpy(p + 8, &s.reg_id, 4);
  std::memcpy(p + 12, &s.length, 4);
  std::memcpy(p + 16, &s.file_offset, 8);
  std::memcpy(p + 24, &s.iov_offset, 8);
  std::memcpy(p + 32, &s.user_data, 8);
  ++tail_;
  shm::store_release(region_->base, shm::kSubmissionTailAt, tail_);
  if (ring) ring_doorbell();
  return true;
}

void ClientRing::ring_doorbell() const {
  const std::uint64_t one = 1;
  (void)!::write(doorbell_, &one, sizeof one);
}

std::uint64_t ClientRing::submission_head() const {
  return shm::load_acquire(region_->base, shm::kSubmissionHeadAt);
}

std::vector<shm::Completion> ClientRing::take() {
  std::vector<shm::Completion> out;
  const std::uint64_t tail = shm::load_acquire(region_->base, shm::kCompletionTailAt);
  const std::uint8_t* cq = region_->base + 384 + 64ull * entries_;
  while (head_ < tail) {
    const std::uint8_t* p = cq + (head_ & (entries_ - 1)) * 64;
    shm::Completion c;
    std::memcpy(&c.user_data, p, 8);
    std::memcpy(&c.result, p + 8, 8);
    std::memcpy(&c.status, p + 24, 4);
    std::memcpy(&c.opcode, p + 28, 4);
    out.push_back(c);
    ++head_;
  }
  // Stored after the copies, because the new head tells the node that these slots may be reused.
  if (!out.empty()) shm::store_release(region_->base, shm::kCompletionHeadAt, head_);
  return out;
}

std::vector<shm::Completion> ClientRing::wait(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<shm::Completion> out;
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + limit;
  while (out.size() < n) {
    auto got = take();
    out.insert(out.end(), got.begin(), got.end());
    if (out.size() >= n) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.steady_now());
    if (left.count() <= 0) break;
    pollfd p{completion_, POLLIN, 0};
    // The 10 ms cap makes the loop look at the ring again even if no signal comes. The eventfd is
    // blocking, so it is read only once poll reports it readable.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 10))) > 0) {
      std::uint64_t v;
      (void)!::read(completion_, &v, sizeof v);
    }
  }
  return out;
}

}  // namespace qel::local_testing
