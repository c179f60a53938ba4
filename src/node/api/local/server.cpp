/*
 * Serves the DFS local SDK and a diagnostic probe service over gRPC, on connections handed in as
 * descriptors. Router matches the path to a Route and creates a UnaryCall, which reads and checks
 * the request, then asks Handlers::admit for a place on the peer's Connection. The handler answers
 * inline, on BlockingPool or on the hub's backend thread, and the reply goes back through
 * Responder. Destroying the Rpc gives up the place and starts the next waiting request. Routes
 * must be added before the server starts, and credentials must reach PeerTable before gRPC gets
 * the descriptor.
 */
#include "src/node/api/local/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/clock/clock.h"
#include "lib/error/grpc/error_status.h"
#include "lib/logging/logging.h"
#include "lib/protocol/meta/codec.h"
#include "lib/thread/thread.h"
#include "lib/transport/shm.h"
#include "qel/local/v1/local.grpc.pb.h"
#include "src/node/api/local/connection.h"
#include "src/node/api/usrbio/fd.h"
#include "src/node/api/usrbio/hub.h"
#include "src/node/diagnostics/storage.h"

namespace qel::node::api::local {

namespace pb = ::qel::local::v1;
namespace code = qel_error::code;
namespace shm = qel_transport::shm;
namespace usrbio = qel::node::api::usrbio;
using qel_error::Error;
using qel_transport::grpc::error_status::error_to_status;

std::expected<LocalApiMetrics, qel_metrics::MetricsError> LocalApiMetrics::build(
    qel_metrics::Registry& registry) {
  // The label order is a contract with the callers: finish() and logged() pass the operation first
  // and "ok" or "error" second. Swapping the names here without changing them would record values
  // under the wrong label.
  LocalApiMetrics m{
      qel_metrics::CounterFamily::create("qel_local_api_requests_total",
                                         "Completed local SDK requests", {"operation", "result"}),
      qel_metrics::CounterFamily::create("qel_usrbio_ring_io_total",
                                         "QEL usrbio shared-ring activity", {"event"})};
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.requests));
  QEL_METRICS_TRY(qel_metrics::register_collector(registry, m.ring_io));
  return m;
}

