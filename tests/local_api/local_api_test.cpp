// The local data API end to end over its Unix socket, against the memory
// backend: ring I/O, the refusals of the set-up calls, peer credentials and
// the reclamation of a killed client process.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "src/clock/clock.h"
#include "tests/local_api/fixture.h"

namespace qel::local_testing {
namespace {

constexpr std::uint32_t kInvalid = 0x02080002;      // NODE_VFS_INVALID
constexpr std::uint32_t kUnavailable = 0x02080004;  // NODE_VFS_UNAVAILABLE

shm::Submission sub(std::uint32_t op, std::uint32_t reg, std::uint32_t len, std::uint64_t off,
                    std::uint64_t iov_off, std::uint64_t user) {
  return shm::Submission{op, reg, len, off, iov_off, user};
}

TEST(LocalApiRing, WritesAndReadsCompleteWithTheirBytes) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 0, 0);
  auto stub = srv.stub();
  Session s(*stub, srv.dir + "/broker", "//./data", 4096, 8, 8);
  ASSERT_EQ(s.error, "");
  std::uint8_t* blocks = s.iov->base + 64;
  for (int b = 0; b < 2; ++b) std::memset(blocks + b * 4096, 'a' + b, 4096);

  // Two writes, then reads of both blocks back into blocks 2 and 3.
  ASSERT_TRUE(s.ring->submit(sub(2, s.reg_id, 4096, 0, 64, 11)));
  ASSERT_TRUE(s.ring->submit(sub(2, s.reg_id, 4096, 4096, 64 + 4096, 12)));
  auto done = s.ring->wait(2, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(done[i].user_data, 11u + i);
    EXPECT_EQ(done[i].result, 4096);
    EXPECT_EQ(done[i].status, 0u);
    EXPECT_EQ(done[i].opcode, 2u);
  }
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 4096, 4096, 64 + 2 * 4096, 21)));
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 1000, 8000, 64 + 3 * 4096, 22)));  // short at EOF
  done = s.ring->wait(2, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].result, 4096);
  EXPECT_EQ(done[1].result, 8192 - 8000);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(blocks + 2 * 4096), 4096) ==
              std::string(4096, 'b'));
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(blocks + 3 * 4096), 192) ==
              std::string(192, 'b'));
  EXPECT_TRUE(srv.backend->file_data("data") == std::string(4096, 'a') + std::string(4096, 'b'));

  // Failures complete with -1 and a status, in submission order.
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 4096, 0, 64 + 100, 31), false));  // spans blocks
  ASSERT_TRUE(s.ring->submit(sub(1, 999, 10, 0, 64, 32), false));               // no registration
  ASSERT_TRUE(s.ring->submit(sub(3, s.reg_id, 10, 0, 64, 33), false));          // opcode
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 10, 0, 63, 34)));                 // before the blocks
  done = s.ring->wait(4, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(done[i].user_data, 31u + i);
    EXPECT_EQ(done[i].result, -1);
    EXPECT_EQ(done[i].status, kInvalid);
  }

  // Tear-down in the order the hub requires.
  pb::DfsSyncRequest sync;
  sync.mutable_handle()->set_value(s.handle);
  sync.set_barrier(pb::DFS_SYNC_BARRIER_FULL);
  pb::DfsSyncReply synced;
  EXPECT_TRUE(stub->Sync(ctx().get(), sync, &synced).ok());
  pb::DfsCloseRequest close;
  close.mutable_handle()->set_value(s.handle);
  pb::DfsCloseReply closed;
  auto st = stub->Close(ctx().get(), close, &closed);
  EXPECT_EQ(st.error_message(), "handle is still registered for a ring; unregister it first");
  pb::DfsIovDestroyRequest iov_destroy;
  iov_destroy.set_iov_id(s.iov_id);
  pb::DfsIovDestroyReply iov_destroyed;
  EXPECT_EQ(stub->IovDestroy(ctx().get(), iov_destroy, &iov_destroyed).error_message(),
            "iov is still bound to a ring");
  pb::DfsRingDestroyRequest rd;
  rd.set_ring_id(s.ring_id);
  pb::DfsRingDestroyReply rdr;
  EXPECT_TRUE(stub->RingDestroy(ctx().get(), rd, &rdr).ok());
  EXPECT_EQ(stub->RingDestroy(ctx().get(), rd, &rdr).error_message(), "unknown ring id");
  pb::DfsUnregisterFileRequest un;
  un.set_reg_id(s.reg_id);
  pb::DfsUnregisterFileReply unr;
  EXPECT_TRUE(stub->UnregisterFile(ctx().get(), un, &unr).ok());
  EXPECT_TRUE(stub->Close(ctx().get(), close, &closed).ok());
  EXPECT_TRUE(stub->IovDestroy(ctx().get(), iov_destroy, &iov_destroyed).ok());
  EXPECT_EQ(srv.ring_io("submitted"), 8u);
  EXPECT_EQ(srv.ring_io("failed"), 4u);
  EXPECT_EQ(srv.ring_io("bytes"), 3u * 4096 + 192);
  EXPECT_EQ(srv.requests("dfs_close", "error"), 1u);
  EXPECT_EQ(srv.requests("dfs_close", "ok"), 1u);
}

