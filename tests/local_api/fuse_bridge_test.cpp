// A descriptor opened through a FUSE mount of the backend, registered with
// the control ioctls and used for ring I/O under the client's fd session.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "src/node/api/usrbio/fd.h"
#include "src/node/api/usrbio/hub.h"
#include "src/node/assembly/dfs_mount.h"
#include "src/node/fuse/mount.h"
#include "tests/local_api/fixture.h"

namespace qel::local_testing {
namespace {

namespace fd = qel::node::api::usrbio::fd;
namespace mount = qel::node::fuse::mount;

constexpr std::uint32_t kInvalid = 0x02080002;  // NODE_VFS_INVALID
constexpr std::uint32_t kDenied = 0x04030002;   // IO_PERMISSION_DENIED

// The control ioctl: 0 with the reply in `c`, or the errno.
int control(int file, unsigned cmd, fd::Control& c) {
  // A refused or undecodable call leaves c as it was, so the tests can go on using its fields
  // after an expected error.
  auto bytes = c.encode();
  if (::ioctl(file, cmd, bytes.data()) != 0) return errno;
  auto back = fd::Control::decode(bytes.data(), bytes.size());
  if (!back) return -1;
  c = *back;
  return 0;
}

// A mount in a temporary directory of its own. The constructor cannot return a failure, so it
// leaves the reason in error and fuse null; a test checks error before it opens anything under
// dir.
struct Mounted {
  std::string dir = temp_dir();
  std::unique_ptr<mount::MountedFuse> fuse;
  std::string error;
  Mounted(std::shared_ptr<qel::node::vfs::Backend> backend,
          std::shared_ptr<qel::node::fuse::FdHooks> hooks,
          std::optional<std::uint64_t> write_queue_bytes = std::nullopt) {
    mount::MountFeatures f;
    f.fd_hooks = std::move(hooks);
    f.write_queue_bytes = write_queue_bytes;
    qel::node::fuse::policy::FuseMountOptions o;
    o.threads = 2;
    o.workers = 2;
    auto m = mount::mount_with_policy(std::move(backend), dir,
                                      std::make_shared<qel::node::fuse::policy::DfsFusePolicy>(), f,
                                      o, nullptr);
    if (!m) {
      error = m.error().display();
      return;
    }
    fuse = std::move(*m);
  }
  ~Mounted() {
    if (fuse) {
      auto s = fuse->join();
      if (!s) {
        // When the join fails, a lazy unmount detaches the directory even while files in it are
        // open. The rmdir afterwards removes only an empty directory, so it cannot delete files
        // through a mount that is still there.
        const std::string cmd = "fusermount3 -u -z -- '" + dir + "' 2>/dev/null";
        (void)std::system(cmd.c_str());
      }
    }
    ::rmdir(dir.c_str());
  }
};

TEST(LocalApiFuseBridge, MountDescriptorDrivesRingIo) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  auto hub = srv.server->hub();
  ASSERT_NE(hub, nullptr);
  srv.put_file("f", 8192, 'q');
  // The hooks come from the hub of the running server, so a registration made by ioctl on this
  // mount is one that the server's rings can look up. Declared after srv, the mount is taken down
  // before the server and its backend.
  Mounted mnt(srv.backend, qel::node::assembly::dfs_mount::fd_hooks(hub->bridge()));
  ASSERT_EQ(mnt.error, "");
  auto stub = srv.stub();

  const std::string key(16, '\x42');
  pb::DfsFdSessionRequest sreq;
  sreq.set_key(key);
  pb::DfsFdSessionReply srep;
  ASSERT_TRUE(stub->FdSession(ctx().get(), sreq, &srep).ok());

