#include "src/node/api/local/server.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "lib/error/grpc/error_status.h"
#include "lib/logging/logging.h"
#include "lib/thread/thread.h"
#include "lib/transport/shm.h"
#include "qel/local/v1/local.grpc.pb.h"
#include "src/node/api/usrbio/fd.h"
#include "src/node/api/usrbio/hub.h"

namespace qel::node::api::local {

namespace pb = ::qel::local::v1;
namespace code = qel_error::code;
namespace shm = qel_transport::shm;
namespace usrbio = qel::node::api::usrbio;
using qel_error::Error;
using qel_transport::grpc::error_status::error_to_status;

std::expected<LocalApiMetrics, qel_metrics::MetricsError> LocalApiMetrics::build(
    qel_metrics::Registry& registry) {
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
  switch (e.variant()) {
    case V::Invalid:
    case V::Protocol:
      return coded(code::NODE_SHM_INVALID, e.text());
    case V::AccessDenied:
      return coded(code::NODE_SHM_ACCESS_DENIED, "invalid or expired fd broker token");
    case V::Unsupported:
      return coded(code::NODE_SHM_UNSUPPORTED, "shared-memory transport is unsupported");
    case V::Io:
      return error_to_status(e.io_error());
    case V::Poisoned:
      return coded(code::NODE_SHM_INTERNAL, "fd broker state is poisoned");
  }
  return coded(code::NODE_SHM_INTERNAL, e.text());
}

// Connection credentials by the descriptor number gRPC names the peer with
// ("fd:N"); an entry is replaced when the number is reused by a new
// connection.
class PeerTable {
 public:
  void put(int fd, std::optional<PeerCredentials> c) {
    std::lock_guard l(mu_);
    table_[fd] = c;
  }
  std::optional<PeerCredentials> get(const std::string& peer) const {
    if (peer.rfind("fd:", 0) != 0) return std::nullopt;
    int fd = 0;
    for (std::size_t i = 3; i < peer.size(); ++i) {
      if (peer[i] < '0' || peer[i] > '9') return std::nullopt;
      fd = fd * 10 + (peer[i] - '0');
      if (fd > 1 << 24) return std::nullopt;
    }
    std::lock_guard l(mu_);
    auto it = table_.find(fd);
    return it == table_.end() ? std::nullopt : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<int, std::optional<PeerCredentials>> table_;
};

// Threads for handler steps that wait (broker round trips, ring joins).
class BlockingPool {
 public:
  explicit BlockingPool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto t = qel_thread::start("qel-local-blk-" + std::to_string(i), [this] { work(); });
      if (t) threads_.push_back(std::move(*t));
    }
  }
  ~BlockingPool() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // False when no thread could be started.
  bool run(std::move_only_function<void()> job) {
    if (threads_.empty()) return false;
    std::lock_guard l(mu_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  void work() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return closed_ || !queue_.empty(); });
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

std::expected<std::string, ::grpc::Status> handle_value(bool has, const pb::DfsFileHandle& h) {
  if (!has || h.value().empty()) {
    return std::unexpected(coded(code::NODE_VFS_INVALID, "missing DFS file handle"));
  }
  return h.value();
}

struct Fetched {
  shm::OwnedFd fd;
  std::uint64_t region_offset = 0;
};

std::expected<Fetched, ::grpc::Status> request_grant_fd(const pb::LocalShmGrant& grant) {
  std::uint64_t end = 0;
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

class Service final : public pb::DfsLocalData::CallbackService {
 public:
  Service(std::shared_ptr<usrbio::UsrbioHub> hub, std::optional<qel_metrics::CounterFamily> metric,
          std::shared_ptr<PeerTable> peers)
      : hub_(std::move(hub)), metric_(std::move(metric)), peers_(std::move(peers)), pool_(4) {}

  using Reactor = ::grpc::ServerUnaryReactor;
  using Ctx = ::grpc::CallbackServerContext;

  Reactor* Open(Ctx* ctx, const pb::DfsOpenRequest* req, pb::DfsOpenReply* rep) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_open", unwired());
    bool write = false;
    if (req->access() == pb::DFS_OPEN_ACCESS_READ_ONLY) {
      write = false;
    } else if (req->access() == pb::DFS_OPEN_ACCESS_READ_WRITE) {
      write = true;
    } else {
      return done(r, "dfs_open",
                  coded(code::NODE_VFS_INVALID,
                        "open requires an explicit read-only or read-write access"));
    }
    auto peer = peers_->get(ctx->peer());
    path_job(r, "dfs_open", [this, req, rep, write, peer]() -> ::grpc::Status {
      auto opened = hub_->open(req->namespace_id(), req->path(), write);
      if (!opened) return error_to_status(opened.error());
      rep->mutable_handle()->set_value(opened->handle);
      rep->set_size(opened->size);
      hub_->adopt(pid(peer), {usrbio::OwnedResource::Kind::Handle, opened->handle, 0});
      return ::grpc::Status::OK;
    });
    return r;
  }

  Reactor* Sync(Ctx* ctx, const pb::DfsSyncRequest* req, pb::DfsSyncReply* rep) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_sync", unwired());
    auto h = handle_value(req->has_handle(), req->handle());
    if (!h) return done(r, "dfs_sync", h.error());
    bool full = false;
    if (req->barrier() == pb::DFS_SYNC_BARRIER_DATA) {
      full = false;
    } else if (req->barrier() == pb::DFS_SYNC_BARRIER_FULL) {
      full = true;
    } else {
      return done(r, "dfs_sync",
                  coded(code::NODE_VFS_INVALID, "sync requires an explicit data or full barrier"));
    }
    path_job(r, "dfs_sync", [this, rep, handle = *h, full]() -> ::grpc::Status {
      auto receipt = hub_->sync(handle, full);
      if (!receipt) return error_to_status(receipt.error());
      rep->set_file_version_id(receipt->text);
      rep->set_durable_write_seq(receipt->number);
      return ::grpc::Status::OK;
    });
    return r;
  }

