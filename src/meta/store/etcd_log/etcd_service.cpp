/*
 * Carries out the log's storage operations as etcd v3 calls on keys under one prefix. connect
 * parses the endpoints and builds the channels; later calls take a stub from Clients in turn, and
 * unary runs them and turns a non-OK status into an error. open_writer obtains a term, which
 * append and switch_checkpoint then compare inside a transaction, so a writer with an older term
 * changes nothing and learns of it through swap. Chunks, parts and deletions are sent without a
 * term check.
 */
#include "src/meta/store/etcd_log/etcd_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <limits>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "lib/text/utf8.h"
#include "src/meta/store/journal/errors.h"

namespace qel::meta::store::etcd_log {

namespace code = qel_error::code;
namespace pb = etcdserverpb;
using journal::invalid_log;
using kv_log::Head;
using kv_log::Opened;
using kv_log::Outcome;
using kv_log::PartOwner;
using qel_error::Error;
using qel_error::Result;
using qel_error::Status;

// One balanced channel over every endpoint when they are all addresses of
// one family; otherwise one channel per endpoint, taken in turn.
struct Clients {
  // connect fills both vectors in step, one entry per channel. They must not be empty, since the
  // stubs are picked with a modulo by their size; connect guarantees that by refusing an empty
  // endpoint list.
  std::vector<std::unique_ptr<pb::KV::Stub>> kv;
  std::vector<std::unique_ptr<pb::Maintenance::Stub>> maintenance;
  // Shared by both kinds of stub. With three channels the values 0, 1, 2, 3 pick entries 0, 1, 2,
  // 0.
  std::atomic<std::uint64_t> next{0};
  // Counts calls as they start, so failed and cancelled ones are included.
  std::atomic<std::uint64_t> requests{0};