TEST(LocalApiRing, DestroyDrainsPendingAndBatchingWaits) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 8192, 'z');
  auto stub = srv.stub();
  // Must-fill batching of 4: three submissions wait, the fourth releases all.
  Session s(*stub, srv.dir + "/broker", "/data", 4096, 4, 4, 4);
  ASSERT_EQ(s.error, "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 16, 0, 64, i)));
  EXPECT_TRUE(s.ring->wait(1, std::chrono::milliseconds(100)).empty());
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 16, 0, 64 + 4096, 3)));
  EXPECT_EQ(s.ring->wait(4, std::chrono::seconds(5)).size(), 4u);
  // Pending submissions at destroy complete unavailable and are not counted.
  const auto submitted = srv.ring_io("submitted");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 16, 0, 64, 10 + i)));
  pb::DfsRingDestroyRequest rd;
  rd.set_ring_id(s.ring_id);
  pb::DfsRingDestroyReply rdr;
  ASSERT_TRUE(stub->RingDestroy(ctx().get(), rd, &rdr).ok());
  auto drained = s.ring->wait(2, std::chrono::seconds(5));
  ASSERT_EQ(drained.size(), 2u);
  for (const auto& c : drained) {
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.status, kUnavailable);
  }
  EXPECT_EQ(srv.ring_io("submitted"), submitted);
}