  Reactor* Close(Ctx* ctx, const pb::DfsCloseRequest* req, pb::DfsCloseReply*) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_close", unwired());
    auto h = handle_value(req->has_handle(), req->handle());
    if (!h) return done(r, "dfs_close", h.error());
    path_job(r, "dfs_close", [this, handle = *h]() -> ::grpc::Status {
      auto closed = hub_->close(handle);
      if (!closed) return error_to_status(closed.error());
      return ::grpc::Status::OK;
    });
    return r;
  }

  Reactor* FdSession(Ctx* ctx, const pb::DfsFdSessionRequest* req,
                     pb::DfsFdSessionReply* rep) override {
    auto* r = ctx->DefaultReactor();
    auto peer = peers_->get(ctx->peer());
    if (!peer) {
      r->Finish(
          coded(code::IO_PERMISSION_DENIED, "fd operations require authenticated UDS credentials"));
      return r;
    }
    if (!hub_) {
      r->Finish(unwired());
      return r;
    }
    const auto& ns = hub_->served_namespace();
    if (ns && *ns != req->namespace_id()) {
      r->Finish(coded(code::NODE_VFS_INVALID,
                      "namespace " + req->namespace_id() + " is not served by this node"));
      return r;
    }
    auto key = hub_->bridge()->begin_session(req->key(), peer->uid);
    if (!key) {
      r->Finish(error_to_status(key.error()));
      return r;
    }
    rep->set_control_key(std::string(key->begin(), key->end()));
    r->Finish(::grpc::Status::OK);
    return r;
  }

  Reactor* IovCreate(Ctx* ctx, const pb::DfsIovCreateRequest* req,
                     pb::DfsIovCreateReply* rep) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_iov_create", unwired());
    auto peer = peers_->get(ctx->peer());
    if (!req->has_region()) {
      return done(r, "dfs_iov_create", coded(code::NODE_SHM_INVALID, "missing iov SHM grant"));
    }
    if (req->region().region_offset() != 0) {
      return done(r, "dfs_iov_create",
                  coded(code::NODE_SHM_INVALID, "iov grant must start at offset 0"));
    }
    const std::uint64_t bs = req->block_size();
    std::optional<std::string> bad;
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
    if (bad) return done(r, "dfs_iov_create", coded(code::NODE_VFS_INVALID, *bad));
    const std::uint64_t length = 64 + static_cast<std::uint64_t>(req->blocks()) * bs;
    if (length != req->region().length()) {
      return done(
          r, "dfs_iov_create",
          coded(code::NODE_SHM_INVALID, "iov grant length does not match the block layout"));
    }
    blocking(r, "dfs_iov_create", [this, req, rep, peer, bs, length]() -> ::grpc::Status {
      auto fetched = request_grant_fd(req->region());
      if (!fetched) return fetched.error();
      auto id = hub_->create_iov(std::move(fetched->fd), {bs, length, req->blocks()});
      if (!id) return error_to_status(id.error());
      hub_->adopt(pid(peer), {usrbio::OwnedResource::Kind::Iov, {}, *id});
      rep->set_iov_id(*id);
      rep->set_block_size(bs);
      rep->set_blocks(req->blocks());
      rep->set_length(length);
      return ::grpc::Status::OK;
    });
    return r;
  }

  Reactor* IovDestroy(Ctx* ctx, const pb::DfsIovDestroyRequest* req,
                      pb::DfsIovDestroyReply*) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_iov_destroy", unwired());
    auto ok = hub_->destroy_iov(req->iov_id());
    return done(r, "dfs_iov_destroy", ok ? ::grpc::Status::OK : error_to_status(ok.error()));
  }

  Reactor* RingCreate(Ctx* ctx, const pb::DfsRingCreateRequest* req,
                      pb::DfsRingCreateReply* rep) override {
    auto* r = ctx->DefaultReactor();
    const char* op = "dfs_ring_create";
    auto peer = peers_->get(ctx->peer());
    if (!req->fd_session_key().empty() && !peer) {
      return done(
          r, op,
          coded(code::IO_PERMISSION_DENIED, "fd operations require authenticated UDS credentials"));
    }
    if (!hub_) return done(r, op, unwired());
    std::shared_ptr<usrbio::fd::Session> session;
    if (!req->fd_session_key().empty()) {
      auto s = hub_->bridge()->session(req->fd_session_key(), peer->uid);
      if (!s) return done(r, op, error_to_status(s.error()));
      session = *s;
    }
    if (!req->has_region())
      return done(r, op, coded(code::NODE_SHM_INVALID, "missing ring SHM grant"));
    if (req->region().region_offset() != 0) {
      return done(r, op, coded(code::NODE_SHM_INVALID, "ring grant must start at offset 0"));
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
    if (bad) return done(r, op, coded(code::NODE_VFS_INVALID, *bad));
    usrbio::RingLayout layout{384, 384 + 64ull * n, 384 + 128ull * n, n};
    if (layout.length != req->region().length()) {
      return done(
          r, op,
          coded(code::NODE_SHM_INVALID, "ring grant length does not match the queue layout"));
    }
    blocking(r, op, [this, req, rep, peer, layout, session]() -> ::grpc::Status {
      auto ring = request_grant_fd(req->region());
      if (!ring) return ring.error();
      if (!req->has_doorbell()) return coded(code::NODE_SHM_INVALID, "missing ring doorbell grant");
      auto bell = request_grant_fd(req->doorbell());
      if (!bell) return bell.error();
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
      hub_->adopt(pid(peer), {usrbio::OwnedResource::Kind::Ring, {}, *id});
      rep->set_ring_id(*id);
      rep->set_entries(layout.entries);
      return ::grpc::Status::OK;
    });
    return r;
  }

  Reactor* RingDestroy(Ctx* ctx, const pb::DfsRingDestroyRequest* req,
                       pb::DfsRingDestroyReply*) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_ring_destroy", unwired());
    const auto id = req->ring_id();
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
    blocking(
        r, "dfs_ring_destroy",
        [this, id]() -> ::grpc::Status {
          auto ok = hub_->destroy_ring(id);
          return ok ? ::grpc::Status::OK : error_to_status(ok.error());
        },
        code::NODE_VFS_UNAVAILABLE);
    return r;
  }

  Reactor* RegisterFile(Ctx* ctx, const pb::DfsRegisterFileRequest* req,
                        pb::DfsRegisterFileReply* rep) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_register_file", unwired());
    auto h = handle_value(req->has_handle(), req->handle());
    if (!h) return done(r, "dfs_register_file", h.error());
    auto id = hub_->register_file(*h);
    if (!id) return done(r, "dfs_register_file", error_to_status(id.error()));
    hub_->adopt(pid(peers_->get(ctx->peer())),
                {usrbio::OwnedResource::Kind::Registration, {}, *id});
    rep->set_reg_id(*id);
    return done(r, "dfs_register_file", ::grpc::Status::OK);
  }

  Reactor* UnregisterFile(Ctx* ctx, const pb::DfsUnregisterFileRequest* req,
                          pb::DfsUnregisterFileReply*) override {
    auto* r = ctx->DefaultReactor();
    if (!hub_) return done(r, "dfs_unregister_file", unwired());
    auto ok = hub_->unregister_file(req->reg_id());
    return done(r, "dfs_unregister_file", ok ? ::grpc::Status::OK : error_to_status(ok.error()));
  }

 private:
  static std::optional<std::uint32_t> pid(const std::optional<PeerCredentials>& p) {
    return p ? p->pid : std::nullopt;
  }
  static ::grpc::Status unwired() {
    return coded(code::NODE_VFS_UNIMPLEMENTED, "DFS local SDK backend is not wired");
  }
  void count(const char* op, bool ok) const {
    if (metric_) metric_->with_labels({op, ok ? "ok" : "error"}).inc();
  }
  Reactor* done(Reactor* r, const char* op, ::grpc::Status s) {
    count(op, s.ok());
    r->Finish(std::move(s));
    return r;
  }

  // Finishes the call once, from whichever side gets there.
  struct Call {
    Call(Service* s, Reactor* r, const char* o, std::move_only_function<::grpc::Status()> b,
         ::grpc::Status d)
        : service(s), reactor(r), op(o), body(std::move(b)), dropped(std::move(d)) {}
    Call(const Call&) = delete;
    Service* service;
    Reactor* reactor;
    const char* op;
    std::move_only_function<::grpc::Status()> body;
    ::grpc::Status dropped;
    bool ran = false;
    ~Call() {
      if (!ran) service->done(reactor, op, dropped);
    }
    void run() {
      ran = true;
      service->done(reactor, op, body());
    }
  };

  // Path work on the hub's backend thread, in queue order.
  void path_job(Reactor* r, const char* op, std::move_only_function<::grpc::Status()> body) {
    const auto& thread = hub_->backend_thread();
    if (!thread->running()) {
      const auto& why = thread->failure();
      done(r, op,
           coded(code::NODE_VFS_UNAVAILABLE, "usrbio backend thread is unavailable: " +
                                                 (why.empty() ? "unknown reason" : why)));
      return;
    }
    auto call = std::make_shared<Call>(
        this, r, op, std::move(body),
        coded(code::NODE_VFS_UNAVAILABLE, "usrbio backend thread dropped the reply"));
    if (!thread->send([call] { call->run(); })) {
      call->ran = true;
      done(r, op, coded(code::NODE_VFS_UNAVAILABLE, "usrbio backend thread is gone"));
    }
  }

  void blocking(Reactor* r, const char* op, std::move_only_function<::grpc::Status()> body,
                qel_error::ErrorCode lost = code::NODE_SHM_INTERNAL) {
    auto call = std::make_shared<Call>(this, r, op, std::move(body),
                                       coded(lost, "blocking task was dropped"));
    if (!pool_.run([call] { call->run(); })) {
      call->ran = true;
      done(r, op, coded(lost, "blocking task could not start"));
    }
  }

  std::shared_ptr<usrbio::UsrbioHub> hub_;
  std::optional<qel_metrics::CounterFamily> metric_;
  std::shared_ptr<PeerTable> peers_;
  BlockingPool pool_;
};

}  // namespace