  pb::KV::Stub& kv_stub() { return *kv[next.fetch_add(1) % kv.size()]; }
  pb::Maintenance::Stub& maintenance_stub() {
    return *maintenance[next.fetch_add(1) % maintenance.size()];
  }
};

namespace {

// Bounds the rounds of open_writer, not the retries of a single call.
constexpr int kAttempts = 16;
constexpr int kRequestTimeoutMs = 30000;

// Used for endpoint and call failures, which are reported as unavailable; contents of the log that
// make no sense go through invalid_log instead.
Error etcd_error(std::string_view text) {
  return Error::coded(code::IO_UNAVAILABLE, fmt::format("etcd Meta log: {}", text));
}

std::string_view status_name(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

Error status_error(const grpc::Status& s) {
  return etcd_error(fmt::format("status {}: {}", status_name(s.error_code()), s.error_message()));
}

// One unary call on the callback API, resumed on the awaiting coroutine's
// executor. Cancelling the awaiting operation cancels the call.
template <typename Req, typename Resp>
struct Pending {
  grpc::ClientContext ctx;
  Req req;
  Resp resp;
};

// gRPC works on the context, request and response through raw pointers until its callback runs, so
// they live in a shared Pending that the coroutine, the cancellation handler and the completion
// hold together. start has to issue the call with exactly these pointers.
template <typename Resp, typename Req, typename Start>
asio::awaitable<Result<Resp>> unary(Clients& clients, Req req, Start start) {
  auto p = std::make_shared<Pending<Req, Resp>>();
  p->req = std::move(req);
  // A GPR_TIMESPAN value is relative, so the call ends at the latest about 30 seconds from now.
  p->ctx.set_deadline(gpr_time_from_millis(kRequestTimeoutMs, GPR_TIMESPAN));
  clients.requests.fetch_add(1);
  auto initiate = [p, start](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // TryCancel is just a request. The coroutine still resumes through the callback below, so
    // there is a single completion path whether or not the call was cancelled.
    if (slot.is_connected()) slot.assign([p](asio::cancellation_type) { p->ctx.TryCancel(); });
    auto ex = asio::get_associated_executor(handler);
    // The handler of use_awaitable can only be moved, while gRPC takes its callback as a
    // std::function, which must be copyable. Sharing the handler makes the lambda copyable.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // The completion moves its reference of the call state onto the
    // executor, so the context is never released inside gRPC's callback.
    auto* raw = p.get();
    start(&raw->ctx, &raw->req, &raw->resp, [h, ex, p](grpc::Status s) mutable {
      asio::post(ex, [h, p = std::move(p), s = std::move(s)]() mutable {
        auto sl = asio::get_associated_cancellation_slot(*h);
        // Drops the slot's reference to the call state and keeps a late cancellation from reaching
        // a finished call. It has to happen before the handler is invoked, since that resumes the
        // coroutine.
        if (sl.is_connected()) sl.clear();
        // The response stays readable after this, because the coroutine's own p still holds the
        // state.
        p.reset();
        std::move (*h)(std::move(s));
      });
    });
  };
  grpc::Status s = co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      initiate, asio::use_awaitable);
  if (!s.ok()) co_return std::unexpected(status_error(s));
  co_return std::move(p->resp);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

pb::RequestOp put_op(std::string key, std::string value) {
  pb::RequestOp op;
  auto* put = op.mutable_request_put();
  put->set_key(std::move(key));
  put->set_value(std::move(value));
  return op;
}

// Without a range end etcd reads exactly this one key.
pb::RequestOp range_op(std::string key) {
  pb::RequestOp op;
  op.mutable_request_range()->set_key(std::move(key));
  return op;
}

// etcd gives a key that does not exist version 0, so this compare means "the key is absent".
pb::Compare version_absent(std::string key) {
  pb::Compare c;
  c.set_result(pb::Compare::EQUAL);
  c.set_target(pb::Compare::VERSION);
  c.set_key(std::move(key));
  c.set_version(0);
  return c;
}

// etcd fails a value compare on a missing key, so this also demands that the key exists.
pb::Compare value_is(std::string key, std::string value) {
  pb::Compare c;
  c.set_result(pb::Compare::EQUAL);
  c.set_target(pb::Compare::VALUE);
  c.set_key(std::move(key));
  c.set_value(std::move(value));
  return c;
}

// The modification revision moves with each write of the key, even one that stores the same value,
// so this detects writes that value_is would miss.
pb::Compare mod_is(std::string key, std::int64_t revision) {
  pb::Compare c;
  c.set_result(pb::Compare::EQUAL);
  c.set_target(pb::Compare::MOD);
  c.set_key(std::move(key));
  c.set_mod_revision(revision);
  return c;
}

// The value of the first key of a range reply, none without keys.
std::optional<std::string> first_value(const pb::RangeResponse& r) {
  if (r.kvs_size() == 0) return std::nullopt;
  return r.kvs(0).value();
}

Result<std::uint64_t> decimal_text(std::string_view text) {
  return decimal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Done when the success branch ran; otherwise the term that the failure
// branch read decides between changed and fenced.
Result<Outcome> swap(std::uint64_t term, const pb::TxnResponse& r) {
  if (r.succeeded()) return Outcome{Outcome::Done, 0};
  // Stays 0 if the term key is missing. For a caller with term 5, reading 5 means that the other
  // compare failed and gives Changed; reading 7 gives Fenced with 7, and a missing key gives
  // Fenced with 0.
  std::uint64_t found = 0;
  for (const auto& op : r.responses()) {
    if (!op.has_response_range()) continue;
    if (auto v = first_value(op.response_range())) {
      auto t = decimal_text(*v);
      if (!t) return std::unexpected(t.error());
      found = *t;
    }
    // Just the first range reply counts; the transactions judged here put one read, that of the
    // term, in their failure branch.
    break;
  }
  if (found == term) return Outcome{Outcome::Changed, 0};
  return Outcome{Outcome::Fenced, found};
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  int family = 0;  // AF_INET, AF_INET6, or 0 for a name
};

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // The checks above leave at most five digits, so stoul cannot throw; 65536 gets this far and is
  // refused here.
  return std::stoul(std::string(p)) <= 65535;
}

bool valid_name(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// "http://" URIs as endpoints; "https://" refused; anything else gets
// "http://" in front. User information is dropped: nothing authenticates.
// Texts are not repeated in errors, since they may hold a password.
Result<Target> parse_endpoint(std::string_view text, std::size_t index) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  if (text.starts_with(kHttps)) {
    return std::unexpected(
        etcd_error(fmt::format("endpoint {}: the TLS scheme is not supported", index + 1)));
  }
  std::string_view rest = text.starts_with(kHttp) ? text.substr(kHttp.size()) : text;
  auto bad = [&] {
    return std::unexpected(etcd_error(fmt::format("endpoint {}: not a valid URI", index + 1)));
  };
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return bad();
    rest = rest.substr(0, slash);
  }
  // Searching from the right drops a password that itself contains '@': "user:p@ss@host:2379"
  // leaves "host:2379".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  Target t;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[H]:2379"
  // gives host H and port 2379. Text after the bracket must start with a colon.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    t.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad();
      port = after.substr(1);
      if (port.empty()) return bad();
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, t.host.c_str(), &a6) != 1) return bad();
    t.family = AF_INET6;
  } else {
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      // A colon with nothing after it is an error, whereas no colon at all leaves port empty and
      // selects 80 below.
      if (port.empty()) return bad();
      rest = rest.substr(0, colon);
    }
    t.host = std::string(rest);
    // Also catches an IPv6 address without brackets: cutting at its last colon leaves colons in
    // the host, which valid_name refuses.
    if (!valid_name(t.host)) return bad();
    in_addr a4{};
    // Text that does not parse as IPv4 keeps family 0 and is later resolved as a name, even if it
    // consists of digits and dots.
    if (::inet_pton(AF_INET, t.host.c_str(), &a4) == 1) t.family = AF_INET;
  }
  if (port.empty()) {
    port = "80";
  } else if (!valid_port(port)) {
    return bad();
  }
  t.port = std::string(port);
  return t;
}