namespace {

::grpc::Status coded(qel_error::ErrorCode c, std::string message) {
  return error_to_status(Error::coded(c, std::move(message)));
}

::grpc::Status shm_status(const shm::ShmError& e) {
  using V = shm::ShmError::Variant;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new variant. The return after the switch answers for a value that matches no case.
  switch (e.variant()) {
    case V::Invalid:
    case V::Protocol:
      return coded(code::NODE_SHM_INVALID, e.text());
    case V::AccessDenied:
      return coded(code::NODE_SHM_ACCESS_DENIED, "invalid or expired fd broker token");
    case V::Unsupported:
      return coded(code::NODE_SHM_UNSUPPORTED, "shared-memory transport is unsupported");
    // An I/O failure keeps its own error and is mapped from that, instead of being folded into one
    // of the NODE_SHM codes like the other variants.
    case V::Io:
      return error_to_status(e.io_error());
    case V::Poisoned:
      return coded(code::NODE_SHM_INTERNAL, "fd broker state is poisoned");
  }
  return coded(code::NODE_SHM_INTERNAL, e.text());
}

// Threads for handler steps that wait (broker round trips, ring joins,
// probe-file work) and for starting requests that waited for a place.
class BlockingPool {
 public:
  // A thread that fails to start is skipped, so the pool may run with fewer than n threads. With
  // none at all usable() is false and run() refuses jobs, which callers have to handle.
  explicit BlockingPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto t = qel_thread::start("qel-local-blk-" + std::to_string(i), [this] { work(); });
      if (t) threads_.push_back(std::move(*t));
    }
  }
  // Closing does not discard queued work: the workers leave only once the queue is empty, so the
  // joins wait for the jobs still queued as well as those running.
  ~BlockingPool() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  bool usable() const { return !threads_.empty(); }
  // False when no thread could be started; the job is then dropped.
  bool run(std::move_only_function<void()> job) {
    // threads_ is read without the lock because it changes only in the constructor and destructor.
    // Refusing here matters: a job queued with no worker would sit there and its call would get no
    // answer until the pool was destroyed.
    if (threads_.empty()) return false;
    std::lock_guard l(mu_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  void work() {
    for (;;) {
      // Declared outside the locked block so that the job is both run and destroyed with mu_
      // released. Destroying a job can free a Place, which calls run() on this same pool and would
      // deadlock if the lock were still held.
      std::move_only_function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return closed_ || !queue_.empty(); });
        // The wait ends with an empty queue only when closed_ is set, so this is the exit. While
        // jobs remain, a closed pool keeps taking them.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// Connections by the descriptor number gRPC names the peer with ("fd:N");
// an entry is replaced when the number is reused by a new connection.
// Requests of a peer not in the table carry no credentials.
class PeerTable {
 public:
  // Replacing an entry does not disturb requests of the earlier connection with that number: their
  // Places share ownership of the old Connection and release into it, so the new one starts with
  // its full count of places.
  void put(int fd, std::optional<PeerCredentials> c) {
    auto conn = std::make_shared<Connection>(c);
    std::lock_guard l(mu_);
    table_[fd] = std::move(conn);
  }
  // Reads the decimal number after "fd:", so "fd:12" goes 1, then 12, and looks up descriptor 12.
  // Another prefix, a non-digit, a number that is too large or a number not in the table gives
  // unknown_, so the result is not null.
  std::shared_ptr<Connection> get(const std::string& peer) const {
    if (peer.rfind("fd:", 0) != 0) return unknown_;
    int fd = 0;
    for (std::size_t i = 3; i < peer.size(); ++i) {
      if (peer[i] < '0' || peer[i] > '9') return unknown_;
      fd = fd * 10 + (peer[i] - '0');
      // Checked after each digit so that the multiplication cannot overflow: fd is at most
      // 16777216 when the next digit arrives, giving at most 167772169, which fits in an int.
      if (fd > 1 << 24) return unknown_;
    }
    std::lock_guard l(mu_);
    auto it = table_.find(fd);
    return it == table_.end() ? unknown_ : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<int, std::shared_ptr<Connection>> table_;
  // One Connection shared by the peers that cannot be identified. They therefore also share a
  // single set of kConnectionRequests places and one waiting queue.
  std::shared_ptr<Connection> unknown_ = std::make_shared<Connection>(std::nullopt);
};

// A request's place among its connection's requests in progress; freed on
// destruction, which starts the next waiting request on the pool.
class Place {
 public:
  Place() = default;
  Place(std::shared_ptr<Connection> c, std::shared_ptr<BlockingPool> p)
      : conn_(std::move(c)), pool_(std::move(p)) {}
  Place(Place&& o) noexcept = default;
  // The place already held is released first; otherwise overwriting conn_ would lose it and its
  // connection would have one place fewer from then on.
  Place& operator=(Place&& o) noexcept {
    free();
    conn_ = std::move(o.conn_);
    pool_ = std::move(o.pool_);
    return *this;
  }
  ~Place() { free(); }
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  // Does nothing for an empty or moved-from Place, so one place is released once. When release()
  // returns a waiting start, the place has already passed to it and the running count is
  // unchanged; that start must be run, or the place would stay taken.
  void free() {
    if (!conn_) return;
    auto next = conn_->release();
    conn_.reset();
    if (!next) return;
    // A waiter normally starts on the pool, not on the thread that is finishing the previous call.
    // Without pool threads it runs right here, since dropping it would leave its call unanswered
    // and its place taken.
    if (pool_->usable()) {
      (void)pool_->run(std::move(*next));
    } else {
      (*next)();
    }
  }
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<BlockingPool> pool_;
};

using Ctx = ::grpc::CallbackServerContext;

// The answering side of one call: the reply message on success, the
// status alone otherwise. Called once, from any thread.
class Responder {
 public:
  // Once this is called the reactor may be deleted at any moment, and with it the request and
  // reply messages. Handlers must fill in the reply first and leave both messages alone
  // afterwards.
  virtual void respond(::grpc::Status s) = 0;

 protected:
  ~Responder() = default;
};

// One call in progress. `op` names its `qel_local_api_requests_total`
// series (null: not counted).
struct Rpc {
  Ctx* ctx = nullptr;
  Responder* responder = nullptr;
  const char* op = nullptr;
  Place place;
  // Needs a place that still holds its connection. After the Rpc has been moved from, connection()
  // is null, which is why handlers read the peer before passing the Rpc on.
  const std::optional<PeerCredentials>& peer() const { return place.connection()->peer; }
};

// What both services share: the connection table, the pool, the counter.
class Handlers {
 public:
  Handlers(std::shared_ptr<PeerTable> peers, std::shared_ptr<BlockingPool> pool,
           std::optional<qel_metrics::CounterFamily> metric)
      : peers_(std::move(peers)), pool_(std::move(pool)), metric_(std::move(metric)) {}

  // Runs `body` once the call has a place on its connection.
  void admit(Ctx* ctx, Responder* responder, const char* op,
             std::move_only_function<void(Rpc)> body) {
    // Looked up once and captured, so taking the place and releasing it act on the same Connection
    // even if the table entry is replaced while the request waits.
    auto conn = peers_->get(ctx->peer());
    std::move_only_function<void()> start = [this, ctx, responder, op, conn,
                                             body = std::move(body)]() mutable {
      // The Place is built only when the start runs, because its destructor releases. By then the
      // place is held, either taken by admit() or handed over by a finishing request. Building it
      // earlier would let a waiting request release a place it had not been given.
      body(Rpc{ctx, responder, op, Place(conn, pool_)});
    };
    // On false the callable has been moved into the connection's queue and must not be called
    // here; the Place that frees up later runs it.
    if (conn->take_or_wait(start)) start();
  }

 protected:
  // Counts (unless the client has abandoned the call) and finishes.
  void finish(Rpc& rpc, ::grpc::Status s) {
    // The counter and the cancellation check come before respond(), since the context may be gone
    // once the call has been finished.
    if (rpc.op && metric_ && !rpc.ctx->IsCancelled()) {
      metric_->with_labels({rpc.op, s.ok() ? "ok" : "error"}).inc();
    }
    rpc.responder->respond(std::move(s));
  }

  // Finishes the call once, from whichever side gets there.
  struct Call {
    // Holds what is needed to answer later from another thread. It is shared through a shared_ptr
    // and not copyable, so there is one `ran` flag and one destructor to decide whether an answer
    // is still owed.
    Call(Handlers* h, Rpc r, std::move_only_function<::grpc::Status()> b, ::grpc::Status d)
        : handlers(h), rpc(std::move(r)), body(std::move(b)), dropped(std::move(d)) {}
    Call(const Call&) = delete;
    Handlers* handlers;
    Rpc rpc;
    std::move_only_function<::grpc::Status()> body;
    ::grpc::Status dropped;
    bool ran = false;
    ~Call() {
      // Reached when the queued job was destroyed without running. The client then gets the
      // prepared `dropped` status instead of a call that stays open.
      if (!ran) handlers->finish(rpc, dropped);
    }
    void run() {
      // Set before the body runs, so that the destructor does not answer a second time.
      ran = true;
      handlers->finish(rpc, body());
    }
  };

  // Runs `body` on the pool and finishes the call with the status it returns. `lost` is the code
  // reported when the job is dropped or cannot be queued. The caller's Rpc is moved into the Call,
  // so its place stays taken until the job is done.
  void blocking(Rpc rpc, std::move_only_function<::grpc::Status()> body,
                qel_error::ErrorCode lost) {
    auto call = std::make_shared<Call>(this, std::move(rpc), std::move(body),
                                       coded(lost, "blocking task was dropped"));
    if (!pool_->run([call] { call->run(); })) {
      // The answer is given on the next line with a more precise message; marking the call as run
      // keeps ~Call from answering too.
      call->ran = true;
      finish(call->rpc, coded(lost, "blocking task could not start"));
    }
  }

  ~Handlers() = default;

  std::shared_ptr<PeerTable> peers_;
  std::shared_ptr<BlockingPool> pool_;
  std::optional<qel_metrics::CounterFamily> metric_;
};

// Treats an absent handle and an empty one alike. The value is returned as a copy, which lets the
// handlers carry it into a job on another thread.
std::expected<std::string, ::grpc::Status> handle_value(bool has, const pb::DfsFileHandle& h) {
  if (!has || h.value().empty()) {
    return std::unexpected(coded(code::NODE_VFS_INVALID, "missing DFS file handle"));
  }
  return h.value();
}

// The descriptor and the offset at which the granted region begins in it; reads and writes have to
// start at that offset, not at 0.
struct Fetched {
  shm::OwnedFd fd;
  std::uint64_t region_offset = 0;
};

// Exchanges a grant for its descriptor through the broker named in it. This waits for the broker,
// so the handlers call it from pool jobs. Range and token are checked first, so a malformed grant
// costs no round trip.
std::expected<Fetched, ::grpc::Status> request_grant_fd(const pb::LocalShmGrant& grant) {
  std::uint64_t end = 0;
  // An empty range counts as one byte, so its offset must still lie below the top of the 64-bit
  // range: offset 2^64-1 with length 0 is refused, because adding 1 overflows.
  const std::uint64_t len = std::max<std::uint64_t>(grant.length(), 1);
  if (__builtin_add_overflow(grant.region_offset(), len, &end)) {
    return std::unexpected(coded(code::NODE_SHM_INVALID, "SHM range overflows"));
  }
  auto token = shm::BrokerToken::create(
      std::vector<std::uint8_t>(grant.token().begin(), grant.token().end()));
  if (!token) return std::unexpected(shm_status(token.error()));
  auto fd = shm::request_fd(grant.broker_socket_path(),
                            shm::FdBrokerRequest{*token, grant.session_id(), grant.region_id()});
  if (!fd) return std::unexpected(shm_status(fd.error()));
  return Fetched{std::move(*fd), grant.region_offset()};
}

std::string in_range(std::string field, std::string reason) {
  return "invalid " + field + ": " + reason;
}

class Service final : public Handlers {
 public:
  Service(std::shared_ptr<usrbio::UsrbioHub> hub, std::optional<qel_metrics::CounterFamily> metric,
          std::shared_ptr<PeerTable> peers, std::shared_ptr<BlockingPool> pool)
      : Handlers(std::move(peers), std::move(pool), std::move(metric)), hub_(std::move(hub)) {}

  void Open(Rpc rpc, const pb::DfsOpenRequest* req, pb::DfsOpenReply* rep) {
    if (!hub_) return finish(rpc, unwired());
    bool write = false;
    // An access value that is neither of the two is refused instead of defaulting, so a client
    // that leaves the field unset does not get a mode it did not ask for.
    if (req->access() == pb::DFS_OPEN_ACCESS_READ_ONLY) {
      write = false;
    } else if (req->access() == pb::DFS_OPEN_ACCESS_READ_WRITE) {
      write = true;
    } else {
      return finish(rpc, coded(code::NODE_VFS_INVALID,
                               "open requires an explicit read-only or read-write access"));
    }
    // Read before the Rpc is moved into the job, since the moved-from Rpc has no connection to
    // ask.
    const auto owner = pid(rpc.peer());
    path_job(std::move(rpc), [this, req, rep, write, owner]() -> ::grpc::Status {
      auto opened = hub_->open(req->namespace_id(), req->path(), write);
      if (!opened) return error_to_status(opened.error());
      rep->mutable_handle()->set_value(opened->handle);
      rep->set_size(opened->size);
      // Adopted only after the open succeeded, under the caller's pid, so a failed open leaves no
      // entry. The owner is empty when the peer's credentials or pid are unknown.
      hub_->adopt(owner, {usrbio::OwnedResource::Kind::Handle, opened->handle, 0});
      return ::grpc::Status::OK;
    });
  }

  void Sync(Rpc rpc, const pb::DfsSyncRequest* req, pb::DfsSyncReply* rep) {
    if (!hub_) return finish(rpc, unwired());
    auto h = handle_value(req->has_handle(), req->handle());
    if (!h) return finish(rpc, h.error());
    bool full = false;
    // As with the access mode in Open, an unset barrier is an error: choosing one silently could
    // give the client weaker durability than it assumed.
    if (req->barrier() == pb::DFS_SYNC_BARRIER_DATA) {
      full = false;
    } else if (req->barrier() == pb::DFS_SYNC_BARRIER_FULL) {
      full = true;
    } else {
      return finish(
          rpc, coded(code::NODE_VFS_INVALID, "sync requires an explicit data or full barrier"));
    }
    path_job(std::move(rpc), [this, rep, handle = *h, full]() -> ::grpc::Status {
      auto receipt = hub_->sync(handle, full);
      if (!receipt) return error_to_status(receipt.error());
      rep->set_file_version_id(receipt->text);
      rep->set_durable_write_seq(receipt->number);
      return ::grpc::Status::OK;
    });
  }

  void Close(Rpc rpc, const pb::DfsCloseRequest* req, pb::DfsCloseReply*) {
    if (!hub_) return finish(rpc, unwired());
    auto h = handle_value(req->has_handle(), req->handle());
    if (!h) return finish(rpc, h.error());
    path_job(std::move(rpc), [this, handle = *h]() -> ::grpc::Status {
      auto closed = hub_->close(handle);
      if (!closed) return error_to_status(closed.error());
      return ::grpc::Status::OK;
    });
  }

  // Begins an fd session bound to the uid the kernel reported for the peer, and returns its
  // control key. RingCreate later looks the session up with the uid of its own peer, so both calls
  // depend on socket credentials and neither accepts a uid from the request.
  void FdSession(Rpc rpc, const pb::DfsFdSessionRequest* req, pb::DfsFdSessionReply* rep) {
    const auto& peer = rpc.peer();
    if (!peer) {
      return finish(rpc, coded(code::IO_PERMISSION_DENIED,
                               "fd operations require authenticated UDS credentials"));
    }
    if (!hub_) return finish(rpc, unwired());
    const auto& ns = hub_->served_namespace();
    // Compared only when the hub has a served namespace; without one this check lets the requested
    // name through.
    if (ns && *ns != req->namespace_id()) {
      return finish(rpc, coded(code::NODE_VFS_INVALID,
                               "namespace " + req->namespace_id() + " is not served by this node"));
    }
    auto key = hub_->bridge()->begin_session(req->key(), peer->uid);
    if (!key) return finish(rpc, error_to_status(key.error()));
    rep->set_control_key(std::string(key->begin(), key->end()));
    finish(rpc, ::grpc::Status::OK);
  }

  // Checks the grant and geometry inline, then fetches the descriptor and creates the iov on the
  // pool. Requests that are wrong on their face are answered without contacting the broker.
  void IovCreate(Rpc rpc, const pb::DfsIovCreateRequest* req, pb::DfsIovCreateReply* rep) {
    if (!hub_) return finish(rpc, unwired());
    if (!req->has_region()) {
      return finish(rpc, coded(code::NODE_SHM_INVALID, "missing iov SHM grant"));
    }
    if (req->region().region_offset() != 0) {
      return finish(rpc, coded(code::NODE_SHM_INVALID, "iov grant must start at offset 0"));
    }
    const std::uint64_t bs = req->block_size();
    std::optional<std::string> bad;
    // The lower bound has to come before the power-of-two test, because 0 & (0 - 1) is 0 and a
    // zero size would pass it. For 6144 the test gives 6144 & 6143 = 4096, so it is refused; for
    // 8192 it gives 0.
    if (bs < 4096) {
      bad = in_range("block_size", "must be at least 4096 bytes");
    } else if (bs > 67108864) {
      bad = in_range("block_size", "must not exceed 64 MiB");
    } else if ((bs & (bs - 1)) != 0) {
      bad = in_range("block_size", "must be a power of two");
    } else if (req->blocks() == 0) {
      bad = in_range("blocks", "must be at least 1");
    } else if (req->blocks() > 1048576) {
      bad = in_range("blocks", "must not exceed 1048576");
    }
    if (bad) return finish(rpc, coded(code::NODE_VFS_INVALID, *bad));
    // The layout is 64 bytes followed by the blocks: 16 blocks of 4096 need 65600 bytes. The
    // limits above keep the product at or below 2^20 * 2^26 = 2^46, so it cannot overflow. The
    // grant must match exactly; a longer region is refused as well.
    const std::uint64_t length = 64 + static_cast<std::uint64_t>(req->blocks()) * bs;
    if (length != req->region().length()) {
      return finish(
          rpc, coded(code::NODE_SHM_INVALID, "iov grant length does not match the block layout"));
    }
    const auto owner = pid(rpc.peer());
    blocking(
        std::move(rpc),
        [this, req, rep, owner, bs, length]() -> ::grpc::Status {
          // Using `req` and `rep` on a pool thread is sound because the exchange that owns them
          // lives until the call has been answered, and the answer is sent only after this body
          // returns.
          auto fetched = request_grant_fd(req->region());
          if (!fetched) return fetched.error();
          auto id = hub_->create_iov(std::move(fetched->fd), {bs, length, req->blocks()});
          if (!id) return error_to_status(id.error());
          hub_->adopt(owner, {usrbio::OwnedResource::Kind::Iov, {}, *id});
          rep->set_iov_id(*id);
          rep->set_block_size(bs);
          rep->set_blocks(req->blocks());
          rep->set_length(length);
          return ::grpc::Status::OK;
        },
        code::NODE_SHM_INTERNAL);
  }

  void IovDestroy(Rpc rpc, const pb::DfsIovDestroyRequest* req, pb::DfsIovDestroyReply*) {
    if (!hub_) return finish(rpc, unwired());
    auto ok = hub_->destroy_iov(req->iov_id());
    finish(rpc, ok ? ::grpc::Status::OK : error_to_status(ok.error()));
  }

  // Creates a ring from three grants: the ring memory, a doorbell and a completion descriptor.
  // Session, layout and size are settled inline; the three broker exchanges follow in order on the
  // pool. A failure part way returns early, and the descriptors fetched so far are released by
  // their owners.
  void RingCreate(Rpc rpc, const pb::DfsRingCreateRequest* req, pb::DfsRingCreateReply* rep) {
    const auto& peer = rpc.peer();
    // Credentials are demanded only when a session key is given; a ring without one may come from
    // an unidentified peer. This check is also what makes peer->uid valid further down.
    if (!req->fd_session_key().empty() && !peer) {
      return finish(rpc, coded(code::IO_PERMISSION_DENIED,
                               "fd operations require authenticated UDS credentials"));
    }
    if (!hub_) return finish(rpc, unwired());
    // Stays null for a ring without an fd session and is passed to the hub as such. The job
    // captures its own reference, so the session stays alive until the ring has been created.
    std::shared_ptr<usrbio::fd::Session> session;
    if (!req->fd_session_key().empty()) {
      auto s = hub_->bridge()->session(req->fd_session_key(), peer->uid);
      if (!s) return finish(rpc, error_to_status(s.error()));
      session = *s;
    }
    if (!req->has_region()) {
      return finish(rpc, coded(code::NODE_SHM_INVALID, "missing ring SHM grant"));
    }
    if (req->region().region_offset() != 0) {
      return finish(rpc, coded(code::NODE_SHM_INVALID, "ring grant must start at offset 0"));
    }
    const std::uint32_t n = req->entries();
    std::optional<std::string> bad;
    if (n < 2) {
      bad = in_range("entries", "must be at least 2");
    } else if (n > 65536) {
      bad = in_range("entries", "must not exceed 65536");
    } else if ((n & (n - 1)) != 0) {
      bad = in_range("entries", "must be a power of two");
    }
    if (bad) return finish(rpc, coded(code::NODE_VFS_INVALID, *bad));
    // For 256 entries the values are 384, 16768, 33152 and 256. The entry count is limited to
    // powers of two from 2 to 65536 beforehand, and the 64ull and 128ull factors do the arithmetic
    // in 64 bits.
    usrbio::RingLayout layout{384, 384 + 64ull * n, 384 + 128ull * n, n};
    if (layout.length != req->region().length()) {
      return finish(
          rpc, coded(code::NODE_SHM_INVALID, "ring grant length does not match the queue layout"));
    }
    const auto owner = pid(peer);
    blocking(
        std::move(rpc),
        [this, req, rep, owner, layout, session]() -> ::grpc::Status {
          auto ring = request_grant_fd(req->region());
          if (!ring) return ring.error();
          if (!req->has_doorbell()) {
            return coded(code::NODE_SHM_INVALID, "missing ring doorbell grant");
          }
          auto bell = request_grant_fd(req->doorbell());
          if (!bell) return bell.error();
          // The hub receives only the descriptor for the doorbell and the completion, so an offset
          // would be lost on the way; a nonzero one is refused here.
          if (bell->region_offset != 0) {
            return coded(code::NODE_SHM_INVALID, "ring doorbell grant offset must be zero");
          }
          if (!req->has_completion()) {
            return coded(code::NODE_SHM_INVALID, "missing ring completion grant");
          }
          auto done_fd = request_grant_fd(req->completion());
          if (!done_fd) return done_fd.error();
          if (done_fd->region_offset != 0) {
            return coded(code::NODE_SHM_INVALID, "ring completion grant offset must be zero");
          }
          auto id = hub_->create_ring_owned(std::move(ring->fd), std::move(bell->fd),
                                            std::move(done_fd->fd), layout, req->iov_id(),
                                            req->io_depth(), req->timeout_ms(), session);
          if (!id) return error_to_status(id.error());
          hub_->adopt(owner, {usrbio::OwnedResource::Kind::Ring, {}, *id});
          rep->set_ring_id(*id);
          rep->set_entries(layout.entries);
          return ::grpc::Status::OK;
        },
        code::NODE_SHM_INTERNAL);
  }

  void RingDestroy(Rpc rpc, const pb::DfsRingDestroyRequest* req, pb::DfsRingDestroyReply*) {
    if (!hub_) return finish(rpc, unwired());
    const auto id = req->ring_id();
    // The statistics are read before the ring is destroyed, while the hub can still find it by id.
    // An unknown id skips the log entry and goes on to destroy_ring, whose error becomes the
    // answer.
    if (auto stats = hub_->ring_stats(id);
        stats && qel_logging::level_enabled(qel_logging::Level::Debug)) {
      qel_logging::correlated_logger().log(qel_logging::Level::Debug, "usrbio.ring_summary",
                                           {{"ring_id", id},
                                            {"submitted", stats->submitted},
                                            {"completed", stats->completed},
                                            {"failed", stats->failed},
                                            {"bytes", stats->bytes},
                                            {"wakeups", stats->wakeups}});
    }
    // Destroying a ring can wait for its work to end, so it is done on the pool and does not hold
    // up a gRPC callback thread.
    blocking(
        std::move(rpc),
        [this, id]() -> ::grpc::Status {
          auto ok = hub_->destroy_ring(id);
          return ok ? ::grpc::Status::OK : error_to_status(ok.error());
        },
        code::NODE_VFS_UNAVAILABLE);
  }

  void RegisterFile(Rpc rpc, const pb::DfsRegisterFileRequest* req, pb::DfsRegisterFileReply* rep) {
    if (!hub_) return finish(rpc, unwired());
    auto h = handle_value(req->has_handle(), req->handle());
    if (!h) return finish(rpc, h.error());
    auto id = hub_->register_file(*h);
    if (!id) return finish(rpc, error_to_status(id.error()));
    // Registration runs inline, so the Rpc is still intact here and its peer can be read directly
    // instead of being saved first.
    hub_->adopt(pid(rpc.peer()), {usrbio::OwnedResource::Kind::Registration, {}, *id});
    rep->set_reg_id(*id);
    finish(rpc, ::grpc::Status::OK);
  }

  void UnregisterFile(Rpc rpc, const pb::DfsUnregisterFileRequest* req,
                      pb::DfsUnregisterFileReply*) {
    if (!hub_) return finish(rpc, unwired());
    auto ok = hub_->unregister_file(req->reg_id());
    finish(rpc, ok ? ::grpc::Status::OK : error_to_status(ok.error()));
  }

 private:
  // Empty both when the peer has no credentials and when it has credentials without a pid.
  static std::optional<std::uint32_t> pid(const std::optional<PeerCredentials>& p) {
    return p ? p->pid : std::nullopt;
  }
  static ::grpc::Status unwired() {
    return coded(code::NODE_VFS_UNIMPLEMENTED, "DFS local SDK backend is not wired");
  }

  // Path work on the hub's backend thread, in queue order.
  void path_job(Rpc rpc, std::move_only_function<::grpc::Status()> body) {
    const auto& thread = hub_->backend_thread();
    if (!thread->running()) {
      const auto& why = thread->failure();
      finish(rpc, coded(code::NODE_VFS_UNAVAILABLE, "usrbio backend thread is unavailable: " +
                                                        (why.empty() ? "unknown reason" : why)));
      return;
    }
    // Because the lambda shares ownership of the Call, a job discarded by the thread destroys it
    // and ~Call sends this message.
    auto call = std::make_shared<Call>(
        this, std::move(rpc), std::move(body),
        coded(code::NODE_VFS_UNAVAILABLE, "usrbio backend thread dropped the reply"));
    if (!thread->send([call] { call->run(); })) {
      // send() may fail after the running() check if the thread stops in between. The flag is set
      // first so that this answer is the only one.
      call->ran = true;
      finish(call->rpc, coded(code::NODE_VFS_UNAVAILABLE, "usrbio backend thread is gone"));
    }
  }

  std::shared_ptr<usrbio::UsrbioHub> hub_;
};

// The diagnostic LocalData service: copies between a probe file of the
// node's probe store and a region the caller grants.
class DiagnosticService final : public Handlers {
 public:
  DiagnosticService(std::shared_ptr<const diagnostics::DiagnosticStorage> store,
                    std::optional<qel_metrics::CounterFamily> metric,
                    std::shared_ptr<PeerTable> peers, std::shared_ptr<BlockingPool> pool)
      : Handlers(std::move(peers), std::move(pool), std::move(metric)), store_(std::move(store)) {}

  // Copies file bytes into the caller's region. The grant length must equal the requested length,
  // so the client cannot ask for more than it granted; the reply carries the number of bytes the
  // store returned.
  void Read(Rpc rpc, const pb::LocalReadRequest* req, pb::LocalReadReply* rep) {
    if (!req->has_target()) {
      return logged(rpc, coded(code::NODE_SHM_INVALID, "missing SHM target grant"), 0);
    }
    if (req->target().length() != req->length()) {
      return logged(rpc, coded(code::NODE_SHM_INVALID, "request length does not match SHM grant"),
                    0);
    }
    auto rpc_ptr = std::make_shared<Rpc>(std::move(rpc));
    run(rpc_ptr, [this, req, rep]() -> std::pair<::grpc::Status, std::uint64_t> {
      auto bytes = store_->read_blocking(req->name(), req->file_offset(), req->length());
      if (!bytes) return {error_to_status(bytes.error().to_error()), 0};
      // The reply's length is set from a 32-bit value. Checking before the region is written means
      // a count that would be truncated by the cast fails without touching the caller's memory.
      if (bytes->size() > UINT32_MAX) {
        return {coded(code::NODE_SHM_INTERNAL, "storage returned too many bytes"), 0};
      }
      // The region is asked for only once the bytes are in hand.
      auto fetched = request_grant_fd(req->target());
      if (!fetched) return {fetched.error(), 0};
      auto written = shm::write_fd_at(std::move(fetched->fd), fetched->region_offset, *bytes);
      if (!written) return {shm_status(written.error()), 0};
      rep->set_length(static_cast<std::uint32_t>(bytes->size()));
      return {::grpc::Status::OK, bytes->size()};
    });
  }

  // Works in the opposite direction to Read: the region is read first, and the file is written
  // only once the source bytes are in hand, so a broker or region failure leaves the file as it
  // was.
  void Write(Rpc rpc, const pb::LocalWriteRequest* req, pb::LocalWriteReply* rep) {
    if (!req->has_source()) {
      return logged(rpc, coded(code::NODE_SHM_INVALID, "missing SHM source grant"), 0);
    }
    if (req->source().length() != req->length()) {
      return logged(rpc, coded(code::NODE_SHM_INVALID, "request length does not match SHM grant"),
                    0);
    }
    // The store's size limit, before the region is fetched: an oversized
    // write costs no broker round trip and writes nothing.
    if (req->length() > diagnostics::kTransferLimit) {
      using E = diagnostics::DiagnosticStorageError;
      return logged(rpc, error_to_status(E::of(E::Kind::TooLarge).to_error()), 0);
    }
    auto rpc_ptr = std::make_shared<Rpc>(std::move(rpc));
    run(rpc_ptr, [this, req, rep]() -> std::pair<::grpc::Status, std::uint64_t> {
      auto fetched = request_grant_fd(req->source());
      if (!fetched) return {fetched.error(), 0};
      auto bytes = shm::read_fd_at(std::move(fetched->fd), fetched->region_offset, req->length());
      if (!bytes) return {shm_status(bytes.error()), 0};
      auto written = store_->write_blocking(req->name(), req->file_offset(), *bytes);
      if (!written) return {error_to_status(written.error().to_error()), 0};
      rep->set_written(static_cast<std::uint32_t>(*written));
      return {::grpc::Status::OK, *written};
    });
  }

 private:
  using Outcome = std::pair<::grpc::Status, std::uint64_t>;

  // The store's file work and the broker exchange on the pool; a job the
  // pool drops still answers.
  void run(std::shared_ptr<Rpc> rpc, std::move_only_function<Outcome()> body) {
    // The counterpart of Handlers::Call for bodies that also yield a byte count. It ends in
    // logged() instead of finish(), so a dropped job is logged and counted as well as answered.
    struct Job {
      Job(DiagnosticService* s, std::shared_ptr<Rpc> r, std::move_only_function<Outcome()> b)
          : self(s), rpc(std::move(r)), body(std::move(b)) {}
      Job(const Job&) = delete;
      DiagnosticService* self;
      std::shared_ptr<Rpc> rpc;
      std::move_only_function<Outcome()> body;
      bool ran = false;
      ~Job() {
        if (!ran) {
          self->logged(*rpc,
                       coded(code::NODE_STORAGE_TASK_FAILED,
                             "blocking storage task failed: task was dropped"),
                       0);
        }
      }
    };
    auto job = std::make_shared<Job>(this, rpc, std::move(body));
    if (!pool_->run([job] {
          // Set before the body so that the destructor stays silent once an answer is on its way.
          job->ran = true;
          auto [status, count] = job->body();
          job->self->logged(*job->rpc, std::move(status), count);
        })) {
      job->ran = true;
      logged(
          *rpc,
          coded(code::NODE_STORAGE_TASK_FAILED, "blocking storage task failed: no blocking thread"),
          0);
    }
  }

  // Counts, logs the outcome and answers.
  void logged(Rpc& rpc, ::grpc::Status s, std::uint64_t count) {
    // `op` must not be null here, as a string_view cannot be built from a null pointer; both
    // diagnostic routes supply a name. It also selects the event name and whether the count is
    // logged as "length" or "written".
    const bool read = std::string_view(rpc.op) == "diagnostic_read";
    const char* event = read ? "local_api.diagnostic_read" : "local_api.diagnostic_write";
    // Unlike finish(), this counts calls the client has cancelled too.
    if (metric_) metric_->with_labels({rpc.op, s.ok() ? "ok" : "error"}).inc();
    auto log = qel_logging::correlated_logger();
    if (s.ok()) {
      log.log(qel_logging::Level::Info, event,
              {{read ? "length" : "written", count}, {"result", "ok"}});
    } else {
      log.log(qel_logging::Level::Warn, event, {{"error", s.error_message()}, {"result", "error"}});
    }
    // Comes last because the status is moved away here, after its message has been logged, and
    // because the call's objects may be gone afterwards.
    rpc.responder->respond(std::move(s));
  }

  std::shared_ptr<const diagnostics::DiagnosticStorage> store_;
};

// The methods of both services by path. Requests are taken undecoded and
// checked strictly before they are parsed, so that malformed and unknown
// calls get this server's own statuses.
struct Exchange {
  // Owns the request and reply of one call behind an untyped interface, so UnaryCall can decode,
  // run and encode without knowing the message types. The handler receives raw pointers into it,
  // valid until the call is answered and the reactor deleted.
  virtual ~Exchange() = default;
  virtual google::protobuf::Message& request() = 0;
  virtual const google::protobuf::Message& reply() const = 0;
  virtual void run(Rpc rpc) = 0;
};

struct Route {
  const char* op = nullptr;  // counter series (null: not counted)
  Handlers* handlers = nullptr;
  // A factory rather than an instance: the Route is shared by concurrent calls, and each needs its
  // own pair of messages.
  std::function<std::unique_ptr<Exchange>()> make;
};

template <typename Req, typename Rep>
struct TypedExchange final : Exchange {
  explicit TypedExchange(std::function<void(Rpc, const Req*, Rep*)> h) : handler(std::move(h)) {}
  google::protobuf::Message& request() override { return req; }
  const google::protobuf::Message& reply() const override { return rep; }
  void run(Rpc rpc) override { handler(std::move(rpc), &req, &rep); }
  std::function<void(Rpc, const Req*, Rep*)> handler;
  Req req;
  Rep rep;
};

// The message types are deduced from the member function pointer, so a route cannot pair a method
// with the wrong request or reply. `service` is kept as a raw pointer and must outlive the
// router's use.
template <typename Req, typename Rep, typename S>
Route route(const char* op, S* service, void (S::*method)(Rpc, const Req*, Rep*)) {
  return Route{op, service, [service, method] {
                 return std::make_unique<TypedExchange<Req, Rep>>(
                     [service, method](Rpc rpc, const Req* q, Rep* p) {
                       (service->*method)(std::move(rpc), q, p);
                     });
               }};
}

// This is 4 MiB, and a message of exactly that size passes. One of 5 MiB still reaches OnReadDone
// and gets the OUT_OF_RANGE answer, while one of 9 MiB is stopped by gRPC.
constexpr std::size_t kRequestLimit = 4194304;
// gRPC itself refuses beyond this; up to it the limit above answers.
constexpr int kTransportReceiveLimit = 8 * 1024 * 1024;

// Joins the buffer's slices into one contiguous string, as a message may arrive in several pieces
// while the codec is given a single payload.
std::string flatten(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The reactor of one call. It reads until the client ends its side, and only then runs the
// handler, so a malformed later message prevents the request from taking effect. After Finish or
// StartWriteAndFinish its members must not be used, because OnDone deletes it.
class UnaryCall final : public ::grpc::ServerGenericBidiReactor, Responder {
 public:
  UnaryCall(::grpc::GenericCallbackServerContext* ctx, const Route* r) : ctx_(ctx), route_(r) {
    if (r == nullptr) {
      // A path that names no method: the status alone, the body unread.
      Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    exchange_ = r->make();
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The stream ended before a request was decoded, so there is nothing to run.
      if (!first_) {
        return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
      }
      // Capturing `this` is sound even if the request has to wait for a place: gRPC does not call
      // OnDone before the call is finished, and the handler is what finishes it.
      return route_->handlers->admit(ctx_, this, route_->op,
                                     [this](Rpc rpc) { exchange_->run(std::move(rpc)); });
    }
    // The size is checked on the buffer before flatten(), so an oversized message is not copied.
    const std::size_t n = in_.Length();
    if (n > kRequestLimit) {
      return Finish(::grpc::Status(
          ::grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                      "bytes",
                      n, kRequestLimit)));
    }
    const std::string payload = flatten(in_);
    in_.Clear();
    // The first message is the request; later ones are checked and dropped.
    auto decoded = first_ ? qel_protocol::meta::codec::validate(payload, exchange_->request())
                          : qel_protocol::meta::codec::decode(payload, &exchange_->request());
    if (!decoded) return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, decoded.error()));
    // Set only after decoding succeeds. While it is false a message is parsed into the request;
    // from then on messages are merely validated and the request keeps its contents.
    first_ = true;
    StartRead(&in_);
  }

  void respond(::grpc::Status s) override {
    if (!s.ok()) return Finish(std::move(s));
    std::string bytes;
    if (!exchange_->reply().SerializeToString(&bytes)) {
      return Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "reply could not be encoded"));
    }
    ::grpc::Slice slice(std::move(bytes));
    // Kept in a member because the write is asynchronous: the buffer has to exist until gRPC has
    // finished with it, which is after this method returns.
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  // Matches the `new` in Router::CreateReactor. gRPC calls this as its last use of the reactor, so
  // it is the one place where deletion is allowed.
  void OnDone() override { delete this; }

 private:
  ::grpc::GenericCallbackServerContext* ctx_;
  const Route* route_;
  std::unique_ptr<Exchange> exchange_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  bool first_ = false;
};

