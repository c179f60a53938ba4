// Broker exchange, region checks and the ring/iov accessors against
// hand-made regions and brokers that misbehave.

#include "lib/transport/shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "lib/transport/shm_region.h"

namespace qel_transport::shm {
namespace {

// The order matters: the size is set first because the shrink and grow seals would block
// ftruncate. Without MFD_ALLOW_SEALING the file would start out sealed against further seals. The
// caller closes the descriptor.
int memfd(std::uint64_t len, int seals) {
  const int fd = ::memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0);
  if (seals) {
    EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;

TEST(ShmBroker, TokensAndTheRequestRecord) {
  EXPECT_EQ(BrokerToken::create({}).error().text(), "invalid token: must not be empty");
  EXPECT_TRUE(BrokerToken::create(std::vector<std::uint8_t>(256, 1)).has_value());
  // One byte past the limit; the 256-byte token above is the longest accepted.
  EXPECT_EQ(BrokerToken::create(std::vector<std::uint8_t>(257, 1)).error().text(),
            "invalid token: too long");
  auto rec = encode_request({*BrokerToken::create({1, 2, 3, 4, 5}), 0x0102030405060708ull, 9});
  // 4 magic bytes, 4 of length, 5 of token and two 8-byte ids make 29. The session id has eight
  // different bytes, so a wrong byte order would show.
  const std::vector<std::uint8_t> want = {'Q', 'E', 'L', '1', 0, 0, 0, 5, 1, 2, 3, 4, 5, 1, 2,
                                          3,   4,   5,   6,   7, 8, 0, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(rec, want);
}

// A one-shot broker that reads the request and then does `act` on the
// connection.
struct FakeBroker {
  std::string path;
  int listen_fd;
  std::thread t;
  // The socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns.
  FakeBroker(std::function<void(int)> act) {
    char d[] = "/tmp/qel-shm-XXXXXX";
    path = std::string(::mkdtemp(d)) + "/b";
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminator isn't copied; the zeroed address already supplies it.
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listen_fd, 1);
    t = std::thread([this, act] {
      pollfd p{listen_fd, POLLIN, 0};
      // Bounds the wait for a client, so the join in the destructor ends even when nobody
      // connects.
      if (::poll(&p, 1, 3000) <= 0) return;
      const int c = ::accept(listen_fd, nullptr, nullptr);
      // The request record of a 1-byte token.
      std::uint8_t rec[25];
      // 4 + 4 + 1 + 8 + 8 = 25 bytes. A stream may deliver them in pieces, hence the loop. Taking
      // the whole request also matters for the closing cases: on Linux, closing a Unix socket with
      // unread data gives the peer a connection reset instead of a plain end of stream.
      std::size_t got = 0;
      pollfd cp{c, POLLIN, 0};
      while (got<sizeof rec&& ::poll(&cp, 1, 1000)> 0) {
        const ssize_t n = ::read(c, rec + got, sizeof rec - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      act(c);
      ::close(c);
    });
  }
  ~FakeBroker() {
    // Joined before the descriptor is closed, because the thread still polls and accepts on it.
    t.join();
    ::close(listen_fd);
    ::unlink(path.c_str());
  }
};

// Sends the data with the descriptors attached as one control message. The kernel gives the
// receiver its own duplicates, so the caller still owns and closes the ones passed in.
void send_fds(int c, const std::vector<int>& fds, const char* data, std::size_t n) {
  iovec iov{const_cast<char*>(data), n};
  // CMSG_SPACE counts the trailing padding and sizes the buffer; cmsg_len below uses CMSG_LEN,
  // which leaves it out.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // With no descriptors the control fields stay null and the peer gets plain bytes.
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
  }
  ::sendmsg(c, &msg, MSG_NOSIGNAL);
}

TEST(ShmBroker, ExchangeOutcomes) {
  // A 1-byte token, to match the 25-byte record FakeBroker reads.
  const FdBrokerRequest req{*BrokerToken::create({7}), 1, 2};
  const int a = memfd(4096, kSeals), b = memfd(4096, kSeals);
  struct Case {
    const char* what;
    std::function<void(int)> act;
    std::string error;  // empty: a descriptor arrives
  } cases[] = {
      {"one fd and trailing bytes", [&](int c) { send_fds(c, {a}, "xyz", 3); }, ""},
      {"closes at once", [](int) {},
       "fd broker protocol error: expected exactly one complete fd grant"},
      {"a byte, no fd", [](int c) { send_fds(c, {}, "x", 1); },
       "fd broker protocol error: expected exactly one complete fd grant"},
      {"two fds",
       [&](int c) {
         // Both descriptors are valid, so the refusal can only come from their number.
         send_fds(c, {a, b}, "x", 1);
       },
       "fd broker protocol error: expected exactly one complete fd grant"},
      {"never answers", [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); },
       "fd broker protocol error: deadline exceeded"},
  };
  for (const auto& c : cases) {
    FakeBroker broker(c.act);
    // The 200 ms limit is shorter than the silent broker's 400 ms sleep, so that case meets the
    // deadline while the connection is still open.
    auto got = request_fd(broker.path, req, std::chrono::milliseconds(200));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
      // Shows that the descriptor is open and refers to the 4096-byte file, not merely that some
      // number came back.
      struct stat st {};
      EXPECT_EQ(::fstat(got->get(), &st), 0);
      EXPECT_EQ(st.st_size, 4096);
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what;
    }
  }
  auto none = request_fd("/tmp/qel-no-such-broker", req);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().first(), "connect");
  // 200 characters don't fit in a Unix socket address, so this fails on the address and never gets
  // as far as connecting.
  auto too_long = request_fd(std::string(200, 'x'), req);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().first(), "address");
  ::close(a);
  ::close(b);
}

