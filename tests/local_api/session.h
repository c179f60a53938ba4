/*
 * Builds one complete client session against the local service, so a test can start submitting
 * work at once. The constructor makes the iov and the ring, offers their descriptors through a
 * broker under region numbers, then calls Open, IovCreate, RingCreate and RegisterFile in that
 * order, because the ring request needs the iov's id and the registration needs the file's handle.
 * The first refused call ends the set-up and leaves its reason in the error field.
 */
#pragma once
// Client-side set-up over the local socket: grants naming the test broker,
// and a session of an opened file, an iov, a ring and a registration.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/clock/clock.h"
#include "qel/local/v1/local.grpc.pb.h"
#include "tests/local_api/client.h"

namespace qel::local_testing {

namespace pb = ::qel::local::v1;

inline pb::LocalShmGrant grant(const Broker& b, std::uint64_t region, std::uint64_t length,
                               std::uint64_t offset = 0) {
  pb::LocalShmGrant g;
  g.set_broker_socket_path(b.path());
  g.set_token("tok");
  g.set_session_id(7);
  g.set_region_id(region);
  g.set_region_offset(offset);
  // The message holds a 32-bit length, so a region described here must be shorter than 4 GiB.
  g.set_length(static_cast<std::uint32_t>(length));
  return g;
}

inline std::unique_ptr<::grpc::ClientContext> ctx() {
  auto c = std::make_unique<::grpc::ClientContext>();
  // The deadline is an absolute time. A ClientContext serves a single call, so every RPC asks for
  // a fresh one.
  c->set_deadline(qel::clock::system_clock()->wall_now() + std::chrono::seconds(10));
  return c;
}

// A client session: an opened file, an iov, a ring and a registration.
struct Session {
  Broker broker;
  std::unique_ptr<Region> iov;
  std::unique_ptr<ClientRing> ring;
  std::string handle;
  std::uint64_t iov_id = 0, ring_id = 0;
  std::uint32_t reg_id = 0;
  // Empty after a full set-up. Otherwise its prefix names the failed call, and ids of later steps
  // stay 0.
  std::string error;

  Session(pb::DfsLocalData::Stub& stub, const std::string& broker_path, const std::string& path,
          std::uint64_t block_size, std::uint32_t blocks, std::uint32_t entries,
          std::int32_t io_depth = 0, const std::string& ns = {})
      : broker(broker_path) {
    iov = make_iov(block_size, blocks);
    ring = std::make_unique<ClientRing>(entries);
    // The broker gets duplicates, so the iov and ring keep their own descriptors. Numbers 1 to 4
    // must match the grants below.
    broker.add(1, ::dup(iov->fd));
    broker.add(2, ::dup(ring->region().fd));
    broker.add(3, ::dup(ring->doorbell_fd()));
    broker.add(4, ::dup(ring->completion_fd()));
    pb::DfsOpenRequest open;
    open.set_path(path);
    open.set_namespace_id(ns);
    open.set_access(pb::DFS_OPEN_ACCESS_READ_WRITE);
    pb::DfsOpenReply opened;
    auto s = stub.Open(ctx().get(), open, &opened);
    if (!s.ok()) {
      error = "open: " + s.error_message();
      return;
    }
    handle = opened.handle().value();
    pb::DfsIovCreateRequest ic;
    *ic.mutable_region() = grant(broker, 1, iov->length);
    ic.set_block_size(block_size);
    ic.set_blocks(blocks);
    pb::DfsIovCreateReply icr;
    s = stub.IovCreate(ctx().get(), ic, &icr);
    if (!s.ok()) {
      error = "iov: " + s.error_message();
      return;
    }
    iov_id = icr.iov_id();
    pb::DfsRingCreateRequest rc;
    *rc.mutable_region() = grant(broker, 2, ring->region().length);
    *rc.mutable_doorbell() = grant(broker, 3, 8);
    *rc.mutable_completion() = grant(broker, 4, 8);
    rc.set_iov_id(iov_id);
    rc.set_entries(entries);
    rc.set_io_depth(io_depth);
    rc.set_timeout_ms(5);
    pb::DfsRingCreateReply rcr;
    s = stub.RingCreate(ctx().get(), rc, &rcr);
    if (!s.ok()) {
      error = "ring: " + s.error_message();
      return;
    }
    ring_id = rcr.ring_id();
    pb::DfsRegisterFileRequest reg;
    reg.mutable_handle()->set_value(handle);
    pb::DfsRegisterFileReply regr;
    s = stub.RegisterFile(ctx().get(), reg, &regr);
    if (!s.ok()) {
      error = "register: " + s.error_message();
      return;
    }
    reg_id = regr.reg_id();
  }
};

}  // namespace qel::local_testing