class Router final : public ::grpc::CallbackGenericService {
 public:
  // Adding a path that is already present keeps the first route, as emplace does not overwrite.
  // There is no lock, so routes must be added before the server begins to create reactors.
  void add(std::string path, Route r) { routes_.emplace(std::move(path), std::move(r)); }
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    // The path alone is compared, byte for byte; a query is not part of it.
    std::string_view path = ctx->method();
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    auto it = routes_.find(std::string(path));
    // The pointer to the Route stays valid for the length of the call because unordered_map does
    // not move its elements and nothing is removed. Null makes UnaryCall answer UNIMPLEMENTED.
    return new UnaryCall(ctx, it == routes_.end() ? nullptr : &it->second);
  }

 private:
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace

// Declaration order matters, since members are destroyed in reverse: the server goes first, then
// the router it calls into, then the services the routes point to, and after them this struct's
// references to the pool, the peers and the hub.
struct LocalGrpcServer::Impl {
  std::shared_ptr<usrbio::UsrbioHub> hub;
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
  std::shared_ptr<BlockingPool> pool;
  std::unique_ptr<Service> service;
  std::unique_ptr<DiagnosticService> diagnostic;
  Router router;
  std::unique_ptr<::grpc::Server> server;
};

LocalGrpcServer::LocalGrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalGrpcServer::~LocalGrpcServer() {
  // The default time_point is the epoch, a deadline long past, so calls in progress are cancelled
  // at once instead of being given time to end. Call shutdown() first for a graceful stop.
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::time_point{});
}