// A client thread keeps up to 8 submissions in flight against the worker;
// every completion must carry its own submission's bytes (checked under
// ThreadSanitizer in the thread build).
TEST(LocalApiRing, ClientThreadAndWorkerKeepTheOrderingRules) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 0, 0);
  auto stub = srv.stub();
  Session s(*stub, srv.dir + "/broker", "/data", 4096, 16, 8);
  ASSERT_EQ(s.error, "");
  std::string failure;
  std::thread client([&] {
    constexpr int kOps = 600;
    int sent = 0, seen = 0;
    std::uint8_t* blocks = s.iov->base + 64;
    const auto& clock = *qel::clock::system_clock();
    const auto until = clock.steady_now() + std::chrono::seconds(60);
    while (seen < kOps && clock.steady_now() < until) {
      while (sent < kOps && sent - seen < 8) {
        // Even ops write block (op % 8) with its own fill; odd ones read it
        // back into block 8 + (op % 8).
        const int op = sent;
        const std::uint64_t blk = static_cast<std::uint64_t>(op / 2 % 8);
        if (op % 2 == 0) {
          std::memset(blocks + blk * 4096, op & 0xff, 4096);
          s.ring->submit(sub(2, s.reg_id, 4096, blk * 4096, 64 + blk * 4096, op));
        } else {
          s.ring->submit(sub(1, s.reg_id, 4096, blk * 4096, 64 + (8 + blk) * 4096, op));
        }
        ++sent;
      }
      for (const auto& c : s.ring->wait(1, std::chrono::milliseconds(50))) {
        if (c.user_data != static_cast<std::uint64_t>(seen) || c.result != 4096) {
          failure = "completion " + std::to_string(seen) + " wrong";
          return;
        }
        if (seen % 2 == 1) {
          const std::uint64_t blk = static_cast<std::uint64_t>(seen / 2 % 8);
          const std::uint8_t want = static_cast<std::uint8_t>((seen - 1) & 0xff);
          const std::uint8_t* got = blocks + (8 + blk) * 4096;
          if (got[0] != want || got[4095] != want) {
            failure = "read " + std::to_string(seen) + " has the wrong bytes";
            return;
          }
        }
        ++seen;
      }
    }
    if (seen != kOps) failure = "only " + std::to_string(seen) + " completions";
  });
  client.join();
  EXPECT_EQ(failure, "");
}

struct Refusal {
  const char* what;
  std::function<void(pb::DfsIovCreateRequest&, pb::DfsRingCreateRequest&)> edit;
  bool ring;  // the ring call (else the iov call)
  ::grpc::StatusCode code;
  std::string message;
  std::uint64_t broker_requests;
};

