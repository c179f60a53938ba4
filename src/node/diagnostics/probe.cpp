/*
 * Checks that a node can reach the metadata server and one peer: diagnose drives a ProbeTransport
 * through two pings, then writes a small payload and reads it back, and returns a JSON report. The
 * gRPC transport opens one channel for each ping and one for the data client, whose write and read
 * share it. Requests go through a generic stub, and small helpers build and read the protobuf
 * bytes, so the field numbers and method paths are literals that must match the services. Failures
 * travel up as Result values, and the first one ends the run.
 */
#include "src/node/diagnostics/probe.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/error/grpc/error_status.h"
#include "lib/logging/logging.h"
#include "lib/tracing/grpc_context.h"
#include "lib/transport/grpc_config.h"
#include "lib/transport/security_manager.h"
#include "src/node/rpc/meta/channel/channel.h"

namespace qel::node::diagnostics {

namespace {

using qel_error::Error;
using qel_error::Result;
namespace code = qel_error::code;

// Upper bound on one write or read, checked before a request is built. The bound itself is
// allowed; one byte more is refused.
constexpr std::uint32_t kLimit = 1048576;
constexpr std::string_view kPayload = "QELhello";

// The few protobuf wire forms the probe's messages use.
struct Wire {
  std::string out;
  // Low seven bits go first, and the high bit marks that more bytes follow. 300 becomes 0xAC 0x02:
  // 300 & 0x7f is 0x2C, or'ed with 0x80, then 300 >> 7 is 2.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  // Wire type 0 leaves the low three key bits clear, so uint_field(2, 1) emits 0x10 0x01. Zero is
  // not sent, as in proto3, where an absent number reads as zero; a write at offset 0 therefore
  // carries no offset field.
  void uint_field(int field, std::uint64_t v) {
    if (v == 0) return;
    varint(static_cast<std::uint64_t>(field) << 3);
    varint(v);
  }
  // Wire type 2: key, length, then the raw bytes. bytes_field(1, "ping") emits 0x0A 0x04 and the
  // four letters. An empty value is left out, like a zero in uint_field.
  void bytes_field(int field, std::string_view b) {
    if (b.empty()) return;
    varint((static_cast<std::uint64_t>(field) << 3) | 2);
    varint(b.size());
    out.append(b);
  }
};

// Reads the varint and length-delimited fields of a reply; unknown fields
// are skipped. False on a malformed message.
struct Fields {
  // Keyed by field number. If a field repeats, the last value wins, because parse assigns rather
  // than appends.
  std::map<int, std::uint64_t> ints;
  std::map<int, std::string> bytes;
};

// Consumes the varint from the front of the view, and moves the view even when it fails. Shifts
// run from 0 to 63, so at most ten bytes are read; a tenth byte that still has its high bit set
// makes the value malformed.
bool read_varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Each key holds the field number above its low three bits, which give the wire type: 0x0A is
// field 1, type 2. An empty input is a valid message with no fields. On false, the fields read so
// far stay in f, so the caller must discard it.
bool parse(std::string_view in, Fields& f) {
  while (!in.empty()) {
    std::uint64_t key = 0, v = 0;
    if (!read_varint(in, key)) return false;
    const int field = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0:
        if (!read_varint(in, v)) return false;
        f.ints[field] = v;
        break;
      // Fixed 64-bit values, and the 32-bit ones of type 5 below, are stepped over without being
      // stored, so a reply that carries them still parses.
      case 1:
        if (in.size() < 8) return false;
        in.remove_prefix(8);
        break;
      case 2:
        // The length is compared with what remains before any slicing; otherwise substr would
        // shorten the value silently and remove_prefix would run past the end of the view.
        if (!read_varint(in, v) || v > in.size()) return false;
        f.bytes[field] = std::string(in.substr(0, v));
        in.remove_prefix(v);
        break;
      case 5:
        if (in.size() < 4) return false;
        in.remove_prefix(4);
        break;
      // The group types 3 and 4 and the undefined 6 and 7 have no length to skip by here, so they
      // end the parse.
      default:
        return false;
    }
  }
  return true;
}

// Everything gRPC may touch while a call is in flight. It lives on the stack of call, which must
// not return before the completion callback has set status.
struct CallState {
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request, reply;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<::grpc::Status> status;
};

// One unary call with the current trace context, bounded by `limit`; the
// reply's fields or the converted status.
Result<Fields> call(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                    const std::string& request, std::chrono::milliseconds limit) {
  CallState state;
  ::grpc::Slice slice(request.data(), request.size());
  state.request = ::grpc::ByteBuffer(&slice, 1);
  qel_tracing::grpc::inject_current_context(state.context);
  ::grpc::GenericStub stub(channel);
  CallState* s = &state;
  stub.UnaryCall(&state.context, method, ::grpc::StubOptions(), &state.request, &state.reply,
                 [s](::grpc::Status st) {
                   // Setting the status and notifying under the lock keeps the waiter from waking,
                   // returning and destroying the condition variable while notify_all is still
                   // using it.
                   std::lock_guard lock(s->mu);
                   s->status = std::move(st);
                   s->cv.notify_all();
                 });
  std::unique_lock lock(state.mu);
  // On time-out the call is cancelled, but the wait goes on until the callback has run, since it
  // holds a pointer into this frame. The lock is released around TryCancel so that the callback
  // can take it. If the reply beat the cancellation, the status is OK and the result is used
  // normally.
  if (!state.cv.wait_for(lock, limit, [&] { return state.status.has_value(); })) {
    lock.unlock();
    state.context.TryCancel();
    lock.lock();
    state.cv.wait(lock, [&] { return state.status.has_value(); });
  }
  if (!state.status->ok()) {
    return std::unexpected(qel_transport::grpc::error_status::status_to_error(*state.status));
  }
  // The reply may be spread over several slices, so they are joined into one string before
  // parsing.
  std::vector<::grpc::Slice> slices;
  std::string payload;
  if (state.reply.Dump(&slices).ok()) {
    for (const auto& sl : slices)
      payload.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
  }
  Fields f;
  if (!parse(payload, f)) {
    return std::unexpected(qel_transport::grpc::error_status::status_to_error(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, "reply cannot be decoded")));
  }
  return f;
}