// Builds the hub, pool, services and routes, then starts the server. No listening port is added;
// connections come in through add_connection(). An error is returned when the metrics cannot be
// registered or gRPC does not start.
qel_error::Result<std::unique_ptr<LocalGrpcServer>> LocalGrpcServer::start(
    LocalApiOptions options, std::shared_ptr<const diagnostics::DiagnosticStorage> probe_store) {
  auto impl = std::make_unique<Impl>();
  std::optional<LocalApiMetrics> metrics;
  if (options.registry) {
    auto m = options.registry->get_or_register<LocalApiMetrics>();
    if (!m) {
      return std::unexpected(
          Error::from_io_category(qel_error::IoCategory::Other, m.error().display()));
    }
    metrics = *m;
  }
  // Without a backend the hub stays null. The DFS paths are still registered, and their handlers
  // answer that the backend is not wired.
  if (options.backend) {
    impl->hub = usrbio::UsrbioHub::create(options.backend, options.served_namespace,
                                          options.usrbio_read_threads);
    if (metrics) impl->hub->with_metrics(metrics->ring_io);
  }
  std::optional<qel_metrics::CounterFamily> requests;
  if (metrics) requests = metrics->requests;
  impl->pool = std::make_shared<BlockingPool>(options.blocking_threads);
  impl->service = std::make_unique<Service>(impl->hub, requests, impl->peers, impl->pool);
  // Without a probe store the diagnostic paths are not registered at all, so calls to them get
  // UNIMPLEMENTED like an unknown path.
  if (probe_store) {
    impl->diagnostic = std::make_unique<DiagnosticService>(std::move(probe_store), requests,
                                                           impl->peers, impl->pool);
  }
  ::grpc::ServerBuilder builder;
  // The node's server settings: 2 MiB windows, 1024 streams, 10 s pings
  // with a 3 s timeout, no per-request limit.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 2 << 20);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1024);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero turns off the limit on badly timed client pings, so a client with frequent keepalives is
  // not disconnected for them.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  {
    constexpr const char* kDfs = "/qel.local.v1.DfsLocalData/";
    auto* svc = impl->service.get();
    auto& r = impl->router;
    r.add(std::string(kDfs) + "Open", route("dfs_open", svc, &Service::Open));
    r.add(std::string(kDfs) + "Sync", route("dfs_sync", svc, &Service::Sync));
    r.add(std::string(kDfs) + "Close", route("dfs_close", svc, &Service::Close));
    r.add(std::string(kDfs) + "FdSession", route(nullptr, svc, &Service::FdSession));
    r.add(std::string(kDfs) + "IovCreate", route("dfs_iov_create", svc, &Service::IovCreate));
    r.add(std::string(kDfs) + "IovDestroy", route("dfs_iov_destroy", svc, &Service::IovDestroy));
    r.add(std::string(kDfs) + "RingCreate", route("dfs_ring_create", svc, &Service::RingCreate));
    r.add(std::string(kDfs) + "RingDestroy", route("dfs_ring_destroy", svc, &Service::RingDestroy));
    r.add(std::string(kDfs) + "RegisterFile",
          route("dfs_register_file", svc, &Service::RegisterFile));
    r.add(std::string(kDfs) + "UnregisterFile",
          route("dfs_unregister_file", svc, &Service::UnregisterFile));
    if (auto* diag = impl->diagnostic.get()) {
      r.add("/qel.local.v1.LocalData/Read",
            route("diagnostic_read", diag, &DiagnosticService::Read));
      r.add("/qel.local.v1.LocalData/Write",
            route("diagnostic_write", diag, &DiagnosticService::Write));
    }
  }
  builder.RegisterCallbackGenericService(&impl->router);
  // Nothing is compressed in either direction: a compressed request is
  // refused before any handler runs.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.SetMaxReceiveMessageSize(kTransportReceiveLimit);
  // -1 removes the limit on outgoing messages; the receive limit above applies to requests only.
  builder.SetMaxSendMessageSize(-1);
  impl->server = builder.BuildAndStart();
  if (!impl->server) {
    return std::unexpected(Error::from_io_category(qel_error::IoCategory::Other,
                                                   "local api gRPC server did not start"));
  }
  return std::unique_ptr<LocalGrpcServer>(new LocalGrpcServer(std::move(impl)));
}