TEST(ShmRegion, SealAndSizeChecks) {
  // The extra write seal shows that seals beyond the required three are accepted and that reading
  // still works.
  const int ok = memfd(4096, kSeals | F_SEAL_WRITE);
  // Lacks only F_SEAL_SEAL, so shrink and grow alone must not be enough.
  const int no_seal = memfd(4096, F_SEAL_SHRINK | F_SEAL_GROW);
  EXPECT_TRUE(validate_region_fd(ok, 4096, kRegionCeiling).has_value());
  EXPECT_EQ(validate_region_fd(ok, 4160, kRegionCeiling).error().text(),
            "invalid fd: range exceeds fd size");
  EXPECT_EQ(validate_region_fd(no_seal, 4096, kRegionCeiling).error().text(),
            "invalid fd: missing required seals");
  // The file is too small as well, so the message shows that the ceiling is checked before the
  // size.
  EXPECT_EQ(validate_region_fd(ok, kRegionCeiling + 1, kRegionCeiling).error().text(),
            "invalid range: exceeds the region limit");
  // The range ends at 1048577, one past the limit. read_fd_at consumes its descriptor, so each
  // call gets a dup and the original stays usable.
  EXPECT_EQ(read_fd_at(OwnedFd(::dup(ok)), kFdRangeLimit - 1000, 1001).error().text(),
            "invalid range: exceeds the region limit");
  auto bytes = read_fd_at(OwnedFd(::dup(ok)), 10, 5);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>(5, 0));
  ::close(ok);
  ::close(no_seal);
}

// A ring region in plain memory: 4 entries.
struct Ring {
  // 384 header bytes, then four 64-byte submission slots and four completion slots, 896 in all.
  // The alignment suits the atomic header words.
  alignas(64) std::uint8_t mem[384 + 128 * 4] = {};
  // Points into this object's own mem, so a copied Ring would still refer to the original's bytes.
  SharedRing view{mem, 384, 384 + 64 * 4, sizeof mem, 4};
  // The entries field is a full 64 bits wide so that a test can set its upper half.
  Ring(std::uint32_t version = 1, std::uint64_t entries_field = 4) {
    std::memcpy(mem + 8, &version, 4);
    std::memcpy(mem + 16, &entries_field, 8);
    store_release(mem, 0, kRingMagic);
  }
  void set(std::size_t at, std::uint64_t v) { store_release(mem, at, v); }
};