std::string address(const Target& t) {
  return t.family == AF_INET6 ? fmt::format("[{}]:{}", t.host, t.port)
                              : fmt::format("{}:{}", t.host, t.port);
}

// The arguments belong to the channel, so they hold for both stubs that connect makes on it.
// round_robin spreads calls over the addresses the target resolves to.
std::shared_ptr<grpc::Channel> make_channel(const std::string& target, std::uint64_t max_request) {
  grpc::ChannelArguments args;
  args.SetLoadBalancingPolicyName("round_robin");
  args.SetMaxReceiveMessageSize(static_cast<int>(kReplyMaxBytes));
  // gRPC takes an int here, so a larger setting is clamped instead of being narrowed to a negative
  // or small number.
  args.SetMaxSendMessageSize(
      static_cast<int>(std::min<std::uint64_t>(max_request, std::numeric_limits<int>::max())));
  // Plain HTTP/2 without keep-alive pings.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, std::numeric_limits<int>::max());
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Connections of its own: a channel made after the cluster came back must
  // not inherit the back-off of an older channel's failed connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

// Text that is not UTF-8 and text that does not parse as a number give the same error, as both
// mean that the stored term is unusable.
Result<std::uint64_t> decimal(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (qel::text::valid_utf8(text)) {
    if (auto n = kv_log::parse_decimal(text)) return *n;
  }
  return std::unexpected(invalid_log("etcd Meta log term is not a number"));
}

// Gives the exclusive end of the range of keys that start with bytes, by raising the last byte
// that can be raised: "wal/" becomes "wal0", and "a" followed by 0xFF becomes "b". If no such byte
// is left, the result is a single zero byte, which etcd reads as "to the end of the key space".
std::string prefix_end(std::string_view bytes) {
  std::string end(bytes);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// Creating a channel does not wait for a connection, so success here means just that the endpoints
// could be parsed and the channels built. An unreachable cluster shows up in the first call.
Result<std::shared_ptr<EtcdService>> EtcdService::connect(const std::vector<std::string>& endpoints,
                                                          std::string prefix,
                                                          std::uint64_t max_request) {
  std::vector<Target> targets;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto t = parse_endpoint(endpoints[i], i);
    if (!t) return std::unexpected(t.error());
    targets.push_back(std::move(*t));
  }
  if (targets.empty()) return std::unexpected(etcd_error("invalid argument: empty endpoints"));
  std::vector<std::string> channel_targets;
  const int family = targets.front().family;
  // Names have family 0 and never qualify, so a list with one name in it gets a channel per
  // endpoint.
  const bool one_family =
      family != 0 && std::all_of(targets.begin(), targets.end(),
                                 [&](const Target& t) { return t.family == family; });
  if (one_family) {
    // The ipv4 and ipv6 schemes take a comma-separated list of literal addresses, but of one
    // family each, as in "ipv4:A:2379,B:2379". That is why a mixed list cannot share a channel.
    std::string target = family == AF_INET ? "ipv4:" : "ipv6:";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i) target += ",";
      target += address(targets[i]);
    }
    channel_targets.push_back(std::move(target));
  } else {
    // The third slash ends an empty authority, which selects the default resolver. Literal
    // addresses of a mixed list take this way too.
    for (const auto& t : targets) channel_targets.push_back("dns:///" + address(t));
  }
  auto clients = std::make_shared<Clients>();
  try {
    for (const auto& target : channel_targets) {
      auto channel = make_channel(target, max_request);
      if (!channel) {
        return std::unexpected(etcd_error("failed to insert endpoint into the balanced channel"));
      }
      clients->kv.push_back(pb::KV::NewStub(channel));
      clients->maintenance.push_back(pb::Maintenance::NewStub(channel));
    }
  } catch (const std::exception& e) {
    return std::unexpected(etcd_error(e.what()));
  }
  return std::shared_ptr<EtcdService>(
      new EtcdService(std::move(clients), std::move(prefix), max_request));
}