// Records who is at the other end and hands the descriptor to gRPC. If the credentials cannot be
// read the connection is still served, but operations that need them, such as FdSession, are
// refused.
void LocalGrpcServer::add_connection(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  std::optional<PeerCredentials> peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    PeerCredentials p;
    // The kernel reports pid 0 for a peer it cannot express in this process's pid namespace. The
    // pid is then left unset while uid and gid are still used.
    if (cred.pid > 0) p.pid = static_cast<std::uint32_t>(cred.pid);
    p.uid = cred.uid;
    p.gid = cred.gid;
    peer = p;
  }
  // Must come before the channel is added: a request could arrive immediately afterwards, and
  // without an entry it would be treated as an unknown peer, with no credentials.
  impl_->peers->put(fd, peer);
  // gRPC's event engine drives the descriptor without blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  // The existing flags are kept and O_NONBLOCK added to them; if they could not be read, nothing
  // is set, so they are not overwritten with an error value.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
}

// Refuses new calls and gives those in progress up to `limit` to finish; gRPC cancels what remains
// at the deadline. The relative limit is turned into an absolute time when this is called.
void LocalGrpcServer::shutdown(std::chrono::nanoseconds limit) {
  // gRPC takes its deadline on the system clock.
  impl_->server->Shutdown(qel::clock::system_clock()->wall_now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
}

// Null when the server was started without a backend. The caller shares ownership, so the hub can
// outlive this server.
std::shared_ptr<usrbio::UsrbioHub> LocalGrpcServer::hub() const { return impl_->hub; }

}  // namespace qel::node::api::local
