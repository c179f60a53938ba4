// The local data API of a real qel-node over a real qel-meta: a DFS file
// opened by path and written and read through a ring, and a descriptor
// opened through the node's DFS mount handed to ring I/O.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/clock/clock.h"
#include "src/node/api/usrbio/fd.h"
#include "tests/dfs_backend/node_mount.h"
#include "tests/local_api/session.h"

namespace qel::local_testing {
namespace {

using qel::dfs_testing::DfsCluster;

// Swaps the last component of the mount path for the socket name: a mount at /x/n0/mnt gives
// /x/n0/local.sock.
std::string socket_of(const DfsCluster& c) {
  const auto& m = c.mount(0);
  return m.substr(0, m.rfind('/')) + "/local.sock";
}

bool write_file(const std::string& path, const std::string& bytes) {
  const int f = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (f < 0) return false;
  const bool ok = ::write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // The close comes first in the expression, so the descriptor is released even after a short
  // write. Its result counts too, since a file system may report a failed write only at close.
  return ::close(f) == 0 && ok;
}

// The tests share one cluster, started once for the suite. A watchdog thread aborts it if the
// suite has not finished after 150 seconds, so a call stuck on the cluster does not hold up the
// run for good.
class DfsLocal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new DfsCluster(QEL_META_BIN, QEL_NODE_BIN, QEL_MAKE_CERTS, 1);
    watchdog_ = new std::thread([] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(150), [] { return done_; })) cluster_->abort();
    });
  }
  static void TearDownTestSuite() {
    {
      // Setting the flag under mu_ keeps the watchdog from testing done_, finding it false and
      // then missing the notify before it sleeps.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The watchdog may call abort() on the cluster, so it is joined before the cluster is stopped
    // and deleted.
    watchdog_->join();
    delete watchdog_;
    EXPECT_TRUE(cluster_->stop());
    delete cluster_;
  }
  // A cluster that failed to start fails each test here with its message, before the body touches
  // a mount.
  void SetUp() override { ASSERT_EQ(cluster_->error(), ""); }

  static inline DfsCluster* cluster_ = nullptr;
  static inline std::thread* watchdog_ = nullptr;
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool done_ = false;
};

TEST_F(DfsLocal, OpenByPathWriteThenReadThroughTheRing) {
  const std::string committed(16384, 'c');
  ASSERT_TRUE(write_file(cluster_->mount(0) + "/ring-file", committed));
  auto stub = pb::DfsLocalData::NewStub(
      ::grpc::CreateChannel("unix:" + socket_of(*cluster_), ::grpc::InsecureChannelCredentials()));
  // The path exists, but the request names another namespace, so the refusal has to come from the
  // namespace check.
  pb::DfsOpenRequest other;
  other.set_namespace_id("elsewhere");
  other.set_path("/ring-file");
  other.set_access(pb::DFS_OPEN_ACCESS_READ_ONLY);
  pb::DfsOpenReply other_reply;
  EXPECT_EQ(stub->Open(ctx().get(), other, &other_reply).error_message(),
            "namespace elsewhere is not served by this node");

  Session s(*stub, cluster_->dir() + "/broker", "/ring-file", 4096, 4, 8, 0, "default");
  ASSERT_EQ(s.error, "");
  std::memset(s.iov->base + 64, 'w', 4096);
  // Opcode 2 writes: 4096 bytes go from iov offset 64, which is block 0, to file offset 4096. The
  // last number is the user data.
  ASSERT_TRUE(s.ring->submit({2, s.reg_id, 4096, 4096, 64, 1}));
  auto done = s.ring->wait(1, std::chrono::seconds(20));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, 0u);
  EXPECT_EQ(done[0].result, 4096);
  pb::DfsSyncRequest sync;
  sync.mutable_handle()->set_value(s.handle);
  sync.set_barrier(pb::DFS_SYNC_BARRIER_DATA);
  pb::DfsSyncReply synced;
  auto st = stub->Sync(ctx().get(), sync, &synced);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // Reads of the committed file: the bytes written above and the rest.
  ASSERT_TRUE(s.ring->submit({1, s.reg_id, 4096, 0, 64 + 4096, 2}));
  // The reads land in blocks 1 and 2, apart from the write's source in block 0, so the 'w' bytes
  // found in block 2 must have come from the file.
  ASSERT_TRUE(s.ring->submit({1, s.reg_id, 4096, 4096, 64 + 2 * 4096, 3}));
  done = s.ring->wait(2, std::chrono::seconds(20));
  ASSERT_EQ(done.size(), 2u);
  // The skip comes after the write and the sync were checked, so those still count on a backend
  // without reads.
  if (done[0].status == 0x02080003) GTEST_SKIP() << "the DFS backend does not read files yet";
  EXPECT_EQ(done[0].status, 0u);
  EXPECT_EQ(done[0].result, 4096);
  EXPECT_EQ(done[1].result, 4096);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(s.iov->base + 64 + 4096), 4096) ==
              std::string(4096, 'c'));
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(s.iov->base + 64 + 2 * 4096), 4096) ==
              std::string(4096, 'w'));
}