std::uint64_t EtcdService::chunk_bytes() const {
  // The comparison guards the unsigned subtraction, which would wrap to a huge size if the request
  // limit were below the margin; the result is then 0.
  const std::uint64_t room = max_request_ > kRequestMargin ? max_request_ - kRequestMargin : 0;
  return std::min(room, kChunkMaxBytes);
}

// The same room as in chunk_bytes, but without its upper cap, since an append may use the whole
// request.
std::uint64_t EtcdService::append_budget() const {
  return max_request_ > kRequestMargin ? max_request_ - kRequestMargin : 0;
}

std::uint64_t EtcdService::requests() const { return clients_->requests.load(); }

std::string EtcdService::key(std::string_view name) const { return kv_log::key(prefix_, name); }

// Yields the value with its modification revision, which open_writer needs for its compare. A
// missing key is an empty optional and not an error. The stub belongs to clients_, so the service
// must live until the call has finished.
Call<std::optional<std::pair<Bytes, std::int64_t>>> EtcdService::get(std::string k) {
  using R = Result<std::optional<std::pair<Bytes, std::int64_t>>>;
  pb::RangeRequest req;
  req.set_key(std::move(k));
  auto& stub = clients_->kv_stub();
  auto start = [&stub](auto* ctx, auto* rq, auto* rs, auto done) {
    stub.async()->Range(ctx, rq, rs, std::move(done));
  };
  auto r = co_await unary<pb::RangeResponse>(*clients_, std::move(req), start);
  if (!r) co_return R(std::unexpected(r.error()));
  if (r->kvs_size() == 0) co_return std::nullopt;
  co_return std::make_pair(bytes_of(r->kvs(0).value()), r->kvs(0).mod_revision());
}

namespace {
// Failed compares are no error at this level: the call succeeds and the reply says which branch
// ran, so the caller has to look at succeeded().
template <typename Clients>
asio::awaitable<Result<pb::TxnResponse>> txn(Clients& clients, pb::TxnRequest req) {
  auto& stub = clients.kv_stub();
  auto start = [&stub](auto* ctx, auto* rq, auto* rs, auto done) {
    stub.async()->Txn(ctx, rq, rs, std::move(done));
  };
  co_return co_await unary<pb::TxnResponse>(clients, std::move(req), start);
}

template <typename Clients>
asio::awaitable<Result<pb::RangeResponse>> range(Clients& clients, pb::RangeRequest req) {
  auto& stub = clients.kv_stub();
  auto start = [&stub](auto* ctx, auto* rq, auto* rs, auto done) {
    stub.async()->Range(ctx, rq, rs, std::move(done));
  };
  co_return co_await unary<pb::RangeResponse>(clients, std::move(req), start);
}

// Writes unconditionally: an existing value is replaced, and no term is compared.
template <typename Clients>
asio::awaitable<Status> put(Clients& clients, std::string key, Bytes value) {
  pb::PutRequest req;
  req.set_key(std::move(key));
  req.set_value(text_of(value));
  auto& stub = clients.kv_stub();
  auto start = [&stub](auto* ctx, auto* rq, auto* rs, auto done) {
    stub.async()->Put(ctx, rq, rs, std::move(done));
  };
  auto r = co_await unary<pb::PutResponse>(clients, std::move(req), start);
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}
}  // namespace