struct LocalGrpcServer::Impl {
  std::shared_ptr<usrbio::UsrbioHub> hub;
  std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>();
  std::unique_ptr<Service> service;
  std::unique_ptr<::grpc::Server> server;
};

LocalGrpcServer::LocalGrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalGrpcServer::~LocalGrpcServer() {
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::time_point{});
}

qel_error::Result<std::unique_ptr<LocalGrpcServer>> LocalGrpcServer::start(
    LocalApiOptions options) {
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
  if (options.backend) {
    impl->hub = usrbio::UsrbioHub::create(options.backend, options.served_namespace);
    if (metrics) impl->hub->with_metrics(metrics->ring_io);
  }
  std::optional<qel_metrics::CounterFamily> requests;
  if (metrics) requests = metrics->requests;
  impl->service = std::make_unique<Service>(impl->hub, requests, impl->peers);
  ::grpc::ServerBuilder builder;
  // The node's server settings: 2 MiB windows, 1024 streams, 10 s pings
  // with a 3 s timeout, no per-request limit.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 2 << 20);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 1024);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.RegisterService(impl->service.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) {
    return std::unexpected(Error::from_io_category(qel_error::IoCategory::Other,
                                                   "local api gRPC server did not start"));
  }
  return std::unique_ptr<LocalGrpcServer>(new LocalGrpcServer(std::move(impl)));
}

void LocalGrpcServer::add_connection(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  std::optional<PeerCredentials> peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
    PeerCredentials p;
    if (cred.pid > 0) p.pid = static_cast<std::uint32_t>(cred.pid);
    p.uid = cred.uid;
    p.gid = cred.gid;
    peer = p;
  }
  impl_->peers->put(fd, peer);
  // gRPC's event engine drives the descriptor without blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
}

void LocalGrpcServer::shutdown(std::chrono::nanoseconds limit) {
  // gRPC takes its deadline on the system clock.
  impl_->server->Shutdown(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
}

std::shared_ptr<usrbio::UsrbioHub> LocalGrpcServer::hub() const { return impl_->hub; }

}  // namespace qel::node::api::local