namespace fd = qel::node::api::usrbio::fd;

// The ioctl reads the encoded bytes and puts its reply in the same buffer. Returns 0, the errno,
// or -1 when the reply does not decode; c changes only on 0.
int control(int file, unsigned cmd, fd::Control& c) {
  auto bytes = c.encode();
  if (::ioctl(file, cmd, bytes.data()) != 0) return errno;
  auto back = fd::Control::decode(bytes.data(), bytes.size());
  if (!back) return -1;
  c = *back;
  return 0;
}

TEST_F(DfsLocal, MountDescriptorHandedToRingIo) {
  const std::string path = cluster_->mount(0) + "/bridge-file";
  ASSERT_TRUE(write_file(path, std::string(8192, 'm')));
  auto stub = pb::DfsLocalData::NewStub(
      ::grpc::CreateChannel("unix:" + socket_of(*cluster_), ::grpc::InsecureChannelCredentials()));
  // One key ties three steps together: it opens the fd session, goes into the register control,
  // and is named again when the ring is created.
  const std::string key(16, '\x33');
  pb::DfsFdSessionRequest sreq;
  sreq.set_key(key);
  sreq.set_namespace_id("default");
  pb::DfsFdSessionReply srep;
  ASSERT_TRUE(stub->FdSession(ctx().get(), sreq, &srep).ok());

  const int file = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  fd::Control c;
  ASSERT_EQ(control(file, fd::kQuery, c), 0);
  EXPECT_EQ(c.result, 7u);  // readable, writable, cached by the kernel
  std::memcpy(c.session_key.data(), key.data(), 16);
  c.sequence = 1;
  c.tag = 1;
  ASSERT_EQ(control(file, fd::kRegister, c), 0);

  Broker broker(cluster_->dir() + "/bridge-broker");
  auto iov = make_iov(4096, 4);
  ClientRing ring(8);
  // The broker closes what it was given, while the Region and the ring close their own
  // descriptors, so it gets duplicates.
  broker.add(1, ::dup(iov->fd));
  broker.add(2, ::dup(ring.region().fd));
  broker.add(3, ::dup(ring.doorbell_fd()));
  broker.add(4, ::dup(ring.completion_fd()));
  pb::DfsIovCreateRequest ic;
  *ic.mutable_region() = grant(broker, 1, iov->length);
  ic.set_block_size(4096);
  ic.set_blocks(4);
  pb::DfsIovCreateReply icr;
  ASSERT_TRUE(stub->IovCreate(ctx().get(), ic, &icr).ok());
  pb::DfsRingCreateRequest rc;
  *rc.mutable_region() = grant(broker, 2, 384 + 128 * 8);
  *rc.mutable_doorbell() = grant(broker, 3, 8);
  *rc.mutable_completion() = grant(broker, 4, 8);
  rc.set_iov_id(icr.iov_id());
  rc.set_entries(8);
  rc.set_fd_session_key(key);
  pb::DfsRingCreateReply rcr;
  ASSERT_TRUE(stub->RingCreate(ctx().get(), rc, &rcr).ok());

  std::memset(iov->base + 64, 'x', 4096);
  // The write covers the first half of the file and the read the second, so the bytes expected do
  // not depend on which runs first.
  ASSERT_TRUE(ring.submit({2, c.reg_id, 4096, 0, 64, 1}));
  ASSERT_TRUE(ring.submit({1, c.reg_id, 4096, 4096, 64 + 4096, 2}));
  auto done = ring.wait(2, std::chrono::seconds(20));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, 0u);
  EXPECT_EQ(done[0].result, 4096);
  // Only remembered here, so that the unregister and the close below still run before the test is
  // skipped.
  const bool reads = done[1].status != 0x02080003;
  if (reads) {
    EXPECT_EQ(done[1].result, 4096);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(iov->base + 64 + 4096), 4096) ==
                std::string(4096, 'm'));
  }

  // Unregister finishes on the node's backend thread, dropping the
  // kernel's cached pages of the written inode.
  fd::Control u = c;
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + std::chrono::seconds(10);
  do {
    // Each reply overwrites u, so every try starts again from the registered values with the id
    // cleared. A nonzero result means the finish is still pending, and the loop asks again for up
    // to 10 seconds.
    u = c;
    u.reg_id = 0;
    ASSERT_EQ(control(file, fd::kUnregister, u), 0);
  } while (u.result != 0 && clock.steady_now() < until);
  EXPECT_EQ(u.result, 0u);
  EXPECT_EQ(::close(file), 0);
  if (!reads) GTEST_SKIP() << "the DFS backend does not read files yet";
  // The ring's write is visible through the mount.
  const int again = ::open(path.c_str(), O_RDONLY);
  char head[4096];
  // The file was first filled with 'm' through this mount, so a stale cached page would show up
  // here as the old bytes.
  ASSERT_EQ(::pread(again, head, sizeof head, 0), 4096);
  ::close(again);
  EXPECT_TRUE(std::string(head, sizeof head) == std::string(4096, 'x'));
}

}  // namespace
}  // namespace qel::local_testing