// Deletes from `from` up to but not including `to`. A range without keys counts as success.
Call<void> EtcdService::delete_range(std::string from, std::string to) {
  pb::DeleteRangeRequest req;
  req.set_key(std::move(from));
  req.set_range_end(std::move(to));
  auto& stub = clients_->kv_stub();
  auto start = [&stub](auto* ctx, auto* rq, auto* rs, auto done) {
    stub.async()->DeleteRange(ctx, rq, rs, std::move(done));
  };
  auto r = co_await unary<pb::DeleteRangeResponse>(*clients_, std::move(req), start);
  if (!r) co_return std::unexpected(r.error());
  co_return Status{};
}

// Treats start_key as a prefix. No limit is set, so the keys arrive in a single reply that has to
// fit the channel's receive limit.
Call<std::vector<std::string>> EtcdService::list(std::string start_key) {
  using R = Result<std::vector<std::string>>;
  pb::RangeRequest req;
  // Must come before the next line, which moves start_key away.
  req.set_range_end(prefix_end(start_key));
  req.set_key(std::move(start_key));
  req.set_keys_only(true);
  auto r = co_await range(*clients_, std::move(req));
  if (!r) co_return R(std::unexpected(r.error()));
  std::vector<std::string> keys;
  for (const auto& kv : r->kvs()) {
    if (!qel::text::valid_utf8(kv.key())) {
      co_return R(std::unexpected(etcd_error("listed key is not UTF-8 text")));
    }
    keys.push_back(kv.key());
  }
  co_return keys;
}

// Each round either creates layout and term 1 on an empty prefix or raises the stored term by one.
// Losing a race starts another round with fresh reads, while errors end the opening at once. The
// layout returned is the stored one if there was one, so it can differ from the argument.
Call<Opened> EtcdService::open_writer(Bytes layout) {
  using R = Result<Opened>;
  const std::string layout_key = key("layout");
  const std::string term_key = key("term");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    pb::RangeRequest read_layout;
    read_layout.set_key(layout_key);
    auto layout_reply = co_await range(*clients_, std::move(read_layout));
    if (!layout_reply) co_return R(std::unexpected(layout_reply.error()));
    std::optional<std::pair<Bytes, std::int64_t>> stored;
    if (layout_reply->kvs_size() > 0) {
      stored.emplace(bytes_of(layout_reply->kvs(0).value()), layout_reply->kvs(0).mod_revision());
    }
    if (!stored) {
      // Read at the revision of the layout read: a key that a racing opener
      // wrote with its layout must not make this prefix look foreign.
      pb::RangeRequest any;
      // The slash keeps a neighbour out: for prefix "a" a key under "ab/" does not count.
      const std::string under = prefix_ + "/";
      any.set_key(under);
      any.set_range_end(prefix_end(under));
      any.set_limit(1);
      any.set_keys_only(true);
      any.set_revision(layout_reply->header().revision());
      auto found = co_await range(*clients_, std::move(any));
      if (!found) co_return R(std::unexpected(found.error()));
      if (found->kvs_size() > 0) {
        co_return R(std::unexpected(
            invalid_log("etcd Meta log prefix is not empty but has no layout key; data retained")));
      }
      // Both keys appear in one step, so no reader finds a layout without its term. Of several
      // racing openers one succeeds; the others fail the compares, go round again and find the
      // layout.
      pb::TxnRequest create;
      *create.add_compare() = version_absent(layout_key);
      *create.add_compare() = version_absent(term_key);
      *create.add_success() = put_op(layout_key, text_of(layout));
      *create.add_success() = put_op(term_key, "1");
      auto t = co_await txn(*clients_, std::move(create));
      if (!t) co_return R(std::unexpected(t.error()));
      if (t->succeeded()) co_return Opened{std::move(layout), 1};
      continue;
    }
    // This read happens after the layout read and may be stale by the time of the raise; the
    // compare on its revision catches that.
    auto term = co_await get(term_key);
    if (!term) co_return R(std::unexpected(term.error()));
    if (!*term) co_return R(std::unexpected(invalid_log("etcd Meta log layout without term")));
    auto t = decimal((*term)->first);
    if (!t) co_return R(std::unexpected(t.error()));
    // Adding one would wrap to 0 and let the term run backwards.
    if (*t == std::numeric_limits<std::uint64_t>::max()) {
      co_return R(std::unexpected(invalid_log("etcd Meta log term exhausted")));
    }
    // If two openers both read 4, the first stores 5; the second fails the compare, reads 5 in its
    // next round and stores 6. From the first raise on, appends with term 4 are fenced.
    pb::TxnRequest raise;
    *raise.add_compare() = mod_is(term_key, (*term)->second);
    *raise.add_success() = put_op(term_key, std::to_string(*t + 1));
    auto r = co_await txn(*clients_, std::move(raise));
    if (!r) co_return R(std::unexpected(r.error()));
    if (r->succeeded()) co_return Opened{std::move(stored->first), *t + 1};
  }
  co_return R(qel_error::fail(code::IO_UNAVAILABLE,
                              "etcd Meta log writer open lost every race with concurrent openers"));
}