// A fresh channel with the node's client settings, `timeout` as both the
// connection and the call deadline.
Result<std::shared_ptr<::grpc::Channel>> connect(const std::string& endpoint,
                                                 const ProbeSettings& s) {
  namespace security = qel_transport::grpc::security;
  namespace grpc_config = qel_transport::grpc::config;
  // TLS settings that cannot be used are reported as an invalid argument, while failures to
  // connect further down become an unavailable connection.
  auto manager = security::SecurityManager::create(s.tls);
  if (!manager) {
    return qel_error::fail(code::CLIENT_ARGUMENT_INVALID, manager.error().display());
  }
  auto channel_endpoint =
      qel::node::rpc::meta::channel::node_grpc_config(s.timeout, s.timeout)
          .configure_client(grpc_config::ChannelEndpoint(manager->endpoint_uri(endpoint)));
  auto channel = manager->connect(channel_endpoint);
  if (!channel) {
    return qel_error::fail(code::CLIENT_CONNECTION_UNAVAILABLE, channel.error().display());
  }
  // The deadline is taken on the steady clock, so a change of wall-clock time does not stretch or
  // shorten the wait.
  auto ready = (*channel)->get(qel::clock::system_clock()->steady_now() + s.timeout);
  if (!ready) return qel_error::fail(code::CLIENT_CONNECTION_UNAVAILABLE, ready.error().display());
  return *ready;
}