TEST(ShmRegion, RingHeaderAndQueueRules) {
  EXPECT_EQ(Ring(2).view.validate(4).error().text(), "ring layout mismatch: version 2, entries 4");
  EXPECT_TRUE(Ring(1, (1ull << 32) | 4).view.validate(4).has_value());
  Ring blank;
  store_release(blank.mem, 0, 0);
  EXPECT_EQ(blank.view.validate(4).error().text(), "ring header is not initialized");

  // Counters past 2^32 still select slots and counts by their low bits.
  Ring r;
  // 4294967302, whose low two bits are 2, so the two pending submissions sit in slots 2 and 3.
  const std::uint64_t base = (1ull << 32) + 6;
  r.set(kSubmissionHeadAt, base);
  r.set(kSubmissionTailAt, base + 2);
  r.set(kCompletionHeadAt, base);
  r.set(kCompletionTailAt, base);
  std::uint32_t op = 1;
  // Writes the opcode of the second submission, slot 3, at byte 384 + 192 = 576.
  std::memcpy(r.mem + 384 + ((base + 1) & 3) * 64, &op, 4);
  RingConsumer c(r.view);
  EXPECT_EQ(c.available(), 2u);
  ASSERT_TRUE(c.peek_at(1).has_value());
  EXPECT_EQ(c.peek_at(1)->opcode, 1u);
  EXPECT_FALSE(c.peek_at(2).has_value());
  // Four completion slots are free, so only the two pending submissions can cause this refusal.
  std::vector<Completion> three(3);
  EXPECT_EQ(c.complete_batch(three).error().text(),
            "invalid completions: more completions than pending submissions");
  std::vector<Completion> two(2);
  two[1].user_data = 77;
  ASSERT_TRUE(c.complete_batch(two).has_value());
  EXPECT_EQ(load_acquire(r.mem, kSubmissionHeadAt), base + 2);
  EXPECT_EQ(load_acquire(r.mem, kCompletionTailAt), base + 2);
  std::uint64_t ud;
  // The second completion also lands in slot 3, at byte 384 + 256 + 192 = 832.
  std::memcpy(&ud, r.mem + 384 + 64 * 4 + ((base + 1) & 3) * 64, 8);
  EXPECT_EQ(ud, 77u);

  // A full completion queue refuses and writes nothing.
  r.set(kSubmissionTailAt, base + 3);
  r.set(kCompletionHeadAt, base - 2);
  EXPECT_EQ(c.completion_space(), 0u);
  std::vector<Completion> one(1);
  EXPECT_EQ(c.complete_batch(one).error().text(), "completion queue is full");
  EXPECT_EQ(load_acquire(r.mem, kCompletionTailAt), base + 2);
}

TEST(ShmRegion, IovRanges) {
  // 64 + 8192 = 8256 bytes, the upper bound for the cases below.
  alignas(8) static std::uint8_t mem[64 + 2 * 4096];
  std::uint32_t version = 1;
  std::uint64_t bs = 4096, n = 2;
  std::memcpy(mem + 8, &version, 4);
  std::memcpy(mem + 16, &bs, 8);
  std::memcpy(mem + 24, &n, 8);
  store_release(mem, 0, kIovMagic);
  SharedIov iov{mem, 4096, sizeof mem, 2};
  EXPECT_TRUE(iov.validate(4096, 2).has_value());
  EXPECT_EQ(iov.validate(8192, 2).error().text(),
            "iov layout mismatch: version 1, block_size 4096, blocks 2");
  struct Case {
    std::uint64_t off, len;
    std::string error;
  } cases[] = {
      {64, 4096, ""},
      {64 + 4096, 4096, ""},
      {65, 4096, "iov range spans a block boundary; split the request"},
      {63, 1, "iov range is outside the region"},
      {64 + 4096, 4097, "iov range is outside the region"},
      {64, 0, "invalid len: must be greater than zero"},
      {~0ull, 2, "invalid len: iov_offset + len overflows u64"},
  };
  // The order of checks decides the message: 4160 + 4097 ends at 8257, which is outside the region
  // and also crosses a block, and the region check comes first. Offset 63 lies in the header, so
  // even one byte is refused.
  for (const auto& c : cases) {
    auto r = iov.write_ptr(c.off, c.len);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.off << "+" << c.len;
  }
}

TEST(ShmRegion, EventFdWaits) {
  auto e = EventFd::create();
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->wait(std::chrono::microseconds(500)));  // under 1 ms polls with 0
  EXPECT_EQ(poll_timeout_ms(std::chrono::microseconds(500)), 0);
  EXPECT_EQ(poll_timeout_ms(std::nullopt), -1);
  // The counter keeps the ring, so the wait without a timeout returns at once although nobody
  // rings during it.
  e->ring();
  EXPECT_TRUE(e->wait(std::nullopt));
  EXPECT_FALSE(e->wait(std::chrono::milliseconds(1)));  // the read reset it
}

}  // namespace
}  // namespace qel_transport::shm