Call<std::uint64_t> EtcdService::term() {
  auto t = co_await get(key("term"));
  if (!t) co_return std::unexpected(t.error());
  // 0 stands for a prefix that no writer has opened yet, as the first opener stores 1.
  if (!*t) co_return std::uint64_t{0};
  co_return decimal((*t)->first);
}

Call<Head> EtcdService::head() {
  using R = Result<Head>;
  // Without compares the success branch runs, and its three reads see the same revision. Separate
  // reads could pair a tip with the term of another moment.
  pb::TxnRequest req;
  *req.add_success() = range_op(key("term"));
  *req.add_success() = range_op(key("tip"));
  *req.add_success() = range_op(key("checkpoint"));
  auto r = co_await txn(*clients_, std::move(req));
  if (!r) co_return R(std::unexpected(r.error()));
  std::optional<std::string> values[3];
  // Replies come in the order of the operations above, so the index tells term, tip and checkpoint
  // apart.
  for (int i = 0; i < 3 && i < r->responses_size(); ++i) {
    if (r->responses(i).has_response_range())
      values[i] = first_value(r->responses(i).response_range());
  }
  Head h;
  if (values[0]) {
    auto t = decimal_text(*values[0]);
    if (!t) co_return R(std::unexpected(t.error()));
    h.term = *t;
  }
  if (values[1]) h.tip = bytes_of(*values[1]);
  if (values[2]) h.pointer = bytes_of(*values[2]);
  co_return h;
}

// Stores the frames and the new tip together or not at all. The transaction demands that the term
// is still the caller's and that the tip is still `expected`, or absent if none is given. With
// first 11 and three frames it writes frames 11, 12 and 13.
Call<Outcome> EtcdService::append(std::uint64_t term, std::optional<Bytes> expected, Bytes tip,
                                  std::uint64_t first, std::vector<Bytes> frames) {
  using R = Result<Outcome>;
  const std::string term_key = key("term");
  const std::string tip_key = key("tip");
  pb::TxnRequest req;
  *req.add_compare() = value_is(term_key, std::to_string(term));
  *req.add_compare() = expected ? value_is(tip_key, text_of(*expected)) : version_absent(tip_key);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    *req.add_success() = put_op(key(kv_log::frame_name(first + i)), text_of(frames[i]));
    // Frees each frame once it is copied into the request, so the batch is not held twice in full.
    Bytes().swap(frames[i]);
  }
  *req.add_success() = put_op(tip_key, text_of(tip));
  *req.add_failure() = range_op(term_key);
  auto r = co_await txn(*clients_, std::move(req));
  // An error leaves open whether the frames were stored, because a call can time out after etcd
  // has applied it.
  if (!r) co_return R(std::unexpected(r.error()));
  co_return swap(term, *r);
}

