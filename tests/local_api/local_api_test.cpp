// The local data API end to end over its Unix socket, against the memory
// backend: ring I/O, the refusals of the set-up calls, peer credentials and
// the reclamation of a killed client process.

#include <fcntl.h>
#include <grp.h>
#include <grpc/compression.h>
#include <grpcpp/generic/generic_stub.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <thread>

#include "lib/clock/clock.h"
#include "src/runtime/executor/executor_asio.h"
#include "tests/local_api/fixture.h"

namespace qel::local_testing {
namespace {

// Completion status codes, compared with the status field of a ring completion. The client reads
// them from the ring itself, so they are plain integers rather than gRPC statuses. A successful
// completion carries status 0.
constexpr std::uint32_t kInvalid = 0x02080002;      // NODE_VFS_INVALID
constexpr std::uint32_t kUnavailable = 0x02080004;  // NODE_VFS_UNAVAILABLE

// Fills a submission positionally, so the argument order here must match the field order of
// shm::Submission. In these tests op 1 reads, op 2 writes and op 3 is refused. iov_off counts from
// the start of the shared region, not from the first block, and user comes back unchanged in the
// completion's user_data.
shm::Submission sub(std::uint32_t op, std::uint32_t reg, std::uint32_t len, std::uint64_t off,
                    std::uint64_t iov_off, std::uint64_t user) {
  return shm::Submission{op, reg, len, off, iov_off, user};
}

// Walks one ring through success, a short read, refusals and tear-down, then checks the counters
// against the exact number of operations sent. Adding or removing a submission or a Close call
// here means updating the totals at the end.
TEST(LocalApiRing, WritesAndReadsCompleteWithTheirBytes) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 0, 0);
  auto stub = srv.stub();
  Session s(*stub, srv.dir + "/broker", "//./data", 4096, 8, 8);
  ASSERT_EQ(s.error, "");
  // The blocks begin 64 bytes into the region, after its header. A submission that addresses block
  // n therefore passes 64 + n * 4096, while this pointer is indexed with n * 4096 alone.
  std::uint8_t* blocks = s.iov->base + 64;
  for (int b = 0; b < 2; ++b) std::memset(blocks + b * 4096, 'a' + b, 4096);