// Each malformed iov or ring request gets its own text; checks that come
// before a fetch cost no broker round trip.
TEST(LocalApiRefusals, LayoutChecksGiveTheirTexts) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  auto stub = srv.stub();
  Broker broker(srv.dir + "/broker");
  auto iov = make_iov(4096, 2);
  auto iov_v2 = make_iov(4096, 2, 2);
  auto unsealed = map_region(64 + 8192, F_SEAL_SHRINK | F_SEAL_GROW);
  ClientRing ring(8), ring_v2(8, 2), ring_blank(8, 1, false);
  broker.add(1, ::dup(iov->fd));
  broker.add(2, ::dup(iov_v2->fd));
  broker.add(3, ::dup(unsealed->fd));
  broker.add(10, ::dup(ring.region().fd));
  broker.add(11, ::dup(ring_v2.region().fd));
  broker.add(12, ::dup(ring_blank.region().fd));
  broker.add(13, ::dup(ring.doorbell_fd()));
  broker.add(14, ::dup(ring.completion_fd()));
  // An iov for the rings to bind to.
  pb::DfsIovCreateRequest good;
  *good.mutable_region() = grant(broker, 1, 64 + 8192);
  good.set_block_size(4096);
  good.set_blocks(2);
  pb::DfsIovCreateReply good_reply;
  ASSERT_TRUE(stub->IovCreate(ctx().get(), good, &good_reply).ok());
  const auto iov_id = good_reply.iov_id();

  const auto INV = ::grpc::StatusCode::INVALID_ARGUMENT;
  const std::vector<Refusal> cases = {
      {"block size low", [](auto& i, auto&) { i.set_block_size(4095); }, false, INV,
       "invalid block_size: must be at least 4096 bytes", 0},
      {"block size high", [](auto& i, auto&) { i.set_block_size(67108865); }, false, INV,
       "invalid block_size: must not exceed 64 MiB", 0},
      {"block size odd",
       [](auto& i, auto&) {
         i.set_block_size(12288);
         i.set_blocks(0);
       },
       false, INV, "invalid block_size: must be a power of two", 0},
      {"blocks 0", [](auto& i, auto&) { i.set_blocks(0); }, false, INV,
       "invalid blocks: must be at least 1", 0},
      {"blocks high", [](auto& i, auto&) { i.set_blocks(1048577); }, false, INV,
       "invalid blocks: must not exceed 1048576", 0},
      {"iov length", [](auto& i, auto&) { i.mutable_region()->set_length(64 + 8191); }, false, INV,
       "iov grant length does not match the block layout", 0},
      {"iov offset", [](auto& i, auto&) { i.mutable_region()->set_region_offset(1); }, false, INV,
       "iov grant must start at offset 0", 0},
      {"iov missing", [](auto& i, auto&) { i.clear_region(); }, false, INV, "missing iov SHM grant",
       0},
      {"iov version", [](auto& i, auto&) { i.mutable_region()->set_region_id(2); }, false, INV,
       "iov header rejected: iov layout mismatch: version 2, block_size 4096, blocks 2", 1},
      {"iov seals", [](auto& i, auto&) { i.mutable_region()->set_region_id(3); }, false, INV,
       "iov region rejected: invalid fd: missing required seals", 1},
      {"entries low", [](auto&, auto& r) { r.set_entries(1); }, true, INV,
       "invalid entries: must be at least 2", 0},
      {"entries high", [](auto&, auto& r) { r.set_entries(131072); }, true, INV,
       "invalid entries: must not exceed 65536", 0},
      {"entries odd", [](auto&, auto& r) { r.set_entries(48); }, true, INV,
       "invalid entries: must be a power of two", 0},
      {"ring length", [](auto&, auto& r) { r.mutable_region()->set_length(1407); }, true, INV,
       "ring grant length does not match the queue layout", 0},
      {"ring offset", [](auto&, auto& r) { r.mutable_region()->set_region_offset(1); }, true, INV,
       "ring grant must start at offset 0", 0},
      {"ring version", [](auto&, auto& r) { r.mutable_region()->set_region_id(11); }, true, INV,
       "ring header rejected: ring layout mismatch: version 2, entries 8", 3},
      {"ring blank", [](auto&, auto& r) { r.mutable_region()->set_region_id(12); }, true, INV,
       "ring header rejected: ring header is not initialized", 3},
      {"no doorbell", [](auto&, auto& r) { r.clear_doorbell(); }, true, INV,
       "missing ring doorbell grant", 1},
      {"doorbell overflow",
       [](auto&, auto& r) {
         r.mutable_doorbell()->set_region_offset(~0ull);
         r.mutable_doorbell()->set_length(0);
       },
       true, INV, "SHM range overflows", 1},
      {"io depth", [](auto&, auto& r) { r.set_io_depth(257); }, true, INV,
       "ring io_depth rejected: invalid io_depth: batching target must not exceed 256 in "
       "absolute value",
       3},
      {"must fill", [](auto&, auto& r) { r.set_io_depth(16); }, true, INV,
       "ring io_depth rejected: invalid io_depth: must-fill batching cannot exceed the ring entry "
       "count",
       3},
      {"unknown iov", [](auto&, auto& r) { r.set_iov_id(999); }, true, INV,
       "unknown iov id for ring", 3},
  };
  for (const auto& c : cases) {
    pb::DfsIovCreateRequest i = good;
    pb::DfsRingCreateRequest r;
    *r.mutable_region() = grant(broker, 10, 384 + 128 * 8);
    *r.mutable_doorbell() = grant(broker, 13, 8);
    *r.mutable_completion() = grant(broker, 14, 8);
    r.set_entries(8);
    r.set_iov_id(iov_id);
    c.edit(i, r);
    const auto before = broker.requests();
    ::grpc::Status st;
    if (c.ring) {
      pb::DfsRingCreateReply reply;
      st = stub->RingCreate(ctx().get(), r, &reply);
    } else {
      pb::DfsIovCreateReply reply;
      st = stub->IovCreate(ctx().get(), i, &reply);
    }
    EXPECT_EQ(st.error_code(), c.code) << c.what;
    EXPECT_EQ(st.error_message(), c.message) << c.what;
    EXPECT_EQ(broker.requests() - before, c.broker_requests) << c.what;
  }
  // The broker saw exactly the record "QEL1", length 3, "tok", session 7, region.
  const auto rec = broker.last_record();
  ASSERT_EQ(rec.size(), 27u);
  EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), "QEL1");
  EXPECT_EQ(rec[7], 3);
  EXPECT_EQ(std::string(rec.begin() + 8, rec.begin() + 11), "tok");
  EXPECT_EQ(rec[18], 7);
  // A failed creation after the iov lookup used up its ring id.
  pb::DfsRingCreateRequest r;
  *r.mutable_region() = grant(broker, 10, 384 + 128 * 8);
  *r.mutable_doorbell() = grant(broker, 13, 8);
  *r.mutable_completion() = grant(broker, 14, 8);
  r.set_entries(8);
  r.set_iov_id(iov_id);
  pb::DfsRingCreateReply reply;
  ASSERT_TRUE(stub->RingCreate(ctx().get(), r, &reply).ok());
  EXPECT_EQ(reply.ring_id(), 3u);  // two header failures took ids 1 and 2
}