// Returns one entry for each sequence from first to last, empty where no frame is stored. Asking
// for 5 to 8 when 6 and 8 exist gives empty, 6, empty, 8.
Call<std::vector<std::optional<Bytes>>> EtcdService::frames(std::uint64_t first,
                                                            std::uint64_t last) {
  using R = Result<std::vector<std::optional<Bytes>>>;
  std::vector<std::optional<Bytes>> out;
  if (last < first) co_return out;
  // The range end is exclusive, hence last + 1; for the highest number that would wrap, so the end
  // of the whole "wal/" range is used. The range relies on frame names sorting in the order of
  // their numbers.
  const std::string end = last == std::numeric_limits<std::uint64_t>::max()
                              ? prefix_end(key("wal/"))
                              : key(kv_log::frame_name(last + 1));
  std::uint64_t next = first;
  while (true) {
    pb::RangeRequest req;
    req.set_key(key(kv_log::frame_name(next)));
    req.set_range_end(end);
    req.set_limit(kFramePage);
    auto r = co_await range(*clients_, std::move(req));
    if (!r) co_return R(std::unexpected(r.error()));
    for (const auto& kv : r->kvs()) {
      if (!qel::text::valid_utf8(kv.key())) {
        co_return R(std::unexpected(etcd_error("frame key is not UTF-8 text")));
      }
      // Searched from the right, because the prefix may contain slashes too.
      const auto slash = kv.key().rfind('/');
      auto s = kv_log::parse_decimal(std::string_view(kv.key()).substr(slash + 1));
      // next is the lowest number still expected, so this refuses duplicates and keys out of order
      // as well as numbers past the end.
      if (!s || *s < next || *s > last) {
        co_return R(std::unexpected(invalid_log("etcd Meta log frame key")));
      }
      // Fills the gap before this frame, which keeps positions in out aligned with sequences.
      for (; next < *s; ++next) out.emplace_back();
      out.emplace_back(bytes_of(kv.value()));
      // There is no number after this one; adding one would wrap next to 0.
      if (*s == std::numeric_limits<std::uint64_t>::max()) co_return out;
      next = *s + 1;
    }
    // A page holds at most kFramePage frames. The next one starts right after the last frame seen,
    // so frames are neither repeated nor skipped.
    if (!(r->more() && next <= last)) break;
  }
  for (; next <= last; ++next) {
    out.emplace_back();
    // Leaves before the increment wraps to 0, which would keep the loop condition true forever.
    if (next == std::numeric_limits<std::uint64_t>::max()) break;
  }
  co_return out;
}

Call<void> EtcdService::put_chunk(std::string id, std::uint32_t index, Bytes bytes) {
  co_return co_await put(*clients_, key(kv_log::chunk_name(id, index)), std::move(bytes));
}

Call<std::optional<Bytes>> EtcdService::chunk(std::string id, std::uint32_t index) {
  auto r = co_await get(key(kv_log::chunk_name(id, index)));
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>(std::move((*r)->first));
}

// Follows the pattern of append with the checkpoint pointer in place of the tip: it moves only if
// the term is the caller's and the pointer still has the expected value, or is absent if none is
// given. Changed means that the pointer differed under the same term.
Call<Outcome> EtcdService::switch_checkpoint(std::uint64_t term, std::optional<Bytes> expected,
                                             Bytes next) {
  using R = Result<Outcome>;
  const std::string term_key = key("term");
  const std::string pointer_key = key("checkpoint");
  pb::TxnRequest req;
  *req.add_compare() = value_is(term_key, std::to_string(term));
  *req.add_compare() =
      expected ? value_is(pointer_key, text_of(*expected)) : version_absent(pointer_key);
  *req.add_success() = put_op(pointer_key, text_of(next));
  *req.add_failure() = range_op(term_key);
  auto r = co_await txn(*clients_, std::move(req));
  if (!r) co_return R(std::unexpected(r.error()));
  co_return swap(term, *r);
}