  const int file = ::open((mnt.dir + "/f").c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  fd::Control c;
  ASSERT_EQ(control(file, fd::kQuery, c), 0);
  EXPECT_EQ(c.result, 3u);  // readable, writable, not cached
  // The mount and the socket report the same control key, which shows that both belong to one
  // server. The first refusal below changes one bit of it.
  EXPECT_EQ(std::string(c.control_key.begin(), c.control_key.end()), srep.control_key());
  std::memcpy(c.session_key.data(), key.data(), 16);
  c.tag = 9;

  // Refusals before anything is registered.
  fd::Control bad = c;
  // Each case starts from the good values and spoils one field, so the errno points at that field:
  // the control key gives EXDEV, sequence 0 gives EINVAL and a wrong session key gives EACCES.
  bad.control_key[0] ^= 1;
  bad.sequence = 1;
  EXPECT_EQ(control(file, fd::kRegister, bad), EXDEV);
  bad = c;
  bad.sequence = 0;
  EXPECT_EQ(control(file, fd::kRegister, bad), EINVAL);
  bad = c;
  bad.sequence = 1;
  bad.session_key[0] ^= 1;
  EXPECT_EQ(control(file, fd::kRegister, bad), EACCES);

  c.sequence = 1;
  ASSERT_EQ(control(file, fd::kRegister, c), 0);
  const std::uint32_t reg = c.reg_id;
  ASSERT_NE(reg, 0u);
  fd::Control again = c;
  // The id is cleared so that the one compared below must come from the reply. The same sequence
  // and tag return the existing registration, while the same sequence with another tag is refused
  // as busy.
  again.reg_id = 0;
  ASSERT_EQ(control(file, fd::kRegister, again), 0);
  EXPECT_EQ(again.reg_id, reg);  // a repeated register
  again.tag = 10;
  EXPECT_EQ(control(file, fd::kRegister, again), EBUSY);

  // A ring of the session reads and writes through the descriptor.
  Broker broker(srv.dir + "/broker");
  auto iov = make_iov(4096, 4);
  ClientRing ring(8), other(8);
  broker.add(1, ::dup(iov->fd));
  broker.add(2, ::dup(ring.region().fd));
  broker.add(3, ::dup(ring.doorbell_fd()));
  broker.add(4, ::dup(ring.completion_fd()));
  broker.add(5, ::dup(other.region().fd));
  broker.add(6, ::dup(other.doorbell_fd()));
  broker.add(7, ::dup(other.completion_fd()));
  pb::DfsIovCreateRequest ic;
  *ic.mutable_region() = grant(broker, 1, iov->length);
  ic.set_block_size(4096);
  ic.set_blocks(4);
  pb::DfsIovCreateReply icr;
  ASSERT_TRUE(stub->IovCreate(ctx().get(), ic, &icr).ok());
  // Takes three region numbers in a row, for the ring memory, the doorbell and the completion
  // eventfd: base 5 uses 5, 6 and 7. Both rings share one iov and differ in whether they name the
  // session key.
  auto make_ring = [&](std::uint64_t base, bool with_session) {
    pb::DfsRingCreateRequest rc;
    *rc.mutable_region() = grant(broker, base, 384 + 128 * 8);
    *rc.mutable_doorbell() = grant(broker, base + 1, 8);
    *rc.mutable_completion() = grant(broker, base + 2, 8);
    rc.set_iov_id(icr.iov_id());
    rc.set_entries(8);
    if (with_session) rc.set_fd_session_key(key);
    pb::DfsRingCreateReply rcr;
    return stub->RingCreate(ctx().get(), rc, &rcr).ok();
  };
  ASSERT_TRUE(make_ring(2, true));
  ASSERT_TRUE(make_ring(5, false));
  // Block 1 holds the bytes to write and block 0 receives the read. The read takes the file's
  // second half and the write replaces the first, so the order does not matter and the file ends
  // as 4096 'w' and then 4096 'q'.
  std::memset(iov->base + 64 + 4096, 'w', 4096);
  ASSERT_TRUE(ring.submit({1, reg, 4096, 4096, 64, 1}));
  ASSERT_TRUE(ring.submit({2, reg, 4096, 0, 64 + 4096, 2}));
  auto done = ring.wait(2, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].result, 4096);
  EXPECT_EQ(done[1].result, 4096);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(iov->base + 64), 4096) == std::string(4096, 'q'));
  EXPECT_TRUE(srv.backend->file_data("f") == std::string(4096, 'w') + std::string(4096, 'q'));

  // A ring without the session may not use it; nor may the socket remove it.
  ASSERT_TRUE(other.submit({1, reg, 16, 0, 64, 3}));
  done = other.wait(1, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 1u);
  // The id and the iov are the ones that just worked on the first ring, so the missing session key
  // is what causes the refusal.
  EXPECT_EQ(done[0].status, kDenied);
  pb::DfsUnregisterFileRequest un;
  un.set_reg_id(reg);
  pb::DfsUnregisterFileReply unr;
  EXPECT_EQ(stub->UnregisterFile(ctx().get(), un, &unr).error_message(),
            "POSIX registrations require the fd handoff control");

  // Unregister: "finishing" until the finish job ran, then done; the
  // sequence number cannot be reused.
  fd::Control u = c;
  u.reg_id = 0;
  ASSERT_EQ(control(file, fd::kUnregister, u), 0);
  // Both values are accepted because the finish job may already have run by the time the first
  // call answers.
  EXPECT_TRUE(u.result == 8u || u.result == 0u) << u.result;
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + std::chrono::seconds(5);
  while (u.result != 0 && clock.steady_now() < until) {
    // The reply has replaced u, so the request is built anew from c before each try.
    u = c;
    u.reg_id = 0;
    ASSERT_EQ(control(file, fd::kUnregister, u), 0);
  }
  EXPECT_EQ(u.result, 0u);
  ASSERT_TRUE(ring.submit({1, reg, 16, 0, 64, 4}));
  done = ring.wait(1, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 1u);
  // The ring does have the session, so the answer is invalid rather than denied: the id no longer
  // stands for a registration.
  EXPECT_EQ(done[0].status, kInvalid);
  fd::Control stale = c;
  // c still carries sequence 1, which the finished registration used up. The next register moves
  // on to 2 and gets its own id in the reply.
  EXPECT_EQ(control(file, fd::kRegister, stale), ESTALE);
  fd::Control next = c;
  next.sequence = 2;
  ASSERT_EQ(control(file, fd::kRegister, next), 0);

  // Closing the descriptor revokes its registration.
  ::close(file);
  // The kernel sends the FUSE release without making close() wait for it, so the registration may
  // outlive the close for a moment. The loop keeps reading through it until the id turns invalid;
  // taking one completion per submission keeps the ring from filling.
  const auto until2 = clock.steady_now() + std::chrono::seconds(5);
  std::uint32_t status = 0;
  while (status != kInvalid && clock.steady_now() < until2) {
    ASSERT_TRUE(ring.submit({1, next.reg_id, 16, 0, 64, 5}));
    done = ring.wait(1, std::chrono::seconds(5));
    ASSERT_EQ(done.size(), 1u);
    status = done[0].status;
  }
  EXPECT_EQ(status, kInvalid);
}