TEST(LocalApiRefusals, OpenPathsAndAccess) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 10, 'x');
  auto stub = srv.stub();
  struct Case {
    std::string path;
    int access;
    std::string message;  // empty: opens
  } cases[] = {
      {"/", 1, "path must name a file"},
      {"//./", 1, "path must name a file"},
      {"data", 1, "path must be absolute"},
      {"", 1, "path must be absolute"},
      {"/../data", 1, "path must not contain parent traversal"},
      {"/data", 0, "open requires an explicit read-only or read-write access"},
      {"/data", 3, "open requires an explicit read-only or read-write access"},
      {"/./data", 1, ""},
  };
  std::string last;
  for (const auto& c : cases) {
    pb::DfsOpenRequest req;
    req.set_path(c.path);
    req.set_access(static_cast<pb::DfsOpenAccess>(c.access));
    pb::DfsOpenReply rep;
    auto st = stub->Open(ctx().get(), req, &rep);
    EXPECT_EQ(st.error_message(), c.message) << c.path;
    if (st.ok()) {
      EXPECT_EQ(rep.size(), 10u);
      EXPECT_EQ(rep.handle().value().size(), 16u);
      EXPECT_NE(rep.handle().value(), last);
      last = rep.handle().value();
    }
  }
  pb::DfsSyncRequest sync;
  sync.mutable_handle()->set_value(last);
  pb::DfsSyncReply synced;
  EXPECT_EQ(stub->Sync(ctx().get(), sync, &synced).error_message(),
            "sync requires an explicit data or full barrier");
  sync.clear_handle();
  sync.set_barrier(pb::DFS_SYNC_BARRIER_DATA);
  EXPECT_EQ(stub->Sync(ctx().get(), sync, &synced).error_message(), "missing DFS file handle");
  EXPECT_EQ(srv.requests("dfs_open", "error"), 7u);
}

TEST(LocalApiRefusals, WithoutABackendEveryCallIsUnwired) {
  Server srv(false);
  ASSERT_TRUE(srv.server.has_value());
  auto stub = srv.stub();
  pb::DfsOpenRequest req;
  pb::DfsOpenReply rep;
  auto st = stub->Open(ctx().get(), req, &rep);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "DFS local SDK backend is not wired");
  pb::DfsFdSessionRequest fs;
  pb::DfsFdSessionReply fsr;
  EXPECT_EQ(stub->FdSession(ctx().get(), fs, &fsr).error_message(),
            "DFS local SDK backend is not wired");
}

