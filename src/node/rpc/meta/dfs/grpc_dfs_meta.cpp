/*
 * Carries the file system's metadata operations to qel-meta as unary gRPC calls. A method copies
 * its arguments into a protobuf request, sends it and converts the reply to domain types, treating
 * a missing required field as a protocol violation. Blocking calls pass through run, which checks
 * the calling thread, takes the channel and applies the time limit; asynchronous ones pass through
 * run_async, which does the blocking work on an offloaded step. The ask helpers join these two
 * with the method tables, and the client's identity, clock and request counter live in Impl.
 */
#include "src/node/rpc/meta/dfs/grpc_dfs_meta.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "lib/protocol/meta/methods.h"
#include "qel/meta/v1/dfs.pb.h"
#include "qel/meta/v1/meta.pb.h"
#include "src/dfs/wire/dfs_wire.h"
#include "src/node/bridge/bridge.h"
#include "src/node/call_deadline/call_deadline.h"
#include "src/node/rpc/meta/call/unary.h"
#include "src/node/rpc/meta/channel/channel.h"
#include "src/node/rpc/meta/dfs_wire/dfs_wire.h"

namespace qel::node::rpc::meta::dfs {

namespace {

namespace v1 = qel::meta::v1;
namespace wire = qel::node::rpc::meta::dfs_wire;
namespace shared = qel::meta::rpc::dfs_wire;
namespace ddfs = qel::dfs;
using qel_error::Error;
using qel_error::code::CLIENT_ARGUMENT_INVALID;
using qel_error::code::CLIENT_PROTOCOL_VIOLATION;

// Lease length requested by create, open_write, the lock and write authority resolutions and the
// renewal. observe_write_authority sends 0 in its place.
constexpr std::uint64_t kLeaseSeconds = 30;

// Returns the bare unexpected value so that it converts to a Result of whatever type the caller
// returns. For example, missing("DfsMkdir.inode") gives the text "Meta reply missing
// DfsMkdir.inode".
std::unexpected<Error> missing(std::string_view field) {
  return std::unexpected(
      Error::coded(CLIENT_PROTOCOL_VIOLATION, "Meta reply missing " + std::string(field)));
}

// Names, link targets and attribute values are copied byte for byte in both directions. The
// iterator pair keeps embedded zero bytes, which a C string conversion would cut off, and no
// character encoding is checked.
std::string text(const ddfs::Bytes& b) { return std::string(b.begin(), b.end()); }
ddfs::Bytes bytes(const std::string& s) { return ddfs::Bytes(s.begin(), s.end()); }

void fill(v1::DfsInodeAttributes* out, const ddfs::InodeAttributes& a) {
  out->set_mode(a.mode);
  out->set_uid(a.uid);
  out->set_gid(a.gid);
  out->set_nlink(a.nlink);
  out->set_atime_unix_ms(a.atime_unix_ms);
  out->set_mtime_unix_ms(a.mtime_unix_ms);
  out->set_ctime_unix_ms(a.ctime_unix_ms);
}

// The groups are appended, so `out` must be a fresh message; filling the same one twice would list
// the groups twice.
void fill(v1::DfsCallerContext* out, const ddfs::CallerContext& c) {
  out->set_uid(c.uid);
  out->set_gid(c.gid);
  for (auto g : c.supplementary_gids) out->add_supplementary_gids(g);
}

void fill(v1::DfsWriteLease* out, const ddfs::WriteLease& l) {
  out->set_inode_id(l.inode_id.str());
  out->set_owner_node_id(l.owner_node_id);
  out->set_owner_session_id(l.owner_session_id);
  out->set_lease_epoch(l.lease_epoch);
  out->set_expires_at_unix_ms(l.expires_at_unix_ms);
}

// The two times are set only when the delta has them. A mode other than Full goes out as
// DATA_ONLY, so a further mode in the domain enum would need its own branch here.
void fill(v1::DfsCommitMetadataDelta* out, const ddfs::CommitMetadataDelta& d) {
  out->set_mode(d.mode == ddfs::CommitMetadataMode::Full ? v1::DFS_COMMIT_METADATA_MODE_FULL
                                                         : v1::DFS_COMMIT_METADATA_MODE_DATA_ONLY);
  if (d.mtime_unix_ms) out->set_mtime_unix_ms(*d.mtime_unix_ms);
  if (d.ctime_unix_ms) out->set_ctime_unix_ms(*d.ctime_unix_ms);
  out->set_kill_suidgid(d.kill_suidgid);
}

// The reverse of the lease fill above. A lease taken from a reply can be sent back field for field
// in a renewal, a commit or a metadata sync.
ddfs::WriteLease lease_of(const v1::DfsWriteLease& l) {
  return ddfs::WriteLease{ddfs::InodeId(l.inode_id()), l.owner_node_id(), l.owner_session_id(),
                          l.lease_epoch(), l.expires_at_unix_ms()};
}

// A reply's required inode, converted.
template <class Reply>
port::Result<ddfs::InodeRecord> inode_of(const Reply& reply, std::string_view path) {
  // `path` is used for the error text alone. An inode that is present can still fail, because its
  // conversion returns a Result too.
  if (!reply.has_inode()) return missing(path);
  return wire::domain_dfs_inode(reply.inode());
}

// The inode, then the lease, of an authority reply.
template <class Reply>
port::Result<port::InodeWithLease> inode_with_lease(const Reply& reply, std::string_view rpc) {
  // The inode is looked at first, so a reply that lacks both parts is reported as missing its
  // inode. With `rpc` "OpenWrite" the two texts name "OpenWrite.inode" and
  // "OpenWrite.write_lease". The temporary string outlives the call that views it, and missing()
  // copies what it needs.
  auto inode = inode_of(reply, std::string(rpc) + ".inode");
  if (!inode) return std::unexpected(std::move(inode).error());
  if (!reply.has_write_lease()) return missing(std::string(rpc) + ".write_lease");
  return port::InodeWithLease{std::move(*inode), lease_of(reply.write_lease())};
}

// Both the version and its layout are required. It is a plain function without state, so the
// blocking get_file_version calls it directly and the asynchronous form passes it to ask_async as
// the converter.
port::Result<port::VersionWithLayout> version_of(const v1::GetFileVersionReply& reply) {
  if (!reply.has_version()) return missing("GetFileVersion.version");
  if (!reply.has_layout()) return missing("GetFileVersion.layout");
  const auto& v = reply.version();
  port::VersionWithLayout out;
  out.version.id = ddfs::FileVersionId(v.version_id());
  out.version.inode_id = ddfs::InodeId(v.inode_id());
  // An empty id on the wire stands for a version without a parent; the optional then stays empty
  // and does not hold an empty id.
  if (!v.parent_version_id().empty())
    out.version.parent_version = ddfs::FileVersionId(v.parent_version_id());
  out.version.length = v.length();
  out.version.layout_root = ddfs::LayoutRootId(v.layout_root_id());
  out.version.created_at_unix_ms = v.created_at_unix_ms();
  out.layout = shared::domain_dfs_layout(reply.layout());
  return out;
}

v1::LookupNodeRequest lookup_node_request(std::string request_id, const std::string& node_id) {
  v1::LookupNodeRequest request;
  request.set_request_id(std::move(request_id));
  request.set_node_id(node_id);
  return request;
}

// Tells an unregistered node, which is IO_NOT_FOUND, from a reply that contradicts itself: found
// without a node, or a node with an empty session, is a protocol violation. The blocking and
// asynchronous session lookups share it, so they report the same errors.
port::Result<std::string> session_of(const v1::LookupNodeReply& reply) {
  if (!reply.found())
    return qel_error::fail(qel_error::code::IO_NOT_FOUND, "DFS node is not registered");
  if (!reply.has_node()) return missing("LookupNode.node");
  if (reply.node().session_id().empty())
    return qel_error::fail(CLIENT_PROTOCOL_VIOLATION,
                           "LookupNode returned an empty process session");
  return reply.node().session_id();
}

}  // namespace

// State behind the client. connect fills the fields before the client is shared, and the methods
// here then only read them, except the request counter, which is atomic because calls may come
// from several threads. The clock is borrowed and must outlive the client.
struct GrpcDfsMeta::Impl {
  const qel::clock::Clock* clock = nullptr;
  std::chrono::nanoseconds request_timeout{};
  std::shared_ptr<channel::MetaChannel> channel;
  std::string node_id;
  std::string session_id;
  std::string namespace_id;
  std::atomic<std::uint64_t> request_sequence{1};