// The control ioctl passes the inode's gate first, as a change of the
// inode: it waits for the file's queued writes and answers their retained
// failure; another file's descriptor is unaffected.
TEST(LocalApiFuseBridge, ControlPassesTheInodeGate) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  auto hub = srv.server->hub();
  ASSERT_NE(hub, nullptr);
  srv.put_file("f", 0, 0);
  srv.put_file("g", 0, 0);
  // The 1 MiB write queue lets the 4096-byte write below be acknowledged before the backend has
  // seen it, which is what leaves a failure for the control to report.
  Mounted mnt(srv.backend, qel::node::assembly::dfs_mount::fd_hooks(hub->bridge()), 1 << 20);
  ASSERT_EQ(mnt.error, "");
  const int f = ::open((mnt.dir + "/f").c_str(), O_WRONLY);
  const int g = ::open((mnt.dir + "/g").c_str(), O_RDONLY);
  ASSERT_GE(f, 0);
  ASSERT_GE(g, 0);
  fd::Control c;
  EXPECT_EQ(control(f, fd::kQuery, c), 0);
  // Set after the first query succeeded, so the later EIO can be put down to the queued write and
  // not to the descriptor.
  srv.backend->fail("write", qel_error::Error::from_errno(EIO), 0);
  const std::string bytes(4096, 'w');
  EXPECT_EQ(::write(f, bytes.data(), bytes.size()), 4096);  // queued and acknowledged
  EXPECT_EQ(control(f, fd::kQuery, c), EIO);
  fd::Control other;
  // The backend still fails writes at this point, but g has none queued, so its control goes
  // through.
  EXPECT_EQ(control(g, fd::kQuery, other), 0);
  srv.backend->clear_failures();
  ::close(f);
  ::close(g);
}

}  // namespace
}  // namespace qel::local_testing