Call<void> EtcdService::put_part(std::uint64_t owner, std::uint64_t sequence, std::uint32_t index,
                                 Bytes bytes) {
  co_return co_await put(*clients_, key(kv_log::part_name(owner, sequence, index)),
                         std::move(bytes));
}

Call<std::optional<Bytes>> EtcdService::part(std::uint64_t owner, std::uint64_t sequence,
                                             std::uint32_t index) {
  auto r = co_await get(key(kv_log::part_name(owner, sequence, index)));
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>(std::move((*r)->first));
}

Call<std::vector<PartOwner>> EtcdService::part_owners() {
  using R = Result<std::vector<PartOwner>>;
  auto keys = co_await list(key("part/"));
  if (!keys) co_return R(std::unexpected(keys.error()));
  std::vector<PartOwner> owners;
  for (const auto& k : *keys) {
    // Keys that do not parse as a part name are skipped without an error.
    if (auto o = kv_log::part_owner_of(prefix_, k)) owners.push_back(*o);
  }
  // Several parts of one owner and sequence give equal entries; sorting brings them together, so
  // unique can reduce them to one.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  co_return owners;
}

Call<void> EtcdService::delete_parts(std::uint64_t owner, std::uint64_t sequence) {
  // The closing slash ends the name, so an owner name that merely begins with this one is not
  // deleted along with it.
  const std::string from = key(kv_log::part_owner_name(owner, sequence) + "/");
  std::string to = prefix_end(from);
  co_return co_await delete_range(from, std::move(to));
}

// Includes `last` itself: a call with 9 deletes frames 0 to 9 and keeps 10. As in frames, the
// highest number needs another range end because last + 1 would wrap.
Call<void> EtcdService::delete_frames_through(std::uint64_t last) {
  const std::string to = last == std::numeric_limits<std::uint64_t>::max()
                             ? prefix_end(key("wal/"))
                             : key(kv_log::frame_name(last + 1));
  co_return co_await delete_range(key(kv_log::frame_name(0)), to);
}

Call<std::vector<std::string>> EtcdService::chunk_ids() {
  using R = Result<std::vector<std::string>>;
  auto keys = co_await list(key("chunk/"));
  if (!keys) co_return R(std::unexpected(keys.error()));
  std::vector<std::string> ids;
  for (const auto& k : *keys) {
    if (auto id = kv_log::chunk_id_of(prefix_, k)) ids.push_back(std::move(*id));
  }
  // An id is listed once for each of its chunks, so duplicates are removed here.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  co_return ids;
}

Call<void> EtcdService::delete_chunks(std::string id) {
  // As in delete_parts, the closing slash protects ids that start with this one.
  const std::string from = key("chunk/" + id + "/");
  std::string to = prefix_end(from);
  co_return co_await delete_range(from, std::move(to));
}

Call<std::optional<std::uint64_t>> EtcdService::quota_bytes() {
  using R = Result<std::optional<std::uint64_t>>;
  auto& stub = clients_->maintenance_stub();
  auto start = [&stub](auto* ctx, auto* rq, auto* rs, auto done) {
    stub.async()->Status(ctx, rq, rs, std::move(done));
  };
  auto r = co_await unary<pb::StatusResponse>(*clients_, pb::StatusRequest{}, start);
  // A failed call is an error, which differs from a successful reply with an empty optional.
  if (!r) co_return R(std::unexpected(r.error()));
  // etcd 3.4's status reply carries no quota field: it reads as 0.
  co_return quota_of(0);
}

// etcd takes a negative quota as disabled, which gives none here, and 0 as its default size.
// Handling negatives first also keeps the cast below from turning them into huge numbers.
std::optional<std::uint64_t> quota_of(std::int64_t reported) {
  if (reported < 0) return std::nullopt;
  if (reported == 0) return kDefaultQuotaBytes;
  return static_cast<std::uint64_t>(reported);
}

}  // namespace qel::meta::store::etcd_log