class GrpcInlineClient final : public DataPeerClient {
 public:
  GrpcInlineClient(std::shared_ptr<::grpc::Channel> ch, std::chrono::milliseconds limit)
      : channel_(std::move(ch)), limit_(limit) {}
  std::string mode() const override { return "grpc"; }
  Result<std::uint32_t> write(const std::string& name, std::uint64_t offset,
                              const std::vector<std::uint8_t>& data) override {
    if (data.size() > kLimit)
      return qel_error::fail(code::CLIENT_ARGUMENT_INVALID, "transfer exceeds 1MiB");
    Wire w;
    w.uint_field(2, 1);  // inline transfer
    w.bytes_field(3, name);
    w.uint_field(4, offset);
    w.bytes_field(5, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    w.uint_field(6, data.size());
    auto f = call(channel_, "/qel.node.data.v1.NodeData/Write", w.out, limit_);
    if (!f) return std::unexpected(f.error());
    // Indexing the map yields 0 for an absent field, which is how proto3 sends a zero count.
    // diagnose then sees 0 instead of 8 and reports a count mismatch.
    return static_cast<std::uint32_t>(f->ints[1]);
  }
  Result<DataReadReply> read(const std::string& name, std::uint64_t offset,
                             std::uint32_t length) override {
    if (length > kLimit)
      return qel_error::fail(code::CLIENT_ARGUMENT_INVALID, "transfer exceeds 1MiB");
    Wire w;
    w.uint_field(2, 1);
    w.bytes_field(3, name);
    w.uint_field(4, offset);
    w.uint_field(5, length);
    auto f = call(channel_, "/qel.node.data.v1.NodeData/Read", w.out, limit_);
    if (!f) return std::unexpected(f.error());
    DataReadReply r;
    // An absent data field gives an empty string here, so a reply without data yields an empty
    // vector and the shape check in diagnose rejects it.
    const std::string& d = f->bytes[1];
    r.data.assign(d.begin(), d.end());
    r.length = static_cast<std::uint32_t>(f->ints[2]);
    return r;
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::chrono::milliseconds limit_;
};

class GrpcProbeTransport final : public ProbeTransport {
 public:
  Result<std::string> meta_ping(const ProbeSettings& s) override {
    // The endpoint is dereferenced without a test. diagnose checks both endpoints before its first
    // remote step, and any other caller has to do the same.
    auto ch = connect(*s.meta_endpoint, s);
    if (!ch) return std::unexpected(ch.error());
    Wire w;
    w.bytes_field(1, s.node_id);
    auto f = call(*ch, "/qel.meta.v1.Meta/Ping", w.out, s.timeout);
    if (!f) return std::unexpected(f.error());
    return f->bytes[1];
  }
  Result<std::string> control_ping(const ProbeSettings& s) override {
    auto ch = connect(*s.peer_endpoint, s);
    if (!ch) return std::unexpected(ch.error());
    Wire w;
    w.bytes_field(1, "ping");
    auto f = call(*ch, "/qel.node.control.v1.NodeControl/Ping", w.out, s.timeout);
    if (!f) return std::unexpected(f.error());
    return f->bytes[1];
  }
  Result<std::unique_ptr<DataPeerClient>> connect_grpc_data(const ProbeSettings& s) override {
    auto ch = connect(*s.peer_endpoint, s);
    if (!ch) {
      // Every failure of the data connection is an unavailable peer.
      return qel_error::fail(code::CLIENT_CONNECTION_UNAVAILABLE, ch.error().message());
    }
    return std::unique_ptr<DataPeerClient>(new GrpcInlineClient(std::move(*ch), s.timeout));
  }
};

}  // namespace

std::unique_ptr<ProbeTransport> grpc_probe_transport() {
  return std::make_unique<GrpcProbeTransport>();
}

// Both endpoints are checked before anything is dialled, so an incomplete configuration causes no
// traffic. The remote steps then run in a fixed order, and each failure returns at once with that
// step's error.
Result<std::string> diagnose(const ProbeSettings& s, ProbeTransport& transport) {
  if (!s.meta_endpoint) {
    return qel_error::fail(code::DIAGNOSTICS_NOT_CONFIGURED, "diagnostics requires meta_endpoint");
  }
  if (!s.peer_endpoint) {
    return qel_error::fail(code::DIAGNOSTICS_NOT_CONFIGURED, "diagnostics requires peer_endpoint");
  }
  auto meta = transport.meta_ping(s);
  if (!meta) return std::unexpected(meta.error());
  auto control = transport.control_ping(s);
  if (!control) return std::unexpected(control.error());
  auto client = transport.connect_grpc_data(s);
  if (!client) return std::unexpected(client.error());
  // RDMA sessions are not part of this build: "rdma" fails here, "auto"
  // falls back to inline gRPC.
  if (s.data_mode == "rdma") {
    return qel_error::fail(code::NODE_TRANSFER_UNSUPPORTED, "RDMA feature is not enabled");
  }
  // The name carries the node id, so nodes with different ids write different probe files on the
  // same peer. The peer accepts only names that pass its own check.
  const std::string name = "probe-" + s.node_id;
  const std::vector<std::uint8_t> payload(kPayload.begin(), kPayload.end());
  auto written = (*client)->write(name, 0, payload);
  if (!written) return std::unexpected(written.error());
  if (*written != payload.size()) {
    return qel_error::fail(code::CLIENT_PROTOCOL_VIOLATION, "gRPC write reply count mismatch");
  }
  auto read = (*client)->read(name, 0, static_cast<std::uint32_t>(payload.size()));
  if (!read) return std::unexpected(read.error());
  // Both the announced length and the actual data must be eight bytes. A reply announcing 9 with
  // eight bytes of data fails here, before the contents are compared.
  if (read->length != payload.size() || read->data.size() != read->length) {
    return qel_error::fail(code::CLIENT_PROTOCOL_VIOLATION, "gRPC read reply shape mismatch");
  }
  if (read->data != payload) {
    return qel_error::fail(code::NODE_TRANSFER_CORRUPT_DATA, "data roundtrip mismatch");
  }
  const std::string mode = (*client)->mode();
  QEL_LOG(qel_logging::Level::Info, "node.diagnostics completed",
          {"bytes", std::uint64_t{payload.size()}}, {"mode", mode});
  nlohmann::json report = {{"bytes", payload.size()},
                           {"meta", *meta},
                           {"mode", mode},
                           {"ok", true},
                           {"peer_control", *control}};
  // The ping texts come from remote replies and may hold invalid UTF-8, on which dump would throw
  // by default; replace substitutes such bytes. Indent -1 keeps the report on one line, and the
  // default json object sorts its keys.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qel::node::diagnostics