  // The call's limit: the request timeout, cut to the thread's deadline
  // and to the caller's own deadline (a passed one gives no time at all).
  std::chrono::nanoseconds limit(const CallOptions& options) const {
    // With timeout_only the thread's deadline is left out, and only the request timeout and the
    // caller's own deadline count.
    auto limit = options.timeout_only ? request_timeout
                                      : qel::node::call_deadline::cap(*clock, request_timeout);
    if (options.deadline) {
      // Suppose the limit so far is 5 s. A deadline 2 s ahead gives 2 s, one 8 s ahead leaves 5 s,
      // and one that passed 1 s ago gives -1 s, which the clamp raises to 0.
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*options.deadline -
                                                                             clock->steady_now());
      limit = std::clamp(left, std::chrono::nanoseconds(0), limit);
    }
    return limit;
  }
};

GrpcDfsMeta::GrpcDfsMeta(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GrpcDfsMeta::~GrpcDfsMeta() = default;

// Connects first and builds the client afterwards, so a failed connection leaves nothing half made
// and its error code reaches the caller as connect_meta set it. The request timeout also bounds
// the connect. Only the address of `clock` is kept.
qel_error::Result<std::shared_ptr<GrpcDfsMeta>> GrpcDfsMeta::connect(
    const Options& options, const qel::clock::Clock& clock) {
  // The server sends replies of any size (a file version's layout grows with
  // the file): no receive limit beyond the message frame's own.
  auto grpc_channel =
      channel::connect_meta({options.endpoint, options.tls, options.request_timeout, -1}, clock);
  if (!grpc_channel) return std::unexpected(std::move(grpc_channel).error());
  auto impl = std::make_unique<Impl>();
  impl->clock = &clock;
  impl->request_timeout = options.request_timeout;
  impl->channel = *grpc_channel;
  impl->node_id = options.node_id;
  impl->session_id = options.session_id;
  impl->namespace_id = options.namespace_id;
  return std::shared_ptr<GrpcDfsMeta>(new GrpcDfsMeta(std::move(impl)));
}

std::string GrpcDfsMeta::next_request_id() {
  // Relaxed order is enough: the atomic increment alone makes the numbers distinct, and no other
  // data is published through the counter. With session "s1" the first call passes on "s1-dfs-1"
  // and the second "s1-dfs-2".
  const auto n = impl_->request_sequence.fetch_add(1, std::memory_order_relaxed);
  return qel::clock::timed_request_id(*impl_->clock,
                                      impl_->session_id + "-dfs-" + std::to_string(n));
}

// The one way out for blocking calls. It returns the call's status and leaves the decoded message
// in `reply`, which callers read only after success. `where` is the source position that a refusal
// by the thread check reports.
qel_error::Status GrpcDfsMeta::run(std::string_view method,
                                   const google::protobuf::Message& request,
                                   google::protobuf::Message* reply, CallOptions options,
                                   std::source_location where) {
  // Refused before anything is sent.
  if (auto entry = qel::node::bridge::check_sync_entry(where); !entry)
    return std::unexpected(entry.error());
  // get() may block to dial, which is why the thread check comes before it. The limit is worked
  // out after it, so time spent dialling is already gone from a deadline the thread or the caller
  // set.
  auto ch = impl_->channel->get();
  if (!ch) return std::unexpected(std::move(ch).error());
  return call::unary(*ch, method, request, reply,
                     {impl_->limit(options), true, options.timeout_message});
}

namespace {

// The body of an asynchronous call, a coroutine with no captures: the
// limit is fixed by the caller on the resuming thread.
asio::awaitable<qel_error::Status> unary_async(std::shared_ptr<channel::MetaChannel> channel,
                                               std::string method,
                                               const google::protobuf::Message* request,
                                               google::protobuf::Message* reply,
                                               call::UnaryOptions options) {
  // The step owns its channel and method name but holds the request and reply as bare pointers, so
  // whoever awaits this coroutine must keep both messages alive until it finishes. The text viewed
  // by options.timeout_message must last as long.
  auto step = [channel = std::move(channel), method = std::move(method), request, reply,
               options]() -> qel_error::Status {
    // Taking the channel can block on a dial, so it belongs inside the offloaded step and not on
    // the awaiting thread.
    auto ch = channel->get();
    if (!ch) return std::unexpected(std::move(ch).error());
    return call::unary(*ch, method, *request, reply, options);
  };
  // Two results are nested here. The outer one says whether the step could be run at all, and its
  // error is converted; the inner one is the status of the call itself.
  auto done = co_await qel::node::bridge::offload(std::move(step));
  if (!done) co_return std::unexpected(done.error().to_error());
  co_return std::move(*done);
}

}  // namespace

// The asynchronous counterpart of run, without the check for blocking entry since the awaiting
// thread does not block. `request` and `reply` are passed on by address and must outlive the
// await.
asio::awaitable<qel_error::Status> GrpcDfsMeta::run_async(std::string_view method,
                                                          const google::protobuf::Message& request,
                                                          google::protobuf::Message* reply,
                                                          CallOptions options) {
  // The limit is read here, before the work leaves this thread, because the thread's deadline
  // belongs to the thread that awaits. Unlike in run, it is therefore fixed before the channel is
  // taken.
  const call::UnaryOptions unary{impl_->limit(options), true, options.timeout_message};
  auto body = unary_async(impl_->channel, std::string(method), &request, reply, unary);
  auto status = co_await std::move(body);
  co_return status;
}

namespace {

// The path of the method whose request `request` is, from the method tables.
template <class Req>
constexpr std::string_view method_path(const Req&) {
  // The request type alone selects the path at compile time, and the reply type comes from the
  // same tables, so a request cannot be sent to another method's path or decoded as another
  // method's reply.
  return qel_protocol::meta::MethodOf<Req>::path;
}

// The frame every blocking call shares: the decoded reply of the request's
// method, or the call's error. `where` names the caller in a thread-check
// refusal.
template <class Req>
port::Result<qel_protocol::meta::ReplyOf<Req>> ask(
    GrpcDfsMeta& client, const Req& request, CallOptions options = {},
    std::source_location where = std::source_location::current()) {
  // The default `where` is evaluated at the place that calls ask, so a refusal names that
  // function. ask_inode and ask_lease take a `where` of their own and hand it on; otherwise the
  // refusal would name the helper.
  qel_protocol::meta::ReplyOf<Req> reply;
  if (auto r = client.run(method_path(request), request, &reply, options, where); !r)
    return std::unexpected(r.error());
  return reply;
}

// A blocking call whose reply carries a required inode at `path`.
template <class Req>
port::Result<ddfs::InodeRecord> ask_inode(
    GrpcDfsMeta& client, const Req& request, std::string_view path,
    std::source_location where = std::source_location::current()) {
  // Errors come from two stages: the call itself, then a reply without the inode or with one that
  // does not convert. `path` is used in the second stage alone.
  auto reply = ask(client, request, {}, where);
  if (!reply) return std::unexpected(std::move(reply).error());
  return inode_of(*reply, path);
}

// A blocking call whose reply carries an inode and its write lease.
template <class Req>
port::Result<port::InodeWithLease> ask_lease(
    GrpcDfsMeta& client, const Req& request, std::string_view rpc,
    std::source_location where = std::source_location::current()) {
  // `rpc` is the bare name of the call, such as "DfsCreate", because inode_with_lease appends the
  // field names itself. ask_inode, in contrast, takes the full path with ".inode".
  auto reply = ask(client, request, {}, where);
  if (!reply) return std::unexpected(std::move(reply).error());
  return inode_with_lease(*reply, rpc);
}

// The frame of an asynchronous call: owns its request and converts the
// reply with `convert` (a function without state). No captures: GCC 12.
template <class Request, class Convert, class Reply = qel_protocol::meta::ReplyOf<Request>>
auto ask_async(GrpcDfsMeta* client, Request request, Convert convert, CallOptions options = {})
    -> asio::awaitable<decltype(convert(std::declval<const Reply&>()))> {
  // Both messages live in this coroutine's frame, the request as a by-value parameter and the
  // reply as a local, so the addresses given to run_async stay valid across the await. The client
  // is a bare pointer and must outlive the coroutine.
  Reply reply;
  auto call = client->run_async(method_path(request), request, &reply, options);
  auto status = co_await std::move(call);
  if (!status) co_return std::unexpected(status.error());
  // The converter's return type sets the type of the whole coroutine, so it has to return a
  // Result, which can also hold the call error above.
  co_return convert(reply);
}

// The caller, operation and entry of a request naming `name` in `parent`.
template <class Request>
void fill_entry(Request* request, const std::string& node_id, const std::string& namespace_id,
                const port::OperationId& op, const port::InodeId& parent, const port::Bytes& name) {
  // Used by create, mkdir, unlink and rmdir. The caller's uid and groups are not among these
  // fields; a method that has a CallerContext adds it afterwards.
  request->set_caller_id(node_id);
  request->set_operation_id(op.str());
  request->set_namespace_id(namespace_id);
  request->set_parent_inode_id(parent.str());
  request->set_name(text(name));
}

// The caller, operation and expected inode of a request that changes one
// inode; `record` is the port's request.
template <class Request, class Record>
void fill_inode_change(Request* request, const std::string& node_id, const Record& record) {
  // Works for a record that has operation_id, caller, inode_id and expected_inode_revision. The
  // caller id is the client's own node, whatever the record holds; the uid and groups come from
  // the record.
  request->set_caller_id(node_id);
  request->set_operation_id(record.operation_id.str());
  fill(request->mutable_caller(), record.caller);
  request->set_inode_id(record.inode_id.str());
  request->set_expected_inode_revision(record.expected_inode_revision);
}

}  // namespace

// Namespace entries.

port::Result<std::optional<ddfs::InodeRecord>> GrpcDfsMeta::lookup(const InodeId& parent,
                                                                   const Bytes& name) {
  // A name that does not exist is a success with an empty optional, not an error. A caller must
  // therefore test the Result first and the optional second.
  v1::DfsLookupRequest request;
  request.set_namespace_id(impl_->namespace_id);
  request.set_parent_inode_id(parent.str());
  request.set_name(text(name));
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  if (!reply.found()) return std::optional<ddfs::InodeRecord>();
  // Once the server says the name was found, the inode is required, and a reply without it is a
  // protocol violation and not a missing entry.
  auto inode = inode_of(reply, "DfsLookup.inode");
  if (!inode) return std::unexpected(std::move(inode).error());
  return std::optional<ddfs::InodeRecord>(std::move(*inode));
}

port::Result<port::InodeWithLease> GrpcDfsMeta::create(const OperationId& op, const InodeId& parent,
                                                       const Bytes& name,
                                                       const ddfs::InodeAttributes& attributes) {
  // The new file comes back with a write lease for this client's session, so the request also
  // carries the session id and the lease length. It sends attributes but no caller context, unlike
  // mkdir.
  v1::DfsCreateRequest request;
  fill_entry(&request, impl_->node_id, impl_->namespace_id, op, parent, name);
  fill(request.mutable_attributes(), attributes);
  request.set_owner_session_id(impl_->session_id);
  request.set_lease_seconds(kLeaseSeconds);
  return ask_lease(*this, request, "DfsCreate");
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::mkdir(const OperationId& op, const InodeId& parent,
                                                   const Bytes& name,
                                                   const ddfs::InodeAttributes& attributes,
                                                   const ddfs::CallerContext& caller) {
  // The error path "DfsMkdir.inode" names the reply field that must be present. A directory gets
  // no write lease, so the session id and lease length that create sends are absent here.
  v1::DfsMkdirRequest request;
  fill_entry(&request, impl_->node_id, impl_->namespace_id, op, parent, name);
  fill(request.mutable_attributes(), attributes);
  fill(request.mutable_caller(), caller);
  return ask_inode(*this, request, "DfsMkdir.inode");
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::link(const OperationId& op, const InodeId& existing,
                                                  std::uint64_t expected_revision,
                                                  const InodeId& new_parent, const Bytes& name,
                                                  const ddfs::CallerContext& caller) {
  // Two inodes take part: the existing one, sent with the expected revision, and the new parent,
  // which together with `name` gives the place of the new entry. The inode in the reply is
  // required, as for the other calls that go through ask_inode.
  v1::DfsLinkRequest request;
  request.set_caller_id(impl_->node_id);
  request.set_operation_id(op.str());
  request.set_namespace_id(impl_->namespace_id);
  request.set_existing_inode_id(existing.str());
  request.set_expected_inode_revision(expected_revision);
  request.set_parent_inode_id(new_parent.str());
  request.set_name(text(name));
  fill(request.mutable_caller(), caller);
  return ask_inode(*this, request, "DfsLink.inode");
}

// The caller id and namespace are taken from the record and not from the client's own settings, so
// whoever fills the record decides both. The target is sent as raw bytes and is not resolved or
// checked here.
port::Result<ddfs::InodeRecord> GrpcDfsMeta::symlink(const ddfs::SymlinkRequest& record) {
  v1::DfsSymlinkRequest request;
  request.set_caller_id(record.caller_id);
  request.set_operation_id(record.operation_id.str());
  request.set_namespace_id(record.namespace_id.str());
  request.set_parent_inode_id(record.parent_inode_id.str());
  request.set_name(text(record.name));
  request.set_target(text(record.target));
  fill(request.mutable_attributes(), record.attributes);
  fill(request.mutable_caller(), record.caller);
  return ask_inode(*this, request, "DfsSymlink.inode");
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::mknod(const ddfs::MknodRequest& record) {
  v1::DfsMknodRequest request;
  request.set_caller_id(record.caller_id);
  request.set_operation_id(record.operation_id.str());
  request.set_namespace_id(record.namespace_id.str());
  request.set_parent_inode_id(record.parent_inode_id.str());
  request.set_name(text(record.name));
  // The kind is a variant, and the visitor below picks the wire value at compile time. Only the
  // device kinds have a device number, so `rdev` stays unset for a fifo or a socket.
  auto* special = request.mutable_special_node();
  std::visit(
      [special](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ddfs::SpecialNode::Fifo>) {
          special->set_kind(v1::DFS_SPECIAL_NODE_KIND_FIFO);
        } else if constexpr (std::is_same_v<K, ddfs::SpecialNode::Socket>) {
          special->set_kind(v1::DFS_SPECIAL_NODE_KIND_SOCKET);
        } else if constexpr (std::is_same_v<K, ddfs::SpecialNode::BlockDevice>) {
          special->set_kind(v1::DFS_SPECIAL_NODE_KIND_BLOCK_DEVICE);
          special->set_rdev(k.rdev);
        } else {
          // This branch takes whatever the tests above left over. A new alternative in the variant
          // must get its own branch before it, or it is sent as a character device if it has an
          // `rdev` and fails to compile if it has none.
          special->set_kind(v1::DFS_SPECIAL_NODE_KIND_CHAR_DEVICE);
          special->set_rdev(k.rdev);
        }
      },
      record.kind.value);
  fill(request.mutable_attributes(), record.attributes);
  fill(request.mutable_caller(), record.caller);
  return ask_inode(*this, request, "DfsMknod.inode");
}

// Removal, rename, attributes, pages and reads.

port::Result<ddfs::InodeRecord> GrpcDfsMeta::get_inode(const InodeId& inode) {
  v1::GetDfsInodeRequest request;
  request.set_inode_id(inode.str());
  return ask_inode(*this, request, "GetDfsInode.inode");
}

port::Result<port::ReadDirPage> GrpcDfsMeta::read_dir_page(const InodeId& directory,
                                                           const Bytes& after,
                                                           std::uint32_t limit) {
  // `after` is the name the listing continues from and `limit` the page size asked for; both go to
  // the server as given, with no range check here.
  v1::DfsReadDirRequest request;
  request.set_namespace_id(impl_->namespace_id);
  request.set_parent_inode_id(directory.str());
  request.set_after_name(text(after));
  request.set_limit(limit);
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  // The page is converted as a whole: if an entry does not convert, the caller gets the error and
  // not a shortened page that would look complete.
  auto entries =
      wire::domain_list<ddfs::DirEntryRecord>(reply.entries(), wire::domain_dfs_dir_entry);
  if (!entries) return std::unexpected(std::move(entries).error());
  return port::ReadDirPage{std::move(*entries), reply.eof()};
}

// The namespace comes from the record. The target returns as raw bytes, so an empty target in the
// reply is an empty value and not an error.
port::Result<port::Bytes> GrpcDfsMeta::read_link(const port::ReadLinkRequest& record) {
  v1::DfsReadLinkRequest request;
  request.set_namespace_id(record.namespace_id.str());
  request.set_inode_id(record.inode_id.str());
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  return bytes(reply.target());
}

namespace {
// Unlink and rmdir: the same request shape on their own methods.
template <class Request>
port::Result<ddfs::InodeRecord> remove_entry(GrpcDfsMeta& client, const std::string& node_id,
                                             const std::string& namespace_id, std::string_view path,
                                             const port::OperationId& op,
                                             const port::InodeId& parent, const port::Bytes& name,
                                             const ddfs::CallerContext& caller) {
  // Request appears in no parameter, so it cannot be deduced and the caller must name it. That
  // type also selects the method, and `path` has to be the matching error text: "DfsUnlink.inode"
  // goes with DfsUnlinkRequest.
  Request request;
  fill_entry(&request, node_id, namespace_id, op, parent, name);
  fill(request.mutable_caller(), caller);
  return ask_inode(client, request, path);
}
}  // namespace

// The inode handed back is the one in the server's reply to the removal; a reply without it is an
// error even though the call itself succeeded.
port::Result<ddfs::InodeRecord> GrpcDfsMeta::unlink(const OperationId& op, const InodeId& parent,
                                                    const Bytes& name,
                                                    const ddfs::CallerContext& caller) {
  return remove_entry<v1::DfsUnlinkRequest>(*this, impl_->node_id, impl_->namespace_id,
                                            "DfsUnlink.inode", op, parent, name, caller);
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::rmdir(const OperationId& op, const InodeId& parent,
                                                   const Bytes& name,
                                                   const ddfs::CallerContext& caller) {
  return remove_entry<v1::DfsRmdirRequest>(*this, impl_->node_id, impl_->namespace_id,
                                           "DfsRmdir.inode", op, parent, name, caller);
}

port::Result<ddfs::RenameOutcome> GrpcDfsMeta::rename(const OperationId& op,
                                                      const InodeId& old_parent,
                                                      const Bytes& old_name,
                                                      const InodeId& new_parent,
                                                      const Bytes& new_name, bool replace,
                                                      const ddfs::CallerContext& caller) {
  // Old and new place are sent as two pairs of parent and name, which is why fill_entry, with its
  // single pair, does not fit here.
  v1::DfsRenameRequest request;
  request.set_caller_id(impl_->node_id);
  request.set_operation_id(op.str());
  request.set_namespace_id(impl_->namespace_id);
  request.set_old_parent_inode_id(old_parent.str());
  request.set_old_name(text(old_name));
  request.set_new_parent_inode_id(new_parent.str());
  request.set_new_name(text(new_name));
  // With `replace` false the request carries the NO_REPLACE mode, and the decision about an
  // existing target is left to the server.
  request.set_mode(replace ? v1::DFS_RENAME_MODE_REPLACE : v1::DFS_RENAME_MODE_NO_REPLACE);
  fill(request.mutable_caller(), caller);
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  // The moved inode is required in the reply, while the replaced one is optional.
  auto moved = inode_of(reply, "DfsRename.inode");
  if (!moved) return std::unexpected(std::move(moved).error());
  ddfs::RenameOutcome out;
  out.inode = std::move(*moved);
  // The presence of the replaced inode decides, not the `replaced` flag.
  if (reply.has_replaced_inode()) {
    // A replaced inode that is present but does not convert fails the call; dropping it would tell
    // the caller that nothing had been replaced.
    auto replaced = wire::domain_dfs_inode(reply.replaced_inode());
    if (!replaced) return std::unexpected(std::move(replaced).error());
    out.replaced_inode = std::move(*replaced);
  }
  return out;
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::set_inode_attributes(
    const port::SetInodeAttributesRequest& record) {
  v1::DfsSetInodeAttributesRequest request;
  fill_inode_change(&request, impl_->node_id, record);
  // A field of the update that holds no value is not put into the message. A change of mode alone
  // thus sends the mode and timestamps_now, and leaves uid, gid and the three times unset.
  auto* u = request.mutable_update();
  const auto& in = record.update;
  if (in.mode) u->set_mode(*in.mode);
  if (in.uid) u->set_uid(*in.uid);
  if (in.gid) u->set_gid(*in.gid);
  if (in.atime_unix_ms) u->set_atime_unix_ms(*in.atime_unix_ms);
  if (in.mtime_unix_ms) u->set_mtime_unix_ms(*in.mtime_unix_ms);
  if (in.ctime_unix_ms) u->set_ctime_unix_ms(*in.ctime_unix_ms);
  // This one is a plain flag and is sent in each request, whether true or false.
  u->set_timestamps_now(in.timestamps_now);
  return ask_inode(*this, request, "SetInodeAttributes.inode");
}

// Extended attributes and lazy sources.

port::Result<port::Bytes> GrpcDfsMeta::get_xattr(const port::GetXattrRequest& record) {
  // Reading needs no operation id or expected revision, so the request is filled by hand and not
  // through fill_inode_change. An attribute with an empty value returns empty bytes and counts as
  // success.
  v1::DfsGetXattrRequest request;
  fill(request.mutable_caller(), record.caller);
  request.set_inode_id(record.inode_id.str());
  request.set_name(text(record.name));
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  return bytes(reply.value());
}

port::Result<std::vector<port::Bytes>> GrpcDfsMeta::list_xattr(
    const port::ListXattrRequest& record) {
  v1::DfsListXattrRequest request;
  fill(request.mutable_caller(), record.caller);
  request.set_inode_id(record.inode_id.str());
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  // The names keep the order of the reply. An inode without attributes gives an empty vector, not
  // an error.
  std::vector<port::Bytes> names;
  names.reserve(static_cast<std::size_t>(reply.names_size()));
  for (const auto& n : reply.names()) names.push_back(bytes(n));
  return names;
}

// The mode is cast straight from the port's enum to the wire enum, with no table in between.
// Renumbering the port's enum would therefore change what is sent without any compile error.
port::Result<ddfs::InodeRecord> GrpcDfsMeta::set_xattr(const port::SetXattrRequest& record) {
  v1::DfsSetXattrRequest request;
  fill_inode_change(&request, impl_->node_id, record);
  request.set_name(text(record.name));
  request.set_value(text(record.value));
  // The port's modes carry their wire numbers (1 set, 2 create, 3 replace).
  request.set_mode(static_cast<v1::DfsSetXattrMode>(static_cast<int>(record.mode)));
  return ask_inode(*this, request, "SetXattr.inode");
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::remove_xattr(const port::RemoveXattrRequest& record) {
  v1::DfsRemoveXattrRequest request;
  // The attribute to remove is named on top of the shared fields, which include the expected
  // revision; the changed inode comes back in the reply.
  fill_inode_change(&request, impl_->node_id, record);
  request.set_name(text(record.name));
  return ask_inode(*this, request, "RemoveXattr.inode");
}

// The record brings its own caller id and session id, so the client's are not used. There is no
// caller context, which is why fill_inode_change does not fit. The binding's kind is passed on as
// it is and its payload as raw bytes.
port::Result<ddfs::InodeRecord> GrpcDfsMeta::bind_lazy_source(
    const qel::dfs::lazy_source::BindLazySourceRequest& record) {
  v1::DfsBindLazySourceRequest request;
  request.set_caller_id(record.caller_id);
  request.set_caller_session_id(record.caller_session_id);
  request.set_operation_id(record.operation_id.str());
  request.set_inode_id(record.inode_id.str());
  request.set_expected_inode_revision(record.expected_inode_revision);
  request.set_length(record.source.length);
  request.set_kind(record.source.binding.kind);
  request.set_binding(text(record.source.binding.payload));
  return ask_inode(*this, request, "BindLazySource.inode");
}

// Write leases and authorities. Each request takes a fresh request identity
// as its operation id, so a repeated call is a new operation.

namespace {
// Fills the part shared by the write, lock and renewal requests. The target is left to the caller:
// the first two add an inode id, the renewal adds its current lease.
template <class Request>
void fill_authority(Request* request, const std::string& node_id, const std::string& session_id,
                    std::string operation_id, std::uint64_t lease_seconds) {
  request->set_caller_id(node_id);
  request->set_owner_session_id(session_id);
  request->set_operation_id(std::move(operation_id));
  request->set_lease_seconds(lease_seconds);
}
}  // namespace

// The request identity is drawn while the request is built, before run checks the thread, so a
// refused call here still uses up a number of the sequence.
port::Result<port::InodeWithLease> GrpcDfsMeta::open_write(const InodeId& inode) {
  v1::OpenDfsWriteRequest request;
  fill_authority(&request, impl_->node_id, impl_->session_id, next_request_id(), kLeaseSeconds);
  request.set_inode_id(inode.str());
  return ask_lease(*this, request, "OpenWrite");
}

// Has the shape of open_write with a request type of its own, which sends it to another method.
// The reply must again hold both an inode and a write lease.
port::Result<port::InodeWithLease> GrpcDfsMeta::resolve_lock_authority(const InodeId& inode) {
  v1::ResolveDfsLockAuthorityRequest request;
  fill_authority(&request, impl_->node_id, impl_->session_id, next_request_id(), kLeaseSeconds);
  request.set_inode_id(inode.str());
  return ask_lease(*this, request, "ResolveLockAuthority");
}

namespace {

// Shared by the blocking and asynchronous forms so that both send the same fields. The identity is
// a parameter because the two forms draw it at different moments.
v1::ResolveDfsWriteAuthorityRequest write_authority_request(const std::string& node_id,
                                                            const std::string& session_id,
                                                            std::string request_id,
                                                            const port::InodeId& inode,
                                                            std::uint64_t lease_seconds) {
  v1::ResolveDfsWriteAuthorityRequest request;
  fill_authority(&request, node_id, session_id, std::move(request_id), lease_seconds);
  request.set_inode_id(inode.str());
  return request;
}

port::Result<port::InodeWithLease> write_authority_of(
    const v1::ResolveDfsWriteAuthorityReply& reply) {
  return inode_with_lease(reply, "ResolveWriteAuthority");
}

// The asynchronous write-authority resolution; its request identity is
// taken when the call first runs.
asio::awaitable<port::Result<port::InodeWithLease>> write_authority(GrpcDfsMeta* client,
                                                                    std::string node_id,
                                                                    std::string session_id,
                                                                    port::InodeId inode,
                                                                    std::uint64_t lease_seconds) {
  // The ids are by-value parameters, so the coroutine frame owns them and they survive until it
  // runs. An asio awaitable starts only when awaited, so a coroutine that is made but not awaited
  // takes no request identity and sends nothing.
  auto call = ask_async(
      client,
      write_authority_request(node_id, session_id, client->next_request_id(), inode, lease_seconds),
      write_authority_of);
  auto out = co_await std::move(call);
  co_return out;
}

}  // namespace

// The blocking forms run the same request on the calling thread, after the
// thread check and under its call deadline; a refused call takes no request
// identity.
port::Result<port::InodeWithLease> GrpcDfsMeta::resolve_write_authority(const InodeId& inode) {
  return resolve_write_authority_blocking(inode, kLeaseSeconds);
}

// Uses the same method as resolve_write_authority but asks for 0 lease seconds. The reply must
// still hold a write lease, because the conversion is the same one.
port::Result<port::InodeWithLease> GrpcDfsMeta::observe_write_authority(const InodeId& inode) {
  return resolve_write_authority_blocking(inode, 0);
}

port::Result<port::InodeWithLease> GrpcDfsMeta::resolve_write_authority_blocking(
    const InodeId& inode, std::uint64_t lease_seconds, std::source_location where) {
  // run makes this check as well, but by then the request would have been built and its identity
  // drawn. Checking here first is what keeps a refused call from using a number.
  if (auto entry = qel::node::bridge::check_sync_entry(where); !entry)
    return std::unexpected(entry.error());
  const auto request = write_authority_request(impl_->node_id, impl_->session_id, next_request_id(),
                                               inode, lease_seconds);
  return ask_lease(*this, request, "ResolveWriteAuthority");
}

// An ordinary function that makes the coroutine: the ids are copied now, while the request is
// built on the first resume. The coroutine keeps `this`, so the client must stay alive until it
// has finished.
asio::awaitable<port::Result<port::InodeWithLease>> GrpcDfsMeta::resolve_write_authority_async(
    InodeId inode) {
  return write_authority(this, impl_->node_id, impl_->session_id, std::move(inode), kLeaseSeconds);
}

// Sends the whole current lease, not just its epoch, together with a fresh request identity. The
// reply holds a lease but no inode, so ask_lease cannot be used and the lease is checked here.
port::Result<ddfs::WriteLease> GrpcDfsMeta::renew_write_lease(const ddfs::WriteLease& current) {
  v1::RenewDfsWriteLeaseRequest request;
  fill_authority(&request, impl_->node_id, impl_->session_id, next_request_id(), kLeaseSeconds);
  fill(request.mutable_current_lease(), current);
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  if (!reply.has_write_lease()) return missing("RenewWriteLease.write_lease");
  // The returned lease is the server's new one; `current` is left as it was, so the caller has to
  // store the result.
  return lease_of(reply.write_lease());
}

// File versions, commits and restores.

port::Result<port::VersionWithLayout> GrpcDfsMeta::get_file_version(
    const port::FileVersionId& version) {
  // A version is looked up by its id alone; no namespace or caller is sent. With the default call
  // options the thread's deadline applies, which the asynchronous form leaves out.
  v1::GetFileVersionRequest request;
  request.set_version_id(version.str());
  auto reply = ask(*this, request);
  if (!reply) return std::unexpected(std::move(reply).error());
  return version_of(*reply);
}

namespace {
asio::awaitable<port::Result<port::VersionWithLayout>> file_version_async(
    GrpcDfsMeta* client, port::FileVersionId version) {
  v1::GetFileVersionRequest request;
  request.set_version_id(version.str());
  // The first option is timeout_only, so the limit is the request timeout even if the resuming
  // thread has a shorter deadline. The text is a string literal and so outlives the offloaded call
  // that views it.
  auto call = ask_async(client, std::move(request), version_of,
                        {true, "async layout lookup deadline exceeded", std::nullopt});
  auto out = co_await std::move(call);
  co_return out;
}
}  // namespace

asio::awaitable<port::Result<port::VersionWithLayout>> GrpcDfsMeta::get_file_version_async(
    port::FileVersionId version) {
  return file_version_async(this, std::move(version));
}

port::Result<ddfs::InodeRecord> GrpcDfsMeta::sync_inode_metadata(
    const port::SyncInodeMetadata& record) {
  // The request shows the server what the caller believes to be current: the lease, the inode
  // revision and, if there is one, the head version. An inode without a head version leaves that
  // last field unset.
  v1::SyncDfsInodeMetadataRequest request;
  request.set_caller_id(impl_->node_id);
  request.set_operation_id(record.operation_id.str());
  request.set_inode_id(record.inode_id.str());
  fill(request.mutable_write_lease(), record.write_lease);
  request.set_expected_inode_revision(record.expected_inode_revision);
  if (record.expected_head_version_id)
    request.set_expected_head_version_id(record.expected_head_version_id->str());
  fill(request.mutable_metadata_delta(), record.metadata_delta);
  return ask_inode(*this, request, "SyncInodeMetadata.inode");
}

// Sends a finished file version in one request: the version, its layout, the receipts of its
// chunks, the lease and the metadata change. The optional parts are left out of the message when
// the record lacks them, and the committed inode comes back.
port::Result<ddfs::InodeRecord> GrpcDfsMeta::commit_file_version(
    const ddfs::CommitFileVersion& record) {
  v1::CommitFileVersionRequest request;
  request.set_caller_id(impl_->node_id);
  request.set_operation_id(record.operation_id.str());
  request.set_inode_id(record.inode_id.str());
  request.set_expected_inode_revision(record.expected_inode_revision);
  // Without an expected head the field stays unset, as does the parent version further down.
  // version_of reads an empty parent id in the same way, as no parent.
  if (record.expected_head_version)
    request.set_expected_head_version_id(record.expected_head_version->str());
  auto* v = request.mutable_version();
  const auto& fv = record.file_version;
  v->set_version_id(fv.id.str());
  v->set_inode_id(fv.inode_id.str());
  if (fv.parent_version) v->set_parent_version_id(fv.parent_version->str());
  v->set_length(fv.length);
  v->set_layout_root_id(fv.layout_root.str());
  v->set_created_at_unix_ms(fv.created_at_unix_ms);
  auto* l = request.mutable_layout();
  l->set_layout_root_id(record.layout_root.id.str());
  l->set_file_length(record.layout_root.file_length);
  // The extents are sent in the order of the record, and an empty list gives a layout without
  // extents. Each one links a range of the file to a chunk and the offset inside that chunk.
  for (const auto& e : record.layout_root.inline_extents) {
    auto* w = l->add_inline_extents();
    w->set_file_offset(e.file_offset);
    w->set_length(e.length);
    w->set_chunk_id(e.chunk_id.str());
    w->set_chunk_offset(e.chunk_offset);
  }
  for (const auto& receipt : record.chunk_receipts)
    *request.add_chunk_receipts() = wire::wire_chunk_receipt(receipt);
  fill(request.mutable_write_lease(), record.write_lease);
  fill(request.mutable_metadata_delta(), record.metadata_delta);
  // The clone source is a message of its own, so its mere presence tells the server that there is
  // one. It must not be created with mutable_clone_source() unless the record has it.
  if (record.clone_source) {
    auto* c = request.mutable_clone_source();
    c->set_version_id(record.clone_source->version);
    c->set_source_offset(record.clone_source->source_offset);
    c->set_destination_offset(record.clone_source->destination_offset);
    c->set_length(record.clone_source->length);
  }
  // Calling mutable_gc_fence() creates the message, so it is done only when the flag is set. A
  // record without the flag sends no fence at all, not one with a false value.
  if (record.gc_fence) request.mutable_gc_fence()->set_write_generation(true);
  return ask_inode(*this, request, "CommitFileVersion.inode");
}

// The reply has no field that is read here, so the status of the call is the whole answer. Caller
// id and operation id are taken from the record.
port::Status GrpcDfsMeta::restore_file_chunk(const ddfs::RestoreFileChunk& record,
                                             std::chrono::nanoseconds time_limit) {
  v1::RestoreDfsFileChunkRequest request;
  request.set_caller_id(record.caller_id);
  request.set_operation_id(record.operation_id.str());
  request.set_file_version_id(record.file_version_id.str());
  request.set_layout_root_id(record.layout_root_id.str());
  fill(request.mutable_write_lease(), record.write_lease);
  *request.mutable_receipt() = wire::wire_chunk_receipt(record.receipt);
  v1::RestoreDfsFileChunkReply reply;
  // within_timeout puts `time_limit` around the call, while run still works out its own limit
  // inside. The lambda refers to the local request and reply, which is sound because the call has
  // finished when this function returns.
  return qel::node::call_deadline::within_timeout(
      *impl_->clock, time_limit, [&] { return run(method_path(request), request, &reply); });
}

// External reads.

namespace {

// The grant is sent back with its fence and token unchanged, along with the chunk, copy and range
// to be read. Nothing is compared or judged here; expiry and fence are left to the server.
void fill(v1::DfsReadValidation* out, const ddfs::DfsReadValidation& v) {
  auto* g = out->mutable_grant();
  g->set_namespace_id(v.grant.namespace_id.str());
  g->set_file_version_id(v.grant.file_version_id.str());
  g->set_layout_root_id(v.grant.layout_root_id.str());
  g->set_caller_node_id(v.grant.caller_node_id);
  g->set_caller_node_epoch(v.grant.caller_node_epoch);
  g->set_expires_at_unix_ms(v.grant.expires_at_unix_ms);
  g->set_fence(v.grant.fence);
  g->set_token(v.grant.token);
  out->set_chunk_id(v.chunk_id.str());
  out->set_copy_id(v.copy_id.str());
  out->set_chunk_offset(v.chunk_offset);
  out->set_length(v.length);
}

// Names a range of a chunk without any grant or copy. It is used for the missing sources of a
// current read and for the requests of a version read.
void fill(v1::DfsMissingReadSource* out, const MissingReadSource& m) {
  out->set_chunk_id(m.chunk_id.str());
  out->set_chunk_offset(m.chunk_offset);
  out->set_length(m.length);
}

// The list type is a template parameter because the replies of three methods pass through here.
// One entry that does not convert turns the whole list into an error.
template <class List>
port::Result<std::vector<wire::ExternalAuthorizedRead>> authorizations_of(const List& list) {
  return wire::domain_list<wire::ExternalAuthorizedRead>(list,
                                                         wire::domain_external_authorized_read);
}

// Both authorisations carry the caller's trace context and are bounded by
// the request timeout alone.
const CallOptions kTimeoutOnly{true, "DFS Meta request timed out", std::nullopt};

}  // namespace

// The grants go out in the order given, and an empty list is still sent as a request. With default
// options the call is also bounded by the thread's deadline, unlike the two authorisations below.
port::Result<std::vector<wire::ExternalAuthorizedRead>> GrpcDfsMeta::validate_external_read_grants(
    const std::string& caller_id, const std::vector<ddfs::DfsReadValidation>& validations) {
  v1::ValidateExternalReadGrantsRequest request;
  request.set_caller_id(caller_id);
  for (const auto& v : validations) fill(request.add_validations(), v);
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  return authorizations_of(reply.authorizations());
}

port::Result<CurrentExternalRead> GrpcDfsMeta::authorize_current_external_read(
    const AuthorizeCurrentExternalRead& record) {
  v1::AuthorizeCurrentExternalReadRequest request;
  request.set_caller_id(record.caller_id);
  request.set_inode_id(record.inode_id.str());
  request.set_namespace_id(record.namespace_id.str());
  request.set_expected_head_version_id(record.expected_head_version_id);
  request.set_layout_root_id(record.layout_root_id.str());
  for (const auto& v : record.validations) fill(request.add_validations(), v);
  for (const auto& m : record.missing_sources) fill(request.add_missing_sources(), m);
  v1::AuthorizeCurrentExternalReadReply reply;
  CurrentExternalRead out;
  // run is called directly and not through ask, so that the error kind can be looked at before it
  // is passed on.
  if (auto r = run(method_path(request), request, &reply, kTimeoutOnly); !r) {
    // A server that does not offer the method answers UNIMPLEMENTED.
    if (r.error().kind() == qel_error::ErrorKind::Unimplemented) return out;
    return std::unexpected(r.error());
  }
  // The inode is required in both outcomes, so it is converted before the head is looked at. A
  // caller told that the head changed thus also receives the server's inode.
  auto inode = inode_of(reply, "AuthorizeCurrentExternalRead.inode");
  if (!inode) return std::unexpected(std::move(inode).error());
  out.inode = std::move(*inode);
  // A changed head and a list of authorisations exclude each other. A reply with both is refused,
  // since the reads would have been granted for a head that is no longer current.
  if (reply.head_changed()) {
    if (reply.authorizations_size() != 0)
      return qel_error::fail(CLIENT_PROTOCOL_VIOLATION,
                             "head-changed current external read must not include authorizations");
    out.outcome = CurrentExternalRead::Outcome::HeadChanged;
    return out;
  }
  auto reads = authorizations_of(reply.authorizations());
  if (!reads) return std::unexpected(std::move(reads).error());
  out.outcome = CurrentExternalRead::Outcome::Authorized;
  out.authorizations = std::move(*reads);
  return out;
}

port::Result<ExternalVersionReadAuthorizations> GrpcDfsMeta::authorize_external_version_read(
    const AuthorizeExternalVersionRead& record) {
  v1::AuthorizeExternalVersionReadRequest request;
  request.set_caller_id(record.caller_id);
  request.set_inode_id(record.inode_id.str());
  request.set_namespace_id(record.namespace_id.str());
  request.set_file_version_id(record.file_version_id.str());
  request.set_layout_root_id(record.layout_root_id.str());
  for (const auto& m : record.requests) fill(request.add_requests(), m);
  // ask is enough here: in contrast to the current read, UNIMPLEMENTED gets no special treatment
  // and reaches the caller as an error.
  auto answer = ask(*this, request, kTimeoutOnly);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  auto reads = authorizations_of(reply.authorizations());
  if (!reads) return std::unexpected(std::move(reads).error());
  // No reads with 0 ms is accepted, since nothing was granted that could expire. One read with 0
  // ms is refused.
  if (!reads->empty() && reply.remaining_validity_ms() == 0)
    return qel_error::fail(
        CLIENT_PROTOCOL_VIOLATION,
        "external version read authorization must include a positive remaining validity");
  // The bound holds even for an empty list: 5000 ms is accepted and 5001 ms is refused.
  if (reply.remaining_validity_ms() > 5000)
    return qel_error::fail(CLIENT_PROTOCOL_VIOLATION,
                           "external version read validity exceeds the supported bound");
  return ExternalVersionReadAuthorizations{std::move(*reads), reply.remaining_validity_ms()};
}

// Chunk sources and data-plane authorisations.

namespace {

// Builds the request for both forms of sources_for. The chunk ids keep the order of the record,
// and the caller id and namespace come from the record too.
v1::GetDfsChunkSourcesRequest chunk_sources_request(const ChunkSourcesRequest& record) {
  v1::GetDfsChunkSourcesRequest request;
  request.set_caller_id(record.caller_id);
  request.set_namespace_id(record.namespace_id.str());
  request.set_file_version_id(record.file_version_id.str());
  request.set_layout_root_id(record.layout_root_id.str());
  for (const auto& id : record.chunk_ids) request.add_chunk_ids(id.str());
  return request;
}

// Every entry converts, or the whole answer fails.
port::Result<ChunkSourcesReply> chunk_sources_of(const v1::GetDfsChunkSourcesReply& reply) {
  auto chunks =
      wire::domain_list<wire::ChunkSources>(reply.chunks(), wire::domain_dfs_chunk_sources);
  if (!chunks) return std::unexpected(std::move(chunks).error());
  // The revision is handed on beside the sources as the server gave it, so a caller can tell which
  // state of the metadata the answer belongs to.
  return ChunkSourcesReply{reply.revision(), std::move(*chunks)};
}

asio::awaitable<port::Result<ChunkSourcesReply>> chunk_sources_async(
    GrpcDfsMeta* client, v1::GetDfsChunkSourcesRequest request) {
  // As with the file version lookup, only the request timeout bounds this call. Its own text lets
  // a log tell an expired source lookup from an expired layout lookup.
  auto call = ask_async(client, std::move(request), chunk_sources_of,
                        {true, "async source lookup deadline exceeded", std::nullopt});
  auto out = co_await std::move(call);
  co_return out;
}

// A read-cache call that failed after its caller's deadline passed: our
// own limit ended it (or it ended too late to matter), so it expired.
Error expired_or(Error error, std::chrono::steady_clock::time_point deadline,
                 const qel::clock::Clock& clock, std::string_view expired) {
  // Both conditions are needed. With a request timeout of 3 s and a deadline 1 s ahead, the call
  // expires at 1 s and the error is replaced. With a deadline 10 s ahead it expires at 3 s, the
  // deadline has not passed, and the original error stays.
  if (error.code() == qel_error::code::CLIENT_DEADLINE_EXCEEDED && clock.steady_now() >= deadline)
    return Error::coded(qel_error::code::NODE_TRANSFER_UNAVAILABLE, std::string(expired));
  return error;
}

}  // namespace

port::Result<ChunkSourcesReply> GrpcDfsMeta::sources_for(const ChunkSourcesRequest& record) {
  auto answer = ask(*this, chunk_sources_request(record));
  if (!answer) return std::unexpected(std::move(answer).error());
  return chunk_sources_of(*answer);
}

// The request is built at once from the record and moved into the coroutine, so nothing refers to
// the record afterwards. The call itself starts when the result is awaited.
asio::awaitable<port::Result<ChunkSourcesReply>> GrpcDfsMeta::sources_for_async(
    ChunkSourcesRequest record) {
  return chunk_sources_async(this, chunk_sources_request(record));
}

namespace {

// The caller and operation of a read-cache request.
template <class Request, class Record>
void fill_cache_caller(Request* request, const Record& record) {
  // The operation id is copied without str(), so in these records it is a plain value and not an
  // OperationId. retire_read_cache wraps it itself where it needs the typed form.
  request->set_caller_id(record.caller_id);
  request->set_caller_session_id(record.caller_session_id);
  request->set_caller_node_epoch(record.caller_node_epoch);
  request->set_operation_id(record.operation_id);
}

// A read-cache call under the caller's deadline (and the request timeout);
// `expired` is the text of a call that outlived the deadline. `request`
// and `reply` must outlive the await.
template <class Req>
asio::awaitable<qel_error::Status> cache_call(GrpcDfsMeta* client, const qel::clock::Clock* clock,
                                              const Req& request,
                                              qel_protocol::meta::ReplyOf<Req>* reply,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::string_view expired) {
  CallOptions options;
  // Leaves the thread's deadline out, so the limit is the smaller of the request timeout and the
  // time left until `deadline`. A deadline that has already passed gives a limit of zero.
  options.timeout_only = true;
  options.deadline = deadline;
  auto call = client->run_async(method_path(request), request, reply, options);
  auto status = co_await std::move(call);
  // Errors other than an expiry at the deadline pass through expired_or unchanged, so a refusal by
  // the server keeps its own code.
  if (!status) co_return std::unexpected(expired_or(status.error(), deadline, *clock, expired));
  co_return qel_error::Status{};
}

}  // namespace

asio::awaitable<port::Result<ddfs::CopyRecord>> GrpcDfsMeta::publish_read_cache(
    PublishReadCache record, std::chrono::steady_clock::time_point deadline) {
  // The copy the receipt describes; nothing is sent when it cannot be named.
  auto copy = ddfs::read_cache_copy(record.receipt);
  if (!copy) co_return std::unexpected(std::move(copy).error());
  v1::PublishDfsReadCacheRequest request;
  fill_cache_caller(&request, record);
  request.set_namespace_id(record.namespace_id.str());
  request.set_file_version_id(record.file_version_id.str());
  request.set_layout_root_id(record.layout_root_id.str());
  *request.mutable_receipt() = wire::wire_replica_ack(record.receipt);
  // Request and reply are locals of this coroutine, which stays suspended while cache_call uses
  // them by reference. That satisfies the lifetime rule of cache_call.
  v1::PublishDfsReadCacheReply reply;
  auto call =
      cache_call(this, impl_->clock, request, &reply, deadline, "read cache publication expired");
  if (auto sent = co_await std::move(call); !sent) co_return std::unexpected(sent.error());
  // The server must have stored the copy under the same id that was derived from the receipt
  // above. A different id means that the two sides do not speak of the same copy, so the
  // publication is reported as failed.
  if (reply.copy_id() != copy->id.str())
    co_return qel_error::fail(CLIENT_PROTOCOL_VIOLATION, "read cache publication identity differs");
  // The returned record is the one derived locally; the reply contributes only the id it was
  // checked against.
  co_return std::move(*copy);
}

asio::awaitable<qel_error::Status> GrpcDfsMeta::retire_read_cache(
    RetireReadCache record, std::chrono::steady_clock::time_point deadline) {
  // Turns the copy back into a receipt, which works for a node copy only. This check comes first,
  // so another kind of copy is refused with this text whatever its role or state.
  auto receipt = ddfs::node_copy_receipt(record.copy, ddfs::OperationId(record.operation_id));
  if (!receipt)
    co_return qel_error::fail(qel_error::code::IO_INVALID,
                              "read cache retirement requires node copy");
  // Only a copy that is both a verified cache and ready may be retired. One in another role, or a
  // cache in another state, is refused before a request is built.
  if (record.copy.role != ddfs::CopyRole::VerifiedCache ||
      record.copy.state != ddfs::CopyState::Ready)
    co_return qel_error::fail(qel_error::code::IO_INVALID,
                              "read cache retirement requires verified cache");
  v1::RetireDfsReadCacheRequest request;
  fill_cache_caller(&request, record);
  request.set_copy_id(record.copy.id.str());
  *request.mutable_receipt() = wire::wire_replica_ack(*receipt);
  v1::RetireDfsReadCacheReply reply;
  auto call =
      cache_call(this, impl_->clock, request, &reply, deadline, "read cache retirement expired");
  // The reply is not read: retirement has succeeded when the call has. An error already carries
  // the expiry text if the deadline was the cause.
  auto sent = co_await std::move(call);
  co_return sent;
}

// Asks the server about grants that a peer presented to this receiver. The receiver's node id and
// epoch come from the batch and not from the client's own settings.
port::Result<std::vector<AuthorizedRead>> GrpcDfsMeta::validate(const ReadGrantBatch& batch) {
  v1::ValidateDfsReadGrantsRequest request;
  request.set_receiver_node_id(batch.receiver_node_id);
  request.set_receiver_node_epoch(batch.receiver_node_epoch);
  request.set_peer_node_id(batch.peer_node_id);
  for (const auto& v : batch.validations) fill(request.add_validations(), v);
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  std::vector<AuthorizedRead> out;
  out.reserve(static_cast<std::size_t>(reply.authorizations_size()));
  for (const auto& a : reply.authorizations()) {
    // One incomplete entry fails the whole batch, and the entries already converted are dropped.
    // The grant is checked separately from the validation around it so that the error names the
    // part that is absent.
    if (!a.has_validation()) return missing("ReadAuthorization.validation");
    const auto& v = a.validation();
    if (!v.has_grant()) return missing("ReadAuthorization.grant");
    AuthorizedRead read;
    read.validation = shared::read_validation_of(v);
    // An authorisation may hold several ranges or none. With an empty list the entry is still
    // returned, so a caller must look at the ranges and not only at the presence of the entry.
    for (const auto& r : a.allowed_ranges())
      read.allowed_ranges.push_back({r.offset(), r.length()});
    read.expires_at_unix_ms = a.expires_at_unix_ms();
    out.push_back(std::move(read));
  }
  return out;
}

port::Result<PlacementSnapshot> GrpcDfsMeta::placement_snapshot(const std::string& caller_id) {
  v1::GetDfsPlacementSnapshotRequest request;
  request.set_caller_id(caller_id);
  v1::GetDfsPlacementSnapshotReply reply;
  if (auto r = run(method_path(request), request, &reply); !r) return std::unexpected(r.error());
  if (!reply.has_snapshot()) return missing("GetDfsPlacementSnapshotReply.snapshot");
  // The groups are converted before the result is built, so a malformed group gives an error and
  // not a snapshot with fewer replica groups.
  auto groups = wire::domain_list<ddfs::ReplicaGroup>(reply.snapshot().replica_groups(),
                                                      wire::domain_replica_group);
  if (!groups) return std::unexpected(std::move(groups).error());
  // The replication settings start out empty and stay so when the server sent none. Settings that
  // are present but do not convert fail the call, so an empty optional means they were absent.
  PlacementSnapshot out{reply.snapshot().revision(), std::move(*groups), std::nullopt};
  if (reply.snapshot().has_replication()) {
    auto replication = wire::domain_replication_config(reply.snapshot().replication());
    if (!replication) return std::unexpected(std::move(replication).error());
    out.replication = *replication;
  }
  return out;
}

// Sends the full description of an intended replica write and converts the grant that comes back.
// The result is filled from the reply, not copied from `record`, so a caller sees what the server
// granted.
port::Result<ddfs::ReplicaWriteGrant> GrpcDfsMeta::validate_replica_write(
    const ddfs::ValidateReplicaWriteRequest& record) {
  v1::ValidateDfsReplicaWriteRequest request;
  request.set_requester_node_id(record.requester_node_id);
  request.set_requester_node_epoch(record.requester_node_epoch);
  request.set_initiator_node_id(record.initiator_node_id);
  request.set_initiator_node_epoch(record.initiator_node_epoch);
  request.set_operation_id(record.operation_id.str());
  request.set_chunk_id(record.chunk_id.str());
  request.set_chunk_length(record.chunk_length);
  // A digest is split over two fields, its bytes and its algorithm. Both must come from the same
  // content_digest; the reply is read back in the same way.
  request.set_content_digest(shared::wire_digest_bytes(record.content_digest));
  request.set_content_digest_algorithm(
      shared::wire_digest_algorithm(record.content_digest.algorithm));
  request.set_placement_revision(record.placement_revision);
  request.set_placement_epoch(record.placement_epoch);
  request.set_replica_group_id(record.replica_group_id);
  request.set_target_index(record.target_index);
  // The targets are added in the order of the record and must stay in it, since the list is an
  // ordered one and target_index is sent beside it.
  for (const auto& t : record.ordered_targets)
    shared::fill_replica_target(request.add_ordered_targets(), t);
  if (record.repair_claim)
    *request.mutable_repair_claim() = wire::wire_replication_claim(*record.repair_claim);
  auto answer = ask(*this, request);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  if (!reply.has_grant()) return missing("ValidateReplicaWrite.grant");
  const auto& g = reply.grant();
  ddfs::ReplicaWriteGrant out;
  // The parts that can fail are converted first and the plain fields are copied afterwards. The
  // order also decides which error is reported: digest, replication settings, failure, then
  // replica group.
  auto digest = wire::domain_content_digest(g.content_digest(),
                                            static_cast<int>(g.content_digest_algorithm()),
                                            "DfsReplicaWriteGrant digest must contain 32 bytes");
  if (!digest) return std::unexpected(std::move(digest).error());
  out.content_digest = *digest;
  if (!g.has_replication()) return missing("DfsReplicaWriteGrant.replication");
  auto replication = wire::domain_replication_config(g.replication());
  if (!replication) return std::unexpected(std::move(replication).error());
  // The failure is optional: a null pointer tells the converter that the grant has none. One that
  // is present but does not convert still fails the call.
  auto failure = wire::replica_failure(g.has_failure() ? &g.failure() : nullptr);
  if (!failure) return std::unexpected(std::move(failure).error());
  if (!g.has_replica_group()) return missing("DfsReplicaWriteGrant.replica_group");
  auto group = wire::domain_replica_group(g.replica_group());
  if (!group) return std::unexpected(std::move(group).error());
  out.requester_node_id = g.requester_node_id();
  out.requester_node_epoch = g.requester_node_epoch();
  out.initiator_node_id = g.initiator_node_id();
  out.initiator_node_epoch = g.initiator_node_epoch();
  out.operation_id = ddfs::OperationId(g.operation_id());
  out.chunk_id = ddfs::ChunkId(g.chunk_id());
  out.chunk_length = g.chunk_length();
  out.placement_revision = g.placement_revision();
  out.placement_epoch = g.placement_epoch();
  out.replica_group_id = g.replica_group_id();
  out.target_index = g.target_index();
  out.replication = *replication;
  out.replica_group = std::move(*group);
  out.expires_at_unix_ms = g.expires_at_unix_ms();
  out.fence = g.fence();
  out.token = g.token();
  out.failure = *failure;
  return out;
}

// Node lookups.

port::Result<port::DfsNodeLocation> GrpcDfsMeta::lookup_node_location(const std::string& node_id) {
  // The node is named by the argument and is not this client's own. The request identity is drawn
  // before run checks the thread, as in open_write.
  auto answer = ask(*this, lookup_node_request(next_request_id(), node_id));
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto& reply = *answer;
  if (!reply.found())
    return qel_error::fail(qel_error::code::IO_NOT_FOUND, "DFS node is not registered");
  if (!reply.has_node()) return missing("LookupNode.node");
  // A registered node without an endpoint is a protocol violation here, while session_of does not
  // look at the endpoint at all. The lease epoch is read from the reply itself and not from its
  // node.
  if (!reply.node().has_endpoint()) return missing("LookupNode.node.endpoint");
  return port::DfsNodeLocation{reply.node().node_id(), reply.node().endpoint().data_addr(),
                               reply.lease_epoch()};
}

namespace {
asio::awaitable<port::Result<std::string>> node_session(GrpcDfsMeta* client, std::string node_id) {
  // The request identity is drawn when the coroutine first runs, as in write_authority. The
  // default options apply, so the deadline of the resuming thread can shorten the limit.
  auto call =
      ask_async(client, lookup_node_request(client->next_request_id(), node_id), session_of);
  auto out = co_await std::move(call);
  co_return out;
}
}  // namespace

port::Result<std::string> GrpcDfsMeta::current_node_session(const std::string& node_id) {
  // Checked before the request is built, so that a refused call draws no request identity. run
  // repeats the check, which by then passes on the same thread.
  if (auto entry = qel::node::bridge::check_sync_entry(); !entry)
    return std::unexpected(entry.error());
  auto reply = ask(*this, lookup_node_request(next_request_id(), node_id));
  if (!reply) return std::unexpected(std::move(reply).error());
  return session_of(*reply);
}

// Moves the node id into the coroutine, so the caller's string need not live on. The client itself
// must, because the coroutine keeps a bare pointer to it.
asio::awaitable<port::Result<std::string>> GrpcDfsMeta::current_node_session_async(
    std::string node_id) {
  return node_session(this, std::move(node_id));
}

}  // namespace qel::node::rpc::meta::dfs