// Connects to `path` as uid/gid 65534 in a child process and hands the
// connected socket back (its credentials are fixed at connect); -errno on
// a refused connect.
int connect_as_nobody(const std::string& path) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
  const pid_t child = ::fork();
  if (child == 0) {
    int result = 0;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      result = -EPERM;
    }
    int fd = -1;
    if (result == 0) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.data(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) result = -errno;
    }
    iovec iov{&result, sizeof result};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (result == 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    (void)::sendmsg(sv[1], &msg, 0);
    ::_exit(0);
  }
  ::close(sv[1]);
  int result = -EIO;
  iovec iov{&result, sizeof result};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(sv[0], &msg, 0);
  ::close(sv[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (n <= 0) return -EIO;
  if (result != 0) return result;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr) return -EIO;
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return fd;
}

TEST(LocalApiPeers, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  // The socket is the owner's alone.
  EXPECT_EQ(connect_as_nobody(srv.socket), -EACCES);

  // Opened up by hand, the handlers still see the other uid and refuse
  // descriptor sessions to it.
  ASSERT_EQ(::chmod(srv.socket.c_str(), 0666), 0);
  ASSERT_EQ(::chmod((srv.dir + "/node").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(srv.dir.c_str(), 0755), 0);
  const int fd = connect_as_nobody(srv.socket);
  ASSERT_GE(fd, 0) << fd;
  auto other = pb::DfsLocalData::NewStub(::grpc::CreateInsecureChannelFromFd("local", fd));
  const std::string key(16, '\x5a');
  pb::DfsFdSessionRequest req;
  req.set_key(key);
  pb::DfsFdSessionReply rep;
  auto st = other->FdSession(ctx().get(), req, &rep);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "local fd session requires the Node owner");

  // The owner gets the control key; the other uid cannot use the session.
  auto stub = srv.stub();
  ASSERT_TRUE(stub->FdSession(ctx().get(), req, &rep).ok());
  EXPECT_EQ(rep.control_key().size(), 16u);
  pb::DfsRingCreateRequest ring;
  ring.set_fd_session_key(key);
  pb::DfsRingCreateReply ring_reply;
  EXPECT_EQ(other->RingCreate(ctx().get(), ring, &ring_reply).error_message(),
            "unknown local SDK session");
  req.set_key(std::string(15, 'k'));
  EXPECT_EQ(stub->FdSession(ctx().get(), req, &rep).error_message(), "invalid SDK session key");
  req.set_key(std::string(16, '\0'));
  EXPECT_EQ(stub->FdSession(ctx().get(), req, &rep).error_message(),
            "local fd session requires the Node owner");
}

// A client process that builds a handle, a registration, an iov and a ring
// and is then killed leaves nothing behind.
TEST(LocalApiReclaim, KilledClientIsReclaimedAndCounted) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 4096, 'r');
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execl(QEL_LOCAL_CLIENT_BIN, QEL_LOCAL_CLIENT_BIN, srv.socket.c_str(),
            (srv.dir + "/child-broker").c_str(), "/data", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[64] = {};
  pollfd p{out[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 20000), 0);
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  ::close(out[0]);
  ASSERT_EQ(std::string(buf), "ready\n");
  // A second client's resources stay.
  auto stub = srv.stub();
  Session mine(*stub, srv.dir + "/broker", "/data", 4096, 2, 4);
  ASSERT_EQ(mine.error, "");

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const char* events[] = {"reclaimed_ring", "reclaimed_registration", "reclaimed_handle",
                          "reclaimed_iov"};
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + std::chrono::seconds(10);
  auto all_one = [&] {
    for (const char* e : events) {
      if (srv.ring_io(e) != 1) return false;
    }
    return true;
  };
  while (!all_one() && clock.steady_now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* e : events) EXPECT_EQ(srv.ring_io(e), 1u) << e;
  // Its handle was released (the memory backend counts open handles through
  // the file staying usable) and this client's ring still works.
  ASSERT_TRUE(mine.ring->submit(sub(1, mine.reg_id, 4096, 0, 64, 1)));
  auto done = mine.ring->wait(1, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 4096);
}

}  // namespace
}  // namespace qel::local_testing