  // Two writes, then reads of both blocks back into blocks 2 and 3.
  ASSERT_TRUE(s.ring->submit(sub(2, s.reg_id, 4096, 0, 64, 11)));
  // The file starts empty, so these two writes also extend it: the first covers bytes 0 to 4095
  // and the second 4096 to 8191. The later reads depend on the resulting size of 8192.
  ASSERT_TRUE(s.ring->submit(sub(2, s.reg_id, 4096, 4096, 64 + 4096, 12)));
  auto done = s.ring->wait(2, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 2u);
  // The user_data check fixes the order as well as the content: completion 0 must carry 11 and
  // completion 1 must carry 12.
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
  // The read asks for 1000 bytes at offset 8000 of an 8192-byte file, so the result is the 192
  // bytes that exist. It is a success with a smaller count, not a failure.
  EXPECT_EQ(done[1].result, 8192 - 8000);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(blocks + 2 * 4096), 4096) ==
              std::string(4096, 'b'));
  // Offset 8000 lies in the second half of the file, which was filled with 'b', so all 192
  // returned bytes must be 'b'.
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(blocks + 3 * 4096), 192) ==
              std::string(192, 'b'));
  EXPECT_TRUE(srv.backend->file_data("data") == std::string(4096, 'a') + std::string(4096, 'b'));

  // Failures complete with -1 and a status, in submission order.
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 4096, 0, 64 + 100, 31), false));  // spans blocks
  // Each refused submission breaks a single rule. The one before this starts 100 bytes into block
  // 0 and asks for 4096, so it runs 100 bytes past the block's end at 64 + 4096. The last one
  // starts at 63, one byte short of the first block.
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
  // The handle stays usable after failed submissions: a full barrier on it still succeeds while
  // the file is registered and the ring is alive.
  sync.mutable_handle()->set_value(s.handle);
  sync.set_barrier(pb::DFS_SYNC_BARRIER_FULL);
  pb::DfsSyncReply synced;
  EXPECT_TRUE(stub->Sync(ctx().get(), sync, &synced).ok());
  pb::DfsCloseRequest close;
  close.mutable_handle()->set_value(s.handle);
  pb::DfsCloseReply closed;
  // The close is tried too early on purpose. The registration made for the ring pins the handle,
  // so the call must fail and leave the handle open, because the same request is sent again below
  // and has to succeed.
  auto st = stub->Close(ctx().get(), close, &closed);
  EXPECT_EQ(st.error_message(), "handle is still registered for a ring; unregister it first");
  pb::DfsIovDestroyRequest iov_destroy;
  iov_destroy.set_iov_id(s.iov_id);
  pb::DfsIovDestroyReply iov_destroyed;
  // The ring holds its iov in the same way, so the iov can be destroyed only once the ring is
  // gone.
  EXPECT_EQ(stub->IovDestroy(ctx().get(), iov_destroy, &iov_destroyed).error_message(),
            "iov is still bound to a ring");
  pb::DfsRingDestroyRequest rd;
  rd.set_ring_id(s.ring_id);
  pb::DfsRingDestroyReply rdr;
  EXPECT_TRUE(stub->RingDestroy(ctx().get(), rd, &rdr).ok());
  // Repeating the destroy shows that the id was forgotten: the second call is an error, not a
  // silent success.
  EXPECT_EQ(stub->RingDestroy(ctx().get(), rd, &rdr).error_message(), "unknown ring id");
  pb::DfsUnregisterFileRequest un;
  un.set_reg_id(s.reg_id);
  pb::DfsUnregisterFileReply unr;
  // Destroying the ring does not drop the file registration. It has to be removed by its own call
  // before the close that was refused earlier can go through.
  EXPECT_TRUE(stub->UnregisterFile(ctx().get(), un, &unr).ok());
  EXPECT_TRUE(stub->Close(ctx().get(), close, &closed).ok());
  EXPECT_TRUE(stub->IovDestroy(ctx().get(), iov_destroy, &iov_destroyed).ok());
  // Two writes, two reads and four refused submissions make 8, so refused ones count as submitted
  // too. Bytes add up over both directions: 4096 + 4096 written, 4096 + 192 read, which is 3 *
  // 4096 + 192 = 12480.
  EXPECT_EQ(srv.ring_io("submitted"), 8u);
  EXPECT_EQ(srv.ring_io("failed"), 4u);
  EXPECT_EQ(srv.ring_io("bytes"), 3u * 4096 + 192);
  // The early close and the repeated one are counted separately, one under each outcome.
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
  // An empty result after 100 ms shows that three submissions do not reach the target of four. The
  // wait must stay short, since it runs to its full length whenever the test passes.
  EXPECT_TRUE(s.ring->wait(1, std::chrono::milliseconds(100)).empty());
  ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 16, 0, 64 + 4096, 3)));
  EXPECT_EQ(s.ring->wait(4, std::chrono::seconds(5)).size(), 4u);
  // Pending submissions at destroy complete unavailable and are not counted.
  const auto submitted = srv.ring_io("submitted");
  // Two submissions stay below the batch target of four, so they are still waiting when the
  // destroy arrives. With four or more they would be released as a batch and the drain would have
  // nothing to show.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.ring->submit(sub(1, s.reg_id, 16, 0, 64, 10 + i)));
  pb::DfsRingDestroyRequest rd;
  rd.set_ring_id(s.ring_id);
  pb::DfsRingDestroyReply rdr;
  ASSERT_TRUE(stub->RingDestroy(ctx().get(), rd, &rdr).ok());
  // The client can still read completions after RingDestroy has returned, because its own mapping
  // of the ring outlives the server's use of it. No submission is lost without an answer: both
  // come back as failures.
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
  // Written by the client thread and read after join, which orders the two accesses. The thread
  // records its first problem here and returns, and the assertion is made on the main thread.
  std::string failure;
  std::thread client([&] {
    constexpr int kOps = 600;
    int sent = 0, seen = 0;
    std::uint8_t* blocks = s.iov->base + 64;
    const auto& clock = *qel::clock::system_clock();
    // A limit of 60 seconds for the whole run. Without it a lost completion would leave the thread
    // looping for ever and join would never return.
    const auto until = clock.steady_now() + std::chrono::seconds(60);
    while (seen < kOps && clock.steady_now() < until) {
      // At most 8 operations are unanswered at once. Ops that share a block are 16 apart: op 16
      // reuses block 0 and is sent only once seen is at least 9, when ops 0 and 1 are finished and
      // checked. A larger window could overwrite bytes still in use.
      while (sent < kOps && sent - seen < 8) {
        // Even ops write block (op % 8) with its own fill; odd ones read it
        // back into block 8 + (op % 8).
        const int op = sent;
        // Each pair of ops shares one block: ops 0 and 1 use block 0, ops 2 and 3 block 1, up to
        // ops 14 and 15 on block 7, then op 16 starts again at block 0.
        const std::uint64_t blk = static_cast<std::uint64_t>(op / 2 % 8);
        if (op % 2 == 0) {
          // The fill has to be in shared memory before the submission is published, since the
          // worker may read the block as soon as it sees the entry. That ordering between the two
          // threads is what the test exercises.
          std::memset(blocks + blk * 4096, op & 0xff, 4096);
          s.ring->submit(sub(2, s.reg_id, 4096, blk * 4096, 64 + blk * 4096, op));
        } else {
          s.ring->submit(sub(1, s.reg_id, 4096, blk * 4096, 64 + (8 + blk) * 4096, op));
        }
        ++sent;
      }
      // The wait is cut at 50 ms so that the loop comes back to check its overall deadline even
      // when nothing completes.
      for (const auto& c : s.ring->wait(1, std::chrono::milliseconds(50))) {
        // Completions must arrive in submission order, so the next one has to carry the number
        // seen. A full 4096 is expected even for the reads, because each read follows the write of
        // the same block in the queue.
        if (c.user_data != static_cast<std::uint64_t>(seen) || c.result != 4096) {
          failure = "completion " + std::to_string(seen) + " wrong";
          return;
        }
        if (seen % 2 == 1) {
          const std::uint64_t blk = static_cast<std::uint64_t>(seen / 2 % 8);
          // A read expects the fill of the write just before it. For op 301 that is op 300, whose
          // fill is 300 & 0xff = 44, and both use block 150 % 8 = 6. Stale data from 16 ops
          // earlier would show 28 instead.
          const std::uint8_t want = static_cast<std::uint8_t>((seen - 1) & 0xff);
          const std::uint8_t* got = blocks + (8 + blk) * 4096;
          // The first and last byte are compared, which catches a copy that had not reached the
          // end of the block when its completion was published.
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

// One row of the table of refused set-up calls. Both requests start out well formed and edit
// spoils what the row is about, so the expected text can be tied to that one change.
struct Refusal {
  const char* what;
  std::function<void(pb::DfsIovCreateRequest&, pb::DfsRingCreateRequest&)> edit;
  bool ring;  // the ring call (else the iov call)
  ::grpc::StatusCode code;
  std::string message;
  // Broker round trips the call may cost. This pins the order of the checks: 0 means refused
  // before any descriptor was fetched.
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
  // The third argument puts version 2 in the header while the layout stays the same size. The
  // grant length check therefore passes and the header check is the one that answers.
  auto iov_v2 = make_iov(4096, 2, 2);
  // Same length as a good iov of two 4096-byte blocks, but sealed against shrinking and growing
  // alone, which is not enough for the server. The refusal can come only after the descriptor has
  // been fetched, hence one round trip in its row.
  auto unsealed = map_region(64 + 8192, F_SEAL_SHRINK | F_SEAL_GROW);
  ClientRing ring(8), ring_v2(8, 2), ring_blank(8, 1, false);
  // The broker gets duplicates, so the descriptors inside the region and ring objects stay open on
  // their own. Ids 1 to 3 name iov regions, 10 to 12 ring regions, 13 the doorbell and 14 the
  // completion descriptor; the rows below pick a broken object by its id.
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
  // This iov has to exist before the table runs, since every ring row binds to it unless the row
  // changes the id. It is also why the same request can serve as the valid starting point for the
  // iov rows.
  ASSERT_TRUE(stub->IovCreate(ctx().get(), good, &good_reply).ok());
  const auto iov_id = good_reply.iov_id();

  const auto INV = ::grpc::StatusCode::INVALID_ARGUMENT;
  // Limits are probed just past the edge: 4095 under 4096, 67108865 over 64 MiB, 1407 against a
  // ring length of 384 + 128 * 8 = 1408. A ring call fetches three descriptors, so 3 marks checks
  // made after all of them, such as the header version, and 1 marks a refusal between the region
  // and the doorbell.
  const std::vector<Refusal> cases = {
      {"block size low", [](auto& i, auto&) { i.set_block_size(4095); }, false, INV,
       "invalid block_size: must be at least 4096 bytes", 0},
      {"block size high", [](auto& i, auto&) { i.set_block_size(67108865); }, false, INV,
       "invalid block_size: must not exceed 64 MiB", 0},
      {"block size odd",
       [](auto& i, auto&) {
         // 12288 is 3 * 4096, above the minimum but not a power of two. The block count is made
         // invalid as well, which shows that the block size is judged first.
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
         // The ring region has already been fetched by now, which is the one round trip counted.
         // The doorbell's range is refused before its own descriptor is requested.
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
    // Both requests are rebuilt for each row, so an edit cannot leak into the next one. 384 + 128
    // * 8 is the region length for the 8 entries set below.
    pb::DfsRingCreateRequest r;
    *r.mutable_region() = grant(broker, 10, 384 + 128 * 8);
    *r.mutable_doorbell() = grant(broker, 13, 8);
    *r.mutable_completion() = grant(broker, 14, 8);
    r.set_entries(8);
    r.set_iov_id(iov_id);
    c.edit(i, r);
    // The broker's counter runs over the whole test, so each row compares the difference across
    // its own call.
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
  // 4 bytes of tag, 4 of length, 3 of token, 8 of session and 8 of region give 27. The numbers are
  // big-endian: the length 3 sits in the last of bytes 4 to 7, and session 7 in the last of bytes
  // 11 to 18.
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
  // The unedited request must succeed, which shows that the refusals above came from the edits.
  // Its id also tells which failures draw an id: moving the id allocation before or after another
  // check changes the 3.
  ASSERT_TRUE(stub->RingCreate(ctx().get(), r, &reply).ok());
  EXPECT_EQ(reply.ring_id(), 3u);  // two header failures took ids 1 and 2
}

TEST(LocalApiRefusals, OpenPathsAndAccess) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 10, 'x');
  auto stub = srv.stub();
  // Seven rows are refused and the last one opens, which is where the error count of 7 at the end
  // comes from. Paths made of nothing but slashes and dots name no file, while a lone dot
  // component before a name is dropped.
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
    // The cast lets the table send numbers with no accepted meaning, here 0 and 3. An unset access
    // is thus refused rather than read as a default.
    req.set_access(static_cast<pb::DfsOpenAccess>(c.access));
    pb::DfsOpenReply rep;
    auto st = stub->Open(ctx().get(), req, &rep);
    // A successful status has an empty message, so one comparison serves both the refused rows and
    // the one that opens.
    EXPECT_EQ(st.error_message(), c.message) << c.path;
    if (st.ok()) {
      EXPECT_EQ(rep.size(), 10u);
      EXPECT_EQ(rep.handle().value().size(), 16u);
      EXPECT_NE(rep.handle().value(), last);
      last = rep.handle().value();
    }
  }
  // The handle is valid and the barrier is left unset, so the barrier check has to answer. The
  // next call swaps the two, with a barrier set and no handle, to reach the other check.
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

// The requests are left empty, which would fail other checks on a wired server. Getting the same
// text from two different calls shows that the missing backend is reported before the arguments
// are looked at.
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
  // The pair carries the child's result back: an int that is 0 or -errno, and on success the
  // connected socket as ancillary data.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
  const pid_t child = ::fork();
  if (child == 0) {
    int result = 0;
    // The order matters. Supplementary groups and the gid go first, because once the uid is no
    // longer root the process may not change them. Setting the real, effective and saved ids
    // together leaves no way back to root.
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
    // The result travels as ordinary data, so at least one byte goes with the descriptor; on a
    // stream socket, ancillary data needs real data to ride on.
    iovec iov{&result, sizeof result};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The control buffer is attached only when there is a connected socket to pass. On failure the
    // parent receives the bare error number and returns it before looking for a descriptor.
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
  // Stays -EIO unless the child's message overwrites it. The parent has closed its copy of the
  // sending end, so a child that dies without sending gives end of file here instead of a wait
  // without end.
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
  // The child's own error is returned before the control data is examined, so a refused connect
  // keeps its errno, for example -EACCES.
  if (result != 0) return result;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr) return -EIO;
  int fd;
  // The kernel has installed a new descriptor in this process, so the number may differ from the
  // child's, and the child's exit does not close the connection. The caller owns it. memcpy is
  // used because the control data need not be aligned for an int.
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
  // Connecting needs search permission on each directory above the socket as well as write
  // permission on the socket itself, so the two directories are opened too.
  ASSERT_EQ(::chmod((srv.dir + "/node").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(srv.dir.c_str(), 0755), 0);
  const int fd = connect_as_nobody(srv.socket);
  ASSERT_GE(fd, 0) << fd;
  // The channel runs over the socket the child connected. The calls are made by this root process,
  // yet the server sees the peer as uid 65534, because the credentials were taken at connect.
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
  // The same key that was refused to the other uid is accepted from the owner, so the refused call
  // did not claim it.
  ASSERT_TRUE(stub->FdSession(ctx().get(), req, &rep).ok());
  EXPECT_EQ(rep.control_key().size(), 16u);
  pb::DfsRingCreateRequest ring;
  ring.set_fd_session_key(key);
  pb::DfsRingCreateReply ring_reply;
  // The request holds nothing but the session key, so the session lookup has to answer before any
  // layout check. The other uid hears that the session is unknown, although the owner has just
  // created it with this key.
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
  // The client has to be a separate program: killing it closes its connection without any
  // tear-down call, which a client inside this process could not imitate. If the exec fails, the
  // child exits with 127 and the pipe closes, so the read below returns 0 and the test stops.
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
  // The client writes its line once it is set up, so the kill comes when there is something to
  // reclaim. Poll limits the wait to 20 seconds should the client hang.
  ASSERT_GT(::poll(&p, 1, 20000), 0);
  // One byte of the zeroed buffer is left unread so that it is still a terminated string when
  // compared.
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  ::close(out[0]);
  ASSERT_EQ(std::string(buf), "ready\n");
  // A second client's resources stay.
  auto stub = srv.stub();
  // Opened before the kill, so both clients hold the same kinds of resource at the same time. The
  // counters must reach exactly 1, and a server that swept this session too would count 2.
  Session mine(*stub, srv.dir + "/broker", "/data", 4096, 2, 4);
  ASSERT_EQ(mine.error, "");

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const char* events[] = {"reclaimed_ring", "reclaimed_registration", "reclaimed_handle",
                          "reclaimed_iov"};
  const auto& clock = *qel::clock::system_clock();
  const auto until = clock.steady_now() + std::chrono::seconds(10);
  // Reclamation runs in the server after it notices the lost connection, so the counters change
  // some time after waitpid returns. They are polled together, because one may move before
  // another.
  auto all_one = [&] {
    for (const char* e : events) {
      if (srv.ring_io(e) != 1) return false;
    }
    return true;
  };
  while (!all_one() && clock.steady_now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked again one by one, so that a failure names the counter that is missing or went past 1.
  for (const char* e : events) EXPECT_EQ(srv.ring_io(e), 1u) << e;
  // Its handle was released (the memory backend counts open handles through
  // the file staying usable) and this client's ring still works.
  ASSERT_TRUE(mine.ring->submit(sub(1, mine.reg_id, 4096, 0, 64, 1)));
  auto done = mine.ring->wait(1, std::chrono::seconds(5));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, 4096);
}

// ---- The diagnostic LocalData service ----

// A probe written from one region and read back into another, at offsets
// inside both; it works on a node without the DFS backend.
TEST(LocalApiDiagnostic, WriteThenReadMovesBytesThroughTheGrantedRegions) {
  Server srv(false);
  ASSERT_TRUE(srv.server.has_value());
  auto stub = srv.data_stub();
  Broker broker(srv.dir + "/broker");
  // Source and target are separate regions, so the bytes can appear in the second only by way of
  // the store. The different offsets, 100 and 7, would expose a handler that ignored the grant's
  // offset.
  auto src = map_region(4096);
  auto dst = map_region(4096);
  ASSERT_NE(src->base, nullptr);
  ASSERT_NE(dst->base, nullptr);
  broker.add(1, ::dup(src->fd));
  broker.add(2, ::dup(dst->fd));
  std::memcpy(src->base + 100, "probe-bytes!", 12);

  pb::LocalWriteRequest w;
  w.set_name(".probe_1-a.b");
  w.set_file_offset(10);
  w.set_length(12);
  *w.mutable_source() = grant(broker, 1, 12, 100);
  pb::LocalWriteReply wr;
  auto st = stub->Write(ctx().get(), w, &wr);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(wr.written(), 12u);

  // The 10-byte gap before the written bytes reads back as zeros.
  pb::LocalReadRequest r;
  r.set_name(".probe_1-a.b");
  r.set_file_offset(0);
  // 10 bytes of gap plus the 12 written make 22, the whole file. The request length and the grant
  // length have to agree.
  r.set_length(22);
  *r.mutable_target() = grant(broker, 2, 22, 7);
  pb::LocalReadReply rr;
  st = stub->Read(ctx().get(), r, &rr);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(rr.length(), 22u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dst->base + 7), 22),
            std::string(10, '\0') + "probe-bytes!");
  EXPECT_EQ(srv.requests("diagnostic_write", "ok"), 1u);
  EXPECT_EQ(srv.requests("diagnostic_read", "ok"), 1u);
}

// A row of the diagnostic table. edit receives both requests, and write selects which of them is
// sent. Code UNKNOWN and an empty message stand for "do not compare", used where the refusal
// itself is what matters.
struct DiagnosticRefusal {
  const char* what;
  bool write;
  std::function<void(pb::LocalReadRequest&, pb::LocalWriteRequest&)> edit;
  ::grpc::StatusCode code;
  std::string message;
  std::uint64_t broker_requests;  // round trips the call costs
};

// Each refusal with its status; grant checks and store failures of a read
// come before any broker round trip.
TEST(LocalApiDiagnostic, RefusalsGiveTheirStatusesAndAreCounted) {
  Server srv(false);
  ASSERT_TRUE(srv.server.has_value());
  auto stub = srv.data_stub();
  Broker broker(srv.dir + "/broker");
  auto region = map_region(8192);
  auto unsealed = map_region(4096, 0);
  broker.add(1, ::dup(region->fd));
  broker.add(2, ::dup(unsealed->fd));
  // A probe file of 8 bytes.
  ASSERT_TRUE(srv.probes->write_blocking("eight", 0, std::vector<std::uint8_t>(8, 'e')));
  ASSERT_EQ(::mkdir((srv.probes->root() + "/adir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("eight", (srv.probes->root() + "/link").c_str()), 0);

  using C = ::grpc::StatusCode;
  // Reads open and check the file before fetching the descriptor, so their store failures cost no
  // round trip. Writes fetch first, which is why the link and the overflowing range cost one. That
  // range starts at UINT64_MAX - 2 and is 8 long, so its end does not fit in 64 bits.
  const std::vector<DiagnosticRefusal> cases = {
      {"read without target", false, [](auto& r, auto&) { r.clear_target(); }, C::INVALID_ARGUMENT,
       "missing SHM target grant", 0},
      {"read length differs from grant", false, [](auto& r, auto&) { r.set_length(7); },
       C::INVALID_ARGUMENT, "request length does not match SHM grant", 0},
      {"read of a missing probe", false, [](auto& r, auto&) { r.set_name("never"); }, C::NOT_FOUND,
       "No such file or directory (os error 2)", 0},
      {"read past the end", false, [](auto& r, auto&) { r.set_file_offset(1); },
       C::INVALID_ARGUMENT, "requested range is outside the file", 0},
      {"read of a bad name", false, [](auto& r, auto&) { r.set_name("a/b"); }, C::INVALID_ARGUMENT,
       "name must be one trusted path component", 0},
      {"read of a directory", false, [](auto& r, auto&) { r.set_name("adir"); },
       C::FAILED_PRECONDITION, "target is not a regular file", 0},
      {"read into an unsealed region", false,
       [](auto& r, auto&) { r.mutable_target()->set_region_id(2); }, C::INVALID_ARGUMENT,
       "invalid fd: missing required seals", 1},
      {"read of an unknown region", false,
       [](auto& r, auto&) { r.mutable_target()->set_region_id(9); }, C::INVALID_ARGUMENT,
       "fd broker protocol error: expected exactly one complete fd grant", 1},
      {"write without source", true, [](auto&, auto& w) { w.clear_source(); }, C::INVALID_ARGUMENT,
       "missing SHM source grant", 0},
      {"write length differs from grant", true, [](auto&, auto& w) { w.set_length(9); },
       C::INVALID_ARGUMENT, "request length does not match SHM grant", 0},
      {"write over 1 MiB", true,
       [](auto&, auto& w) {
         // Both lengths are raised to one byte over 1 MiB. If they differed, the mismatch check
         // would answer instead of the size limit. The region behind the grant is much smaller,
         // but it is never fetched.
         w.set_length(1048577);
         w.mutable_source()->set_length(1048577);
       },
       C::INVALID_ARGUMENT, "transfer exceeds 1MiB", 0},
      {"write through a link", true, [](auto&, auto& w) { w.set_name("link"); }, C::UNKNOWN, "", 1},
      {"write whose range overflows", true,
       [](auto&, auto& w) { w.set_file_offset(UINT64_MAX - 2); }, C::INVALID_ARGUMENT,
       "requested range is outside the file", 1},
  };
  // Counted from the rows as they run, so adding a row to the table needs no change to the counter
  // checks.
  std::uint64_t read_errors = 0, write_errors = 0;
  for (const auto& c : cases) {
    pb::LocalReadRequest r;
    r.set_name("eight");
    r.set_length(8);
    *r.mutable_target() = grant(broker, 1, 8);
    pb::LocalWriteRequest w;
    w.set_name("eight");
    w.set_length(8);
    *w.mutable_source() = grant(broker, 1, 8);
    c.edit(r, w);
    const auto before = broker.requests();
    ::grpc::Status st;
    if (c.write) {
      pb::LocalWriteReply rep;
      st = stub->Write(ctx().get(), w, &rep);
      ++write_errors;
    } else {
      pb::LocalReadReply rep;
      st = stub->Read(ctx().get(), r, &rep);
      ++read_errors;
    }
    EXPECT_FALSE(st.ok()) << c.what;
    if (c.code != C::UNKNOWN) {
      EXPECT_EQ(st.error_code(), c.code) << c.what;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_message(), c.message) << c.what;
    }
    EXPECT_EQ(broker.requests() - before, c.broker_requests) << c.what;
  }
  // The link was not followed: its target is unchanged.
  auto eight = srv.probes->read_blocking("eight", 0, 8);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(*eight, std::vector<std::uint8_t>(8, 'e'));
  EXPECT_EQ(srv.requests("diagnostic_read", "error"), read_errors);
  EXPECT_EQ(srv.requests("diagnostic_write", "error"), write_errors);
  EXPECT_EQ(srv.requests("diagnostic_read", "ok"), 0u);
}

// ---- Counting and the server's handles ----

// A call the client gives up on before the handler finishes is not
// counted; one it waits for is.
TEST(LocalApiCounting, AbandonedCallsAreNotCounted) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 16, 'd');
  auto stub = srv.stub();
  // The delay of 300 ms must stay well above the client's 50 ms deadline, so that the first call
  // is abandoned while its handler is still at work.
  srv.backend->lookup_delay_ms = 300;
  pb::DfsOpenRequest open;
  open.set_path("/data");
  open.set_access(pb::DFS_OPEN_ACCESS_READ_ONLY);
  pb::DfsOpenReply rep;
  ::grpc::ClientContext hasty;
  hasty.set_deadline(qel::clock::system_clock()->wall_now() + std::chrono::milliseconds(50));
  EXPECT_EQ(stub->Open(&hasty, open, &rep).error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The second Open is queued behind the first on the backend thread, so
  // once it has answered the first has finished too.
  auto st = stub->Open(ctx().get(), open, &rep);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Both handlers have run by now, so a count of 1 means that the abandoned call was left out, and
  // the zero below shows that it was not booked as an error either.
  EXPECT_EQ(srv.requests("dfs_open", "ok"), 1u);
  EXPECT_EQ(srv.requests("dfs_open", "error"), 0u);
  srv.backend->lookup_delay_ms = 0;
}

// signal_shutdown ends the serving task (which the health watcher sees);
// shutdown then removes the socket. An aborted task makes shutdown fail and
// leaves the socket to the handle's drop.
// The socket's directory and the diagnostic store are created owner-only,
// whatever the umask.
TEST(LocalApiServerHandle, CreatedDirectoriesAreOwnerOnlyUnderUmaskZero) {
  // With a umask of 0 the modes passed at creation take effect unfiltered, so a directory made
  // with a wider mode would show it. The umask belongs to the whole process and is put back before
  // the first assertion can leave the test.
  const mode_t old = ::umask(0);
  Server srv;
  ::umask(old);
  ASSERT_TRUE(srv.server.has_value());
  for (const std::string& dir : {srv.dir + "/node", srv.dir + "/probes"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    // The mask 07777 keeps the set-id and sticky bits as well, so exactly 0700 is required, with
    // nothing extra set.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(LocalApiServerHandle, SignalAndAbortEndTheTask) {
  const auto& clock = *qel::clock::system_clock();
  // Polls for up to 5 seconds, because both the signal and the abort take effect on the server's
  // own threads after the call has returned.
  auto wait_finished = [&](const qel::node::assembly::local_api::LocalApiTask& t) {
    const auto until = clock.steady_now() + std::chrono::seconds(5);
    while (!t.is_finished() && clock.steady_now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return t.is_finished();
  };
  // Runs the shutdown coroutine on the server's executor and blocks the test thread on its future.
  // Waiting here keeps srv alive for the coroutine, which captured it by reference.
  auto shut = [](Server& srv) {
    return asio::co_spawn(
               qel::runtime::unwrap(srv.rt->handle().executor()),
               [&srv]() -> asio::awaitable<qel_error::Status> {
                 co_return co_await srv.server->shutdown(std::chrono::seconds(5));
               },
               asio::use_future)
        .get();
  };
  struct stat st {};
  {
    Server srv;
    ASSERT_TRUE(srv.server.has_value());
    auto task = srv.server->abort_handle();
    EXPECT_FALSE(task.is_finished());
    srv.server->signal_shutdown();
    srv.server->signal_shutdown();  // sent once
    EXPECT_TRUE(wait_finished(task));
    // The end of the serving task leaves the socket file in place. Removing it is the job of
    // shutdown, and the lock file beside it stays even after that.
    EXPECT_EQ(::lstat(srv.socket.c_str(), &st), 0);
    auto done = shut(srv);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    EXPECT_NE(::lstat(srv.socket.c_str(), &st), 0);
    EXPECT_EQ(::lstat((srv.socket + ".lock").c_str(), &st), 0);
  }
  {
    Server srv;
    ASSERT_TRUE(srv.server.has_value());
    auto task = srv.server->abort_handle();
    // Aborting skips the orderly end, so shutdown reports the cancellation and does not touch the
    // socket file. The reset below destroys the handle, and that removes it.
    task.abort();
    EXPECT_TRUE(wait_finished(task));
    auto done = shut(srv);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "local api server task was cancelled");
    EXPECT_EQ(::lstat(srv.socket.c_str(), &st), 0);
    srv.server.reset();
    EXPECT_NE(::lstat(srv.socket.c_str(), &st), 0);
  }
}

// ---- The protocol layer: routing and strict request decoding ----

struct RawOutcome {
  ::grpc::Status status;
  std::vector<std::string> replies;
};

// One call on `path` that sends `messages` as they are (none at all when
// empty) and collects the reply messages.
RawOutcome raw_call(const std::string& socket, const std::string& path,
                    const std::vector<std::string>& messages, bool gzip = false) {
  auto channel = ::grpc::CreateChannel("unix:" + socket, ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub stub(channel);
  ::grpc::CompletionQueue cq;
  auto context = ctx();
  if (gzip) context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  auto call = stub.PrepareCall(context.get(), path, &cq);
  // Waits up to 10 seconds for the one outstanding operation. False covers a timeout, another tag
  // and an operation that did not succeed, such as a write on a call the server has already ended
  // or a read past the last reply.
  auto step = [&cq](int tag) {
    void* got = nullptr;
    bool ok = false;
    const auto deadline = qel::clock::system_clock()->wall_now() + std::chrono::seconds(10);
    if (cq.AsyncNext(&got, &ok, deadline) != ::grpc::CompletionQueue::GOT_EVENT) return false;
    return got == reinterpret_cast<void*>(static_cast<std::intptr_t>(tag)) && ok;
  };
  RawOutcome out;
  call->StartCall(reinterpret_cast<void*>(1));
  if (step(1)) {
    bool open = true;
    for (const auto& m : messages) {
      ::grpc::Slice slice(m);
      ::grpc::ByteBuffer b(&slice, 1);
      call->Write(b, reinterpret_cast<void*>(2));
      // A failed write is not an error of the test: the server may answer before it has taken all
      // the messages. Sending stops there, and the replies and the status are still collected.
      if (!step(2)) {
        open = false;
        break;
      }
    }
    if (open) {
      call->WritesDone(reinterpret_cast<void*>(3));
      (void)step(3);
    }
    for (;;) {
      ::grpc::ByteBuffer reply;
      call->Read(&reply, reinterpret_cast<void*>(4));
      // The loop ends at the first read that does not succeed, which is how the end of the replies
      // is signalled. An empty reply message still succeeds and is kept as an empty string.
      if (!step(4)) break;
      std::vector<::grpc::Slice> slices;
      std::string bytes;
      if (reply.Dump(&slices).ok()) {
        // A message can arrive in several slices, so they are joined before it is stored.
        for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      }
      out.replies.push_back(bytes);
    }
  }
  call->Finish(&out.status, reinterpret_cast<void*>(5));
  (void)step(5);
  // The queue must be shut down and then drained before it is destroyed. The drain also waits for
  // a Finish that timed out in step, so nothing writes to out.status after the function has
  // returned.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

// A row for the raw protocol calls. An empty messages list sends no request at all, while a list
// holding one empty string sends a message of length zero; the two are answered differently.
struct Wire {
  const char* what;
  std::string path;
  std::vector<std::string> messages;
  ::grpc::StatusCode code;
  std::string message;
};

// On a node without the DFS backend a request that decodes reaches its
// handler, which answers "not wired"; everything else is the protocol
// layer's own answer.
TEST(LocalApiProtocol, RoutingAndDecodingAnswerWithTheirOwnStatuses) {
  Server srv(false);
  ASSERT_TRUE(srv.server.has_value());
  using C = ::grpc::StatusCode;
  const std::string open = "/qel.local.v1.DfsLocalData/Open";
  const std::string wired = "DFS local SDK backend is not wired";
  const std::string bad = "failed to decode Protobuf message: ";
  const std::string filler_4m = [] {
    // Field 15 (unknown) of bytes, making a message of exactly 4 MiB.
    std::string m = "\x7a";
    // The tag takes 1 byte and the length 4, leaving 4194299 for the body. That value needs 22
    // bits and a varint byte carries 7, so exactly four length bytes are needed and the total
    // comes to 4194304.
    const std::size_t body = 4194304 - 1 - 4;
    std::size_t v = body;
    for (int i = 0; i < 4; ++i) {
      // Seven bits at a time, lowest first, with the top bit set on all but the last byte to say
      // that more follow.
      m.push_back(static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0)));
      v >>= 7;
    }
    m.append(body, 'f');
    return m;
  }();
  // Rows whose bytes include a zero, or whose length should be plain, pass the length to
  // std::string, as the literal alone would end at the first zero. The row over the limit appends
  // 2 bytes to the filler, which gives the 4194306 in its message.
  const std::vector<Wire> cases = {
      {"unknown method", "/qel.local.v1.DfsLocalData/Stat", {"\x18\x01"}, C::UNIMPLEMENTED, ""},
      {"service name in another case",
       "/qel.local.v1.dfslocaldata/Open",
       {""},
       C::UNIMPLEMENTED,
       ""},
      {"trailing slash", open + "/", {""}, C::UNIMPLEMENTED, ""},
      {"query is not part of the path", open + "?x=1", {""}, C::UNIMPLEMENTED, wired},
      {"empty request", open, {std::string()}, C::UNIMPLEMENTED, wired},
      {"no request message", open, {}, C::INTERNAL, "Missing request message."},
      {"string not UTF-8",
       open,
       {std::string("\x0a\x01\xff", 3)},
       C::INTERNAL,
       bad + "DfsOpenRequest.namespace_id: invalid string value: data is not UTF-8 encoded"},
      {"enum sent length-delimited",
       open,
       {std::string("\x1a\x00", 2)},
       C::INTERNAL,
       bad + "DfsOpenRequest.access: invalid wire type: LengthDelimited (expected Varint)"},
      {"nested field path, outermost first",
       "/qel.local.v1.DfsLocalData/IovCreate",
       {std::string("\x0a\x03\x0a\x01\xff", 5)},
       C::INTERNAL,
       bad + "DfsIovCreateRequest.region: LocalShmGrant.broker_socket_path: invalid string "
             "value: data is not UTF-8 encoded"},
      {"unknown field 15 of every wire type is skipped",
       open,
       {std::string("\x78\x01"
                    "\x79\x01\x02\x03\x04\x05\x06\x07\x08"
                    "\x7a\x01x"
                    "\x7d\x01\x02\x03\x04"
                    "\x7b\x08\x01\x7c"
                    "\x18\x01",
                    25)},
       C::UNIMPLEMENTED,
       wired},
      {"lone end group", open, {"\x7c"}, C::INTERNAL, bad + "unexpected end group tag"},
      {"truncated varint",
       open,
       {"\x18"},
       C::INTERNAL,
       bad + "DfsOpenRequest.access: buffer underflow"},
      {"later messages are checked",
       open,
       {"\x18\x01", "\x7c"},
       C::INTERNAL,
       bad + "unexpected end group tag"},
      {"later messages are dropped", open, {"\x18\x01", "\x18\x02"}, C::UNIMPLEMENTED, wired},
      {"a request of exactly 4 MiB", open, {filler_4m}, C::UNIMPLEMENTED, wired},
      {"a request one byte over 4 MiB",
       open,
       {filler_4m + "\x18\x01"},
       C::OUT_OF_RANGE,
       "Error, decoded message length too large: found 4194306 bytes, the limit is: 4194304 "
       "bytes"},
  };
  for (const auto& c : cases) {
    auto out = raw_call(srv.socket, c.path, c.messages);
    EXPECT_EQ(out.status.error_code(), c.code) << c.what;
    EXPECT_EQ(out.status.error_message(), c.message) << c.what;
    // Every row ends in an error, and none may deliver a reply message before it.
    EXPECT_TRUE(out.replies.empty()) << c.what;
  }
  // A compressed request is refused before any handler runs.
  auto gz = raw_call(srv.socket, open, {"\x18\x01"}, true);
  EXPECT_EQ(gz.status.error_code(), C::UNIMPLEMENTED);
  EXPECT_NE(gz.status.error_message().find("gzip"), std::string::npos) << gz.status.error_message();
  // The five are the path with a query, the empty request, the skipped unknown fields, the dropped
  // later message and the request of exactly 4 MiB. Calls refused by routing or decoding leave
  // this counter alone.
  EXPECT_EQ(srv.requests("dfs_open", "error"), 5u);  // the calls that reached the handler
}

// Replies go out as one message: an empty reply as a zero-length message,
// zero-valued fields omitted.
TEST(LocalApiProtocol, RepliesAreEncodedAsTheyAre) {
  Server srv;
  ASSERT_TRUE(srv.server.has_value());
  srv.put_file("data", 0, 0);
  pb::DfsOpenRequest open;
  open.set_path("/data");
  open.set_access(pb::DFS_OPEN_ACCESS_READ_ONLY);
  auto opened = raw_call(srv.socket, "/qel.local.v1.DfsLocalData/Open", {open.SerializeAsString()});
  ASSERT_TRUE(opened.status.ok()) << opened.status.error_message();
  ASSERT_EQ(opened.replies.size(), 1u);
  pb::DfsOpenReply reply;
  ASSERT_TRUE(reply.ParseFromString(opened.replies[0]));
  EXPECT_EQ(reply.handle().value().size(), 16u);
  // Size 0 and the empty note are not encoded: only field 1 (2 + 16 bytes).
  EXPECT_EQ(opened.replies[0].size(), 20u);
  // The outer field 1 has a tag and the length 0x12 = 18, and inside it the handle's field 1 has a
  // tag and the length 0x10 = 16. 2 + 2 + 16 gives the 20 bytes checked above.
  EXPECT_EQ(opened.replies[0].substr(0, 4), std::string("\x0a\x12\x0a\x10", 4));
  pb::DfsCloseRequest close;
  *close.mutable_handle() = reply.handle();
  auto closed =
      raw_call(srv.socket, "/qel.local.v1.DfsLocalData/Close", {close.SerializeAsString()});
  ASSERT_TRUE(closed.status.ok()) << closed.status.error_message();
  // The count is checked before the content, since an empty reply and no reply at all would
  // otherwise look alike.
  ASSERT_EQ(closed.replies.size(), 1u);
  EXPECT_EQ(closed.replies[0], "");
}

}  // namespace
}  // namespace qel::local_testing
