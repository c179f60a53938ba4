/*
 * Serves the DfsMeta RPC methods by turning protobuf requests into domain calls on a DfsService
 * and turning the results back into protobuf replies. The public entry points are generated by a
 * macro, and each starts the matching run_ coroutine and hands its result to the `done` callback.
 * Nearly all the run_ bodies are two lambdas given to `serve`: one checks and decodes the request,
 * the other calls the service and builds the reply. What the first lambda decodes is moved into
 * the second, so the order is identity, request checks, service presence, then the operation.
 * Small converters at several points map leases, grants, locations and ranges between the two
 * forms.
 */
#include "src/meta/rpc/dfs/dfs_meta_rpc.h"

#include "lib/protocol/meta/status.h"
#include "src/dfs/wire/dfs_wire.h"
#include "src/meta/dfs/api/errors.h"
#include "src/meta/rpc/spawn.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {

namespace v1 = qel::meta::v1;
namespace code = qel_error::code;
using qel::dfs::Bytes;
using qel_error::Error;
using qel_protocol::meta::Done;
using qel_protocol::meta::Outcome;
using qel_protocol::meta::Request;
using qel_protocol::meta::Response;
using qel_protocol::meta::RpcStatus;

namespace {

// Yields a bare std::unexpected rather than an Outcome, so the one function converts to
// Outcome<Rep> for whichever reply type `serve` was instantiated with.
std::unexpected<RpcStatus> refuse(Error e) {
  return std::unexpected(qel_protocol::meta::error_status(std::move(e)));
}

// Wraps a finished reply as the success side of an Outcome. The second member of Response is left
// value-initialised, so nothing besides the message is set here.
template <class Rep>
Outcome<Rep> answer(Rep reply) {
  return Response<Rep>{std::move(reply), {}};
}

// Protobuf holds byte fields in std::string, while the domain uses Bytes. Copying by iterator
// range keeps the exact length, so a 3-byte name with a zero in the middle stays 3 bytes.
// `text_of` is the reverse, and neither one checks or changes the encoding.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An unset message reads as protobuf defaults, which would give uid 0 and gid 0. The methods that
// use this therefore test has_caller() before they convert.
qel::dfs::CallerContext caller_of(const v1::DfsCallerContext& c) {
  qel::dfs::CallerContext out;
  out.uid = c.uid();
  out.gid = c.gid();
  out.supplementary_gids.assign(c.supplementary_gids().begin(), c.supplementary_gids().end());
  return out;
}

// Copies plain values with no notion of "not given": an unset field arrives as 0. Partial changes
// go through `update_of` instead, which does keep that difference.
qel::dfs::InodeAttributes attributes_of(const v1::DfsInodeAttributes& a) {
  qel::dfs::InodeAttributes out;
  out.mode = a.mode();
  out.uid = a.uid();
  out.gid = a.gid();
  out.nlink = a.nlink();
  out.atime_unix_ms = a.atime_unix_ms();
  out.mtime_unix_ms = a.mtime_unix_ms();
  out.ctime_unix_ms = a.ctime_unix_ms();
  return out;
}

// Builds a partial update in which a field that was not sent keeps the default of
// InodeAttributeUpdate. Presence has to be tested because 0 is a real value: a request that sets
// uid to 0 has has_uid() true and assigns 0, while one that omits uid assigns nothing.
dfs::InodeAttributeUpdate update_of(const v1::DfsInodeAttributeUpdate& u) {
  dfs::InodeAttributeUpdate out;
  if (u.has_mode()) out.mode = u.mode();
  if (u.has_uid()) out.uid = u.uid();
  if (u.has_gid()) out.gid = u.gid();
  if (u.has_atime_unix_ms()) out.atime_unix_ms = u.atime_unix_ms();
  if (u.has_mtime_unix_ms()) out.mtime_unix_ms = u.mtime_unix_ms();
  if (u.has_ctime_unix_ms()) out.ctime_unix_ms = u.ctime_unix_ms();
  // Copied without a presence test, since an unset protobuf bool reads as false and that already
  // means the flag was not requested.
  out.timestamps_now = u.timestamps_now();
  return out;
}

// Fills one directory entry of a listing. The kind is not translated here but borrowed from the
// inode conversion, so a listing and an inode reply cannot disagree on how a kind is numbered.
void wire_dir_entry(const qel::dfs::DirEntryRecord& e, v1::DfsDirEntry* out) {
  out->set_name(text_of(e.name));
  out->set_inode_id(e.inode_id.str());
  // The inode conversion numbers kinds and special nodes the same way.
  qel::dfs::InodeRecord probe;
  // Only the kind is set on the probe. The other inode fields hold defaults, so nothing but the
  // kind and special node may be read from the converted record.
  probe.kind = e.kind;
  v1::DfsInodeRecord wired = dfs_wire::wire_dfs_inode(std::move(probe));
  out->set_kind(wired.kind());
  if (wired.has_special_node()) *out->mutable_special_node() = wired.special_node();
}

// Builds the error for a request this layer turns down. Besides absent fields it also reports a
// snapshot that is too old and a copy identity that differs, so callers see the same code,
// META_CATALOG_INVALID_REQUEST, for those cases and must tell them apart by the message.
Error missing(const char* message) {
  return Error::coded(code::META_CATALOG_INVALID_REQUEST, message);
}

}  // namespace

// Unpacks the policy and forwards to the three-argument overload, which does the work. The two
// nested layers of the result differ: an error means the request must be refused, while an empty
// optional is a successful answer that carries no node name.
qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentityPolicy& policy, const qel_protocol::meta::Extensions* extensions) {
  return authenticated_node(policy.mutual_tls, policy.trusted_nodes, extensions);
}

// Joins the two identity steps for a caller that has no `serve` around it. A failure to establish
// the node returns first, so caller_id is compared only when that step succeeded.
qel_error::Status checked_caller(const NodeIdentityPolicy& policy,
                                 const qel_protocol::meta::Extensions* extensions,
                                 std::string_view caller_id) {
  auto node = QEL_TRY(authenticated_node(policy, extensions));
  return validate_caller(node, caller_id);
}

// Applies the domain's own id rule to a request field. `field` is the name handed along with the
// value, so it should match the protobuf field the client filled in.
qel_error::Status require_text(std::string_view value, std::string_view field) {
  return dfs::require_id(value, field);
}

// `service` may be null. The object still answers requests then, and `serve` turns those that pass
// their checks into a META_STORE_UNIMPLEMENTED error. The observers that two of the methods call
// are not set here, which is why those methods test them first.
DfsMetaRpc::DfsMetaRpc(std::shared_ptr<dfs::DfsService> service, NodeIdentityPolicy identity,
                       qel::runtime::Executor executor)
    : service_(std::move(service)),
      identity_(std::move(identity)),
      executor_(std::move(executor)) {}

// Each served method runs its body, on the gRPC thread until it waits and
// on the runtime after that, and completes `done` once.
#define QEL_DEFINE_SPAWN(Method, op, Req, Rep)                                             \
  void DfsMetaRpc::op(Request<v1::Req> request, Done<v1::Rep> done) {                      \
    spawn_caller_first(executor_,                                                          \
                       run_to_done<v1::Rep>(run_##op(std::move(request)), std::move(done), \
                                            "DfsMeta operation failed"));                  \
  }
// Expands once for each entry of the method list. The entry's `op` names both the public method
// and, with the run_ prefix, its coroutine, and the coroutine must return an Outcome of the reply
// type in that entry. Adding a method therefore needs the list entry and a matching run_ function.
QEL_DFS_META_METHODS(QEL_DEFINE_SPAWN)
#undef QEL_DEFINE_SPAWN

namespace {

using Node = std::optional<std::string>;

// One DfsMeta method: the caller's node identity, then `check` (the
// request's checks and what it decodes before the service is looked for),
// then `call` on the service with that, which converts, calls and builds
// the reply. Every failure is answered as its error's status.
template <class Rep, class Req, class Check, class Call>
asio::awaitable<Outcome<Rep>> serve(const NodeIdentityPolicy& identity,
                                    std::shared_ptr<dfs::DfsService> service, Request<Req> request,
                                    Check check, Call call) {
  // Runs for the read methods too, even though their checks ignore the node, so a request whose
  // identity cannot be established is refused whatever it asks for.
  auto node = authenticated_node(identity, request.extensions.get());
  if (!node) co_return refuse(std::move(node).error());
  // `check` is an ordinary function, not a coroutine, so it finishes before anything here can
  // suspend. It sees the message as const, because `call` reads the same message again afterwards.
  auto checked = check(*node, std::as_const(request.message));
  if (!checked) co_return refuse(std::move(checked).error());
  // Tested after `check`, so a malformed request gets its own error even with no backend.
  // Conditions tested inside `call` come later: with a null service, a setattr lacking its caller
  // context is answered with this error and not with the one about the context.
  if (!service) {
    co_return refuse(
        Error::coded(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured"));
  }
  // `call` is itself a coroutine that takes the service and message by reference. Both live in
  // this frame as by-value parameters, and awaiting here keeps them alive until the call ends.
  // Detaching the call instead would leave those references dangling.
  auto reply = co_await call(*service, std::as_const(request.message), std::move(*checked));
  if (!reply) co_return refuse(std::move(reply).error());
  co_return answer(std::move(*reply));
}

}  // namespace

// Looks up one name under a parent. A read, so no caller_id is checked against the node; the name
// itself is passed on without a check here.
asio::awaitable<Outcome<v1::DfsLookupReply>> DfsMetaRpc::run_lookup(
    Request<v1::DfsLookupRequest> request) {
  // `serve` takes the request, the service pointer and both lambdas by value, so they survive the
  // return from this plain function. It takes `identity_` by reference, and an asio awaitable does
  // not start until it is awaited, so this object must still exist when the coroutine first runs.
  return serve<v1::DfsLookupReply>(
      identity_, service_, std::move(request),
      [](const Node&, const v1::DfsLookupRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsLookupRequest& m,
         std::monostate) -> dfs::Task<v1::DfsLookupReply> {
        QEL_CO_TRY(auto found,
                   co_await s.lookup(m.namespace_id(), m.parent_inode_id(), bytes_of(m.name())));
        v1::DfsLookupReply reply;
        // A name that does not exist is a successful reply with found false and no inode, not an
        // RPC error. Clients must read `found` before they use the inode.
        reply.set_found(found.has_value());
        if (found) *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(*found));
        co_return reply;
      });
}

// Creates a file and returns it together with a write lease, so the client needs no separate open
// before writing. That is why an owner session is required here and not in mkdir or mknod.
asio::awaitable<Outcome<v1::DfsCreateReply>> DfsMetaRpc::run_create(
    Request<v1::DfsCreateRequest> request) {
  return serve<v1::DfsCreateReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::DfsCreateRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        QEL_CHECK(require_text(m.owner_session_id(), "owner_session_id"));
        // Without this test, absent attributes would read as zeros and the file would be created
        // with mode 0 and uid 0.
        if (!m.has_attributes()) return std::unexpected(missing("DFS create requires attributes"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsCreateRequest& m,
         std::monostate) -> dfs::Task<v1::DfsCreateReply> {
        // Filled by member name, unlike the sibling methods, which use positional braces. The
        // DfsCallerContext that mkdir and mknod send along has no place in this request.
        dfs::CreateFileRequest r;
        r.caller_id = m.caller_id();
        r.owner_session_id = m.owner_session_id();
        r.operation_id = qel::dfs::OperationId(m.operation_id());
        r.namespace_id = qel::dfs::NamespaceId(m.namespace_id());
        r.parent_inode_id = qel::dfs::InodeId(m.parent_inode_id());
        r.name = bytes_of(m.name());
        r.attributes = attributes_of(m.attributes());
        r.lease_seconds = m.lease_seconds();
        QEL_CO_TRY(auto created, co_await s.create(std::move(r)));
        v1::DfsCreateReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(created.inode));
        // Writes the same five lease fields as `wire_lease` further down. A field added to the
        // lease has to be set in both places.
        auto* l = reply.mutable_write_lease();
        l->set_inode_id(created.lease.inode_id.str());
        l->set_owner_node_id(created.lease.owner_node_id);
        l->set_owner_session_id(created.lease.owner_session_id);
        l->set_lease_epoch(created.lease.lease_epoch);
        l->set_expires_at_unix_ms(created.lease.expires_at_unix_ms);
        co_return reply;
      });
}

// Creates a directory. Unlike create it also needs the caller context, whose uid, gid and groups
// travel to the service with the request.
asio::awaitable<Outcome<v1::DfsMkdirReply>> DfsMetaRpc::run_mkdir(
    Request<v1::DfsMkdirRequest> request) {
  return serve<v1::DfsMkdirReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::DfsMkdirRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        if (!m.has_attributes()) return std::unexpected(missing("DFS mkdir requires attributes"));
        // Guards `caller_of` below, which would otherwise turn an absent context into uid 0 and
        // gid 0.
        if (!m.has_caller()) return std::unexpected(missing("DFS mkdir requires caller context"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsMkdirRequest& m,
         std::monostate) -> dfs::Task<v1::DfsMkdirReply> {
        // Positional initialisation: the values must stay in the order in which MkdirRequest
        // declares its members. Swapping neighbours of compatible types would compile and send the
        // wrong data.
        qel::dfs::MkdirRequest r{m.caller_id(),
                                 qel::dfs::OperationId(m.operation_id()),
                                 qel::dfs::NamespaceId(m.namespace_id()),
                                 qel::dfs::InodeId(m.parent_inode_id()),
                                 bytes_of(m.name()),
                                 attributes_of(m.attributes()),
                                 caller_of(m.caller())};
        QEL_CO_TRY(auto inode, co_await s.mkdir(std::move(r)));
        v1::DfsMkdirReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Creates a special node. The check stage returns the decoded node rather than a placeholder, so
// an undecodable one is refused before the service is looked for.
asio::awaitable<Outcome<v1::DfsMknodReply>> DfsMetaRpc::run_mknod(
    Request<v1::DfsMknodRequest> request) {
  return serve<v1::DfsMknodReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::DfsMknodRequest& m) -> qel_error::Result<qel::dfs::SpecialNode> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        if (!m.has_attributes()) return std::unexpected(missing("DFS mknod requires attributes"));
        if (!m.has_caller()) return std::unexpected(missing("DFS mknod requires caller context"));
        if (!m.has_special_node())
          return std::unexpected(missing("DFS mknod requires special_node"));
        // The conversion can fail, and its error goes to the client unchanged in place of the
        // generic invalid-request one.
        auto special = dfs_wire::domain_dfs_special_node(m.special_node());
        if (!special) return std::unexpected(std::move(special).error());
        return special;
      },
      [](dfs::DfsService& s, const v1::DfsMknodRequest& m,
         qel::dfs::SpecialNode special) -> dfs::Task<v1::DfsMknodReply> {
        // The special node sits between the name and the attributes, following the member order of
        // MknodRequest. It is moved, which is fine because this lambda owns its copy.
        qel::dfs::MknodRequest r{m.caller_id(),
                                 qel::dfs::OperationId(m.operation_id()),
                                 qel::dfs::NamespaceId(m.namespace_id()),
                                 qel::dfs::InodeId(m.parent_inode_id()),
                                 bytes_of(m.name()),
                                 std::move(special),
                                 attributes_of(m.attributes()),
                                 caller_of(m.caller())};
        QEL_CO_TRY(auto inode, co_await s.mknod(std::move(r)));
        v1::DfsMknodReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Creates a symbolic link. The target is treated as raw bytes just like the name, and neither is
// examined here.
asio::awaitable<Outcome<v1::DfsSymlinkReply>> DfsMetaRpc::run_symlink(
    Request<v1::DfsSymlinkRequest> request) {
  return serve<v1::DfsSymlinkReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::DfsSymlinkRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        if (!m.has_attributes()) return std::unexpected(missing("DFS symlink requires attributes"));
        if (!m.has_caller()) return std::unexpected(missing("DFS symlink requires caller context"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsSymlinkRequest& m,
         std::monostate) -> dfs::Task<v1::DfsSymlinkReply> {
        // Two byte strings stand side by side, first the link's name and then its target. The
        // compiler cannot catch an exchange of the two.
        qel::dfs::SymlinkRequest r{m.caller_id(),
                                   qel::dfs::OperationId(m.operation_id()),
                                   qel::dfs::NamespaceId(m.namespace_id()),
                                   qel::dfs::InodeId(m.parent_inode_id()),
                                   bytes_of(m.name()),
                                   bytes_of(m.target()),
                                   attributes_of(m.attributes()),
                                   caller_of(m.caller())};
        QEL_CO_TRY(auto inode, co_await s.symlink(std::move(r)));
        v1::DfsSymlinkReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Lists one page of a directory. The client continues by sending a name as after_name, so the
// server holds no cursor between calls in this layer.
asio::awaitable<Outcome<v1::DfsReadDirReply>> DfsMetaRpc::run_read_dir(
    Request<v1::DfsReadDirRequest> request) {
  return serve<v1::DfsReadDirReply>(
      identity_, service_, std::move(request),
      [](const Node&, const v1::DfsReadDirRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsReadDirRequest& m,
         std::monostate) -> dfs::Task<v1::DfsReadDirReply> {
        // An unset after_name arrives as empty bytes and an unset limit as 0. Both go to the
        // service as they are, which decides what they mean.
        QEL_CO_TRY(auto page, co_await s.read_dir_page(m.namespace_id(), m.parent_inode_id(),
                                                       bytes_of(m.after_name()), m.limit()));
        v1::DfsReadDirReply reply;
        // Reserves room for the whole page up front so the entry array does not regrow while it is
        // filled. Protobuf counts in int, hence the cast.
        reply.mutable_entries()->Reserve(static_cast<int>(page.entries.size()));
        // Entries keep the order the service returned them in, which matters to a client that
        // takes its next after_name from the page.
        for (const auto& e : page.entries) wire_dir_entry(e, reply.add_entries());
        // End of listing is signalled by this flag and not by the number of entries, so a short
        // page need not be the last one.
        reply.set_eof(page.eof);
        co_return reply;
      });
}

namespace {

// Serves both unlink and rmdir, whose messages are separate types with the same accessors. It
// reads the caller context without testing for it, so the check lambda must have confirmed
// has_caller() first.
template <class Req>
qel::dfs::UnlinkRequest unlink_of(const Req& m) {
  return qel::dfs::UnlinkRequest{m.caller_id(),
                                 qel::dfs::OperationId(m.operation_id()),
                                 qel::dfs::NamespaceId(m.namespace_id()),
                                 qel::dfs::InodeId(m.parent_inode_id()),
                                 bytes_of(m.name()),
                                 caller_of(m.caller())};
}

}  // namespace

// Removes a name and returns the inode the service reports for it. It differs from rmdir in the
// service method called, since both send the same UnlinkRequest.
asio::awaitable<Outcome<v1::DfsUnlinkReply>> DfsMetaRpc::run_unlink(
    Request<v1::DfsUnlinkRequest> request) {
  return serve<v1::DfsUnlinkReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::DfsUnlinkRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        if (!m.has_caller()) return std::unexpected(missing("DFS unlink requires caller context"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsUnlinkRequest& m,
         std::monostate) -> dfs::Task<v1::DfsUnlinkReply> {
        // The request is built as a temporary inside the awaited expression, which lives until the
        // await has finished.
        QEL_CO_TRY(auto inode, co_await s.unlink(unlink_of(m)));
        v1::DfsUnlinkReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// The directory counterpart of unlink. Its checks match those of unlink except for the message
// text, and a rule added to one usually belongs in the other.
asio::awaitable<Outcome<v1::DfsRmdirReply>> DfsMetaRpc::run_rmdir(
    Request<v1::DfsRmdirRequest> request) {
  return serve<v1::DfsRmdirReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::DfsRmdirRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        if (!m.has_caller()) return std::unexpected(missing("DFS rmdir requires caller context"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsRmdirRequest& m,
         std::monostate) -> dfs::Task<v1::DfsRmdirReply> {
        // The domain request does not say that a directory is meant. That information is carried
        // by the choice of `rmdir` over `unlink`.
        QEL_CO_TRY(auto inode, co_await s.rmdir(unlink_of(m)));
        v1::DfsRmdirReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Moves a name from one parent to another, both in the single namespace the request names. The
// check stage hands the decoded mode to the call.
asio::awaitable<Outcome<v1::DfsRenameReply>> DfsMetaRpc::run_rename(
    Request<v1::DfsRenameRequest> request) {
  return serve<v1::DfsRenameReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::DfsRenameRequest& m) -> qel_error::Result<qel::dfs::RenameMode> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.old_parent_inode_id(), "old_parent_inode_id"));
        QEL_CHECK(require_text(m.new_parent_inode_id(), "new_parent_inode_id"));
        // Left uninitialised on purpose of control flow: both accepted branches assign it and the
        // third returns, so it is set by the time it is used.
        qel::dfs::RenameMode mode;
        if (m.mode() == v1::DFS_RENAME_MODE_NO_REPLACE) {
          mode = qel::dfs::RenameMode::NoReplace;
        } else if (m.mode() == v1::DFS_RENAME_MODE_REPLACE) {
          mode = qel::dfs::RenameMode::Replace;
        } else {
          // An unset or unknown mode is refused rather than given a default, so a client that
          // forgot the field cannot overwrite an existing target by accident. This comes before
          // the caller test, so a request lacking both hears about the mode.
          return std::unexpected(missing("DFS rename mode is required"));
        }
        if (!m.has_caller()) return std::unexpected(missing("DFS rename requires caller context"));
        return mode;
      },
      [](dfs::DfsService& s, const v1::DfsRenameRequest& m,
         qel::dfs::RenameMode mode) -> dfs::Task<v1::DfsRenameReply> {
        // Old parent and old name come before new parent and new name. The two pairs have the same
        // types, so reversing them would compile and rename in the wrong direction.
        qel::dfs::RenameRequest r{m.caller_id(),
                                  qel::dfs::OperationId(m.operation_id()),
                                  qel::dfs::NamespaceId(m.namespace_id()),
                                  qel::dfs::InodeId(m.old_parent_inode_id()),
                                  bytes_of(m.old_name()),
                                  qel::dfs::InodeId(m.new_parent_inode_id()),
                                  bytes_of(m.new_name()),
                                  mode,
                                  caller_of(m.caller())};
        QEL_CO_TRY(auto outcome, co_await s.rename(std::move(r)));
        v1::DfsRenameReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(outcome.inode));
        // The replaced inode and the flag are set together, so replaced true comes with an inode
        // in the reply. When nothing was replaced both stay unset and the flag reads as false.
        if (outcome.replaced_inode) {
          *reply.mutable_replaced_inode() =
              dfs_wire::wire_dfs_inode(std::move(*outcome.replaced_inode));
          reply.set_replaced(true);
        }
        co_return reply;
      });
}

// Adds another name for an existing inode. Two inode ids are involved, the linked one and the
// directory that receives the name, and each is checked under its own field name.
asio::awaitable<Outcome<v1::DfsLinkReply>> DfsMetaRpc::run_link(
    Request<v1::DfsLinkRequest> request) {
  return serve<v1::DfsLinkReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::DfsLinkRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.existing_inode_id(), "existing_inode_id"));
        QEL_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
        if (!m.has_caller()) return std::unexpected(missing("DFS link requires caller context"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsLinkRequest& m,
         std::monostate) -> dfs::Task<v1::DfsLinkReply> {
        // The expected revision belongs to the existing inode and follows it directly, ahead of
        // the parent. It is passed on as sent, so an unset field reaches the service as 0.
        qel::dfs::LinkRequest r{m.caller_id(),
                                qel::dfs::OperationId(m.operation_id()),
                                qel::dfs::NamespaceId(m.namespace_id()),
                                qel::dfs::InodeId(m.existing_inode_id()),
                                m.expected_inode_revision(),
                                qel::dfs::InodeId(m.parent_inode_id()),
                                bytes_of(m.name()),
                                caller_of(m.caller())};
        QEL_CO_TRY(auto inode, co_await s.link(std::move(r)));
        v1::DfsLinkReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Reads a symbolic link's target, returned as raw bytes without interpretation. A read, so the
// request carries no operation id to check.
asio::awaitable<Outcome<v1::DfsReadLinkReply>> DfsMetaRpc::run_read_link(
    Request<v1::DfsReadLinkRequest> request) {
  return serve<v1::DfsReadLinkReply>(
      identity_, service_, std::move(request),
      [](const Node&, const v1::DfsReadLinkRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsReadLinkRequest& m,
         std::monostate) -> dfs::Task<v1::DfsReadLinkReply> {
        QEL_CO_TRY(auto target, co_await s.read_link(m.namespace_id(), m.inode_id()));
        v1::DfsReadLinkReply reply;
        reply.set_target(text_of(target));
        co_return reply;
      });
}

// Changes selected attributes of an inode. The ids are tested in the check stage, while caller
// context and update are tested in the call stage, after the service has been found.
asio::awaitable<Outcome<v1::DfsSetInodeAttributesReply>> DfsMetaRpc::run_set_inode_attributes(
    Request<v1::DfsSetInodeAttributesRequest> request) {
  return serve<v1::DfsSetInodeAttributesReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::DfsSetInodeAttributesRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsSetInodeAttributesRequest& m,
         std::monostate) -> dfs::Task<v1::DfsSetInodeAttributesReply> {
        // `co_return` is needed here because this lambda is a coroutine; the check lambdas use a
        // plain `return` for the same kind of error.
        if (!m.has_caller())
          co_return std::unexpected(missing("DFS setattr requires caller context"));
        // An absent update would otherwise convert to one that changes nothing, and the request
        // would still reach the service.
        if (!m.has_update()) co_return std::unexpected(missing("DFS setattr requires update"));
        // Caller id and operation id come first, then the user context, inode, expected revision
        // and changes. Only the fields the client sent are set in the update that `update_of`
        // builds.
        QEL_CO_TRY(auto inode, co_await s.set_inode_attributes(m.caller_id(), m.operation_id(),
                                                               caller_of(m.caller()), m.inode_id(),
                                                               m.expected_inode_revision(),
                                                               update_of(m.update())));
        v1::DfsSetInodeAttributesReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

asio::awaitable<Outcome<v1::DfsGetXattrReply>> DfsMetaRpc::run_get_xattr(
    Request<v1::DfsGetXattrRequest> request) {
  // Counted once the service operation ran, by whether it gave a value.
  // The lambdas are named locals: GCC 12 destroys a capturing temporary
  // inside a co_await twice.
  bool ran = false;
  auto check = [](const Node&,
                  const v1::DfsGetXattrRequest& m) -> qel_error::Result<std::monostate> {
    QEL_CHECK(require_text(m.inode_id(), "inode_id"));
    return std::monostate{};
  };
  // `ran` is captured by reference and lives in the outer coroutine's frame. That frame awaits the
  // served operation before it ends, so the reference stays valid while this lambda runs.
  auto call = [&ran](dfs::DfsService& s, const v1::DfsGetXattrRequest& m,
                     std::monostate) -> dfs::Task<v1::DfsGetXattrReply> {
    if (!m.has_caller()) co_return std::unexpected(missing("DFS getxattr requires caller context"));
    // Set before the await, so a service call that fails still counts as having run. A refusal for
    // identity, inode id, missing service or missing caller context leaves it false.
    ran = true;
    QEL_CO_TRY(auto value,
               co_await s.get_xattr(caller_of(m.caller()), m.inode_id(), bytes_of(m.name())));
    v1::DfsGetXattrReply reply;
    reply.set_value(text_of(value));
    co_return reply;
  };
  // Creates the awaitable without starting it. The lambdas are copied into the `serve` frame, but
  // the copy of `call` still refers to the same `ran` here.
  auto served = serve<v1::DfsGetXattrReply>(identity_, service_, std::move(request), check, call);
  auto out = co_await std::move(served);
  // Three outcomes follow from this test: a value reports true, a failed service call reports
  // false, and a request stopped earlier reports nothing. It reads a member after the await, so
  // this object must outlive the whole operation and not just its start.
  if (ran && request_observer_) request_observer_("dfs_get_xattr", out.has_value());
  co_return out;
}

// Lists the attribute names of an inode. Unlike get_xattr it reports to no observer, so it can
// pass its lambdas to `serve` directly.
asio::awaitable<Outcome<v1::DfsListXattrReply>> DfsMetaRpc::run_list_xattr(
    Request<v1::DfsListXattrRequest> request) {
  return serve<v1::DfsListXattrReply>(
      identity_, service_, std::move(request),
      [](const Node&, const v1::DfsListXattrRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsListXattrRequest& m,
         std::monostate) -> dfs::Task<v1::DfsListXattrReply> {
        if (!m.has_caller())
          co_return std::unexpected(missing("DFS listxattr requires caller context"));
        QEL_CO_TRY(auto names, co_await s.list_xattr(caller_of(m.caller()), m.inode_id()));
        v1::DfsListXattrReply reply;
        // Names are added in the order the service gave them. An inode without attributes yields a
        // successful reply with an empty list.
        for (const auto& n : names) reply.add_names(text_of(n));
        co_return reply;
      });
}

// Writes one extended attribute and returns the resulting inode. The mode is settled in the check
// stage, so a bad one is refused before the service is looked for, while the caller context is
// tested afterwards.
asio::awaitable<Outcome<v1::DfsSetXattrReply>> DfsMetaRpc::run_set_xattr(
    Request<v1::DfsSetXattrRequest> request) {
  return serve<v1::DfsSetXattrReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::DfsSetXattrRequest& m) -> qel_error::Result<dfs::SetXattrMode> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        dfs::SetXattrMode mode;
        // Maps by name and not by number, so the two enums may be numbered differently.
        switch (m.mode()) {
          case v1::DFS_SET_XATTR_MODE_SET:
            mode = dfs::SetXattrMode::Set;
            break;
          case v1::DFS_SET_XATTR_MODE_CREATE_ONLY:
            mode = dfs::SetXattrMode::CreateOnly;
            break;
          case v1::DFS_SET_XATTR_MODE_REPLACE_ONLY:
            mode = dfs::SetXattrMode::ReplaceOnly;
            break;
          // Catches the unset value and numbers from a newer client, since a proto3 enum field can
          // hold values this build does not name.
          default:
            return std::unexpected(missing("DFS setxattr mode is required"));
        }
        return mode;
      },
      [](dfs::DfsService& s, const v1::DfsSetXattrRequest& m,
         dfs::SetXattrMode mode) -> dfs::Task<v1::DfsSetXattrReply> {
        if (!m.has_caller())
          co_return std::unexpected(missing("DFS setxattr requires caller context"));
        // Name and value are both byte strings and adjacent, name first. An empty value is passed
        // on as empty, not treated as a removal, which has its own method.
        QEL_CO_TRY(auto inode,
                   co_await s.set_xattr(m.caller_id(), m.operation_id(), caller_of(m.caller()),
                                        m.inode_id(), m.expected_inode_revision(),
                                        bytes_of(m.name()), bytes_of(m.value()), mode));
        v1::DfsSetXattrReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Removes one extended attribute. It follows set_xattr without a mode or a value, and it too
// returns the inode as the service left it.
asio::awaitable<Outcome<v1::DfsRemoveXattrReply>> DfsMetaRpc::run_remove_xattr(
    Request<v1::DfsRemoveXattrRequest> request) {
  return serve<v1::DfsRemoveXattrReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::DfsRemoveXattrRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsRemoveXattrRequest& m,
         std::monostate) -> dfs::Task<v1::DfsRemoveXattrReply> {
        if (!m.has_caller())
          co_return std::unexpected(missing("DFS removexattr requires caller context"));
        QEL_CO_TRY(auto inode, co_await s.remove_xattr(
                                   m.caller_id(), m.operation_id(), caller_of(m.caller()),
                                   m.inode_id(), m.expected_inode_revision(), bytes_of(m.name())));
        v1::DfsRemoveXattrReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Attaches a lazy source to an inode. It has no reply type of its own: it answers with
// DfsSetXattrReply, so the entry in the method list must name that type as well.
asio::awaitable<Outcome<v1::DfsSetXattrReply>> DfsMetaRpc::run_bind_lazy_source(
    Request<v1::DfsBindLazySourceRequest> request) {
  return serve<v1::DfsSetXattrReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::DfsBindLazySourceRequest& m) -> qel_error::Result<std::monostate> {
        // Just the caller is checked at this layer. The ids, session, length and binding go to the
        // service as sent, so an invalid one is reported by the service and not by `require_text`.
        QEL_CHECK(validate_caller(node, m.caller_id()));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::DfsBindLazySourceRequest& m,
         std::monostate) -> dfs::Task<v1::DfsSetXattrReply> {
        qel::dfs::lazy_source::BindLazySourceRequest r;
        r.caller_id = m.caller_id();
        r.caller_session_id = m.caller_session_id();
        r.operation_id = qel::dfs::OperationId(m.operation_id());
        r.inode_id = qel::dfs::InodeId(m.inode_id());
        r.expected_inode_revision = m.expected_inode_revision();
        // The length belongs to the source itself, while kind and payload belong to the binding
        // nested in it. The payload is opaque bytes here.
        r.source.length = m.length();
        r.source.binding.kind = m.kind();
        r.source.binding.payload = bytes_of(m.binding());
        QEL_CO_TRY(auto inode, co_await s.bind_lazy_source(std::move(r)));
        v1::DfsSetXattrReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Fetches one inode by id. Neither namespace nor caller context is part of the call, so the
// service decides from the id alone.
asio::awaitable<Outcome<v1::GetDfsInodeReply>> DfsMetaRpc::run_get_inode(
    Request<v1::GetDfsInodeRequest> request) {
  return serve<v1::GetDfsInodeReply>(
      identity_, service_, std::move(request),
      [](const Node&, const v1::GetDfsInodeRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::GetDfsInodeRequest& m,
         std::monostate) -> dfs::Task<v1::GetDfsInodeReply> {
        QEL_CO_TRY(auto inode, co_await s.get_inode(m.inode_id()));
        v1::GetDfsInodeReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Returns a file version along with its layout, both written out field by field here. A field
// added to either domain type does not reach clients until it is set below.
asio::awaitable<Outcome<v1::GetFileVersionReply>> DfsMetaRpc::run_get_file_version(
    Request<v1::GetFileVersionRequest> request) {
  return serve<v1::GetFileVersionReply>(
      identity_, service_, std::move(request),
      [](const Node&, const v1::GetFileVersionRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(require_text(m.version_id(), "version_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::GetFileVersionRequest& m,
         std::monostate) -> dfs::Task<v1::GetFileVersionReply> {
        QEL_CO_TRY(auto found, co_await s.get_shared_file_version(m.version_id()));
        v1::GetFileVersionReply reply;
        auto* v = reply.mutable_version();
        v->set_version_id(found.version.id.str());
        v->set_inode_id(found.version.inode_id.str());
        // The parent is optional. Without one the field stays unset, which a client reads as an
        // empty string; the commit method reads an empty parent id the same way on input.
        if (found.version.parent_version)
          v->set_parent_version_id(found.version.parent_version->str());
        v->set_length(found.version.length);
        v->set_layout_root_id(found.version.layout_root.str());
        v->set_created_at_unix_ms(found.version.created_at_unix_ms);
        auto* l = reply.mutable_layout();
        // The layout root id and file length appear in both parts of the reply. Each is taken from
        // its own record, so the two are not forced to agree here.
        l->set_layout_root_id(found.layout->id.str());
        l->set_file_length(found.layout->file_length);
        // Extents keep the stored order. Each one maps a file range to a place inside a chunk:
        // file_offset 4096, length 512, chunk_offset 0 says that file bytes 4096 to 4607 are the
        // chunk's bytes 0 to 511.
        for (const auto& e : found.layout->inline_extents) {
          auto* x = l->add_inline_extents();
          x->set_file_offset(e.file_offset);
          x->set_length(e.length);
          x->set_chunk_id(e.chunk_id.str());
          x->set_chunk_offset(e.chunk_offset);
        }
        // Gives up this call's hold on the layout as soon as it has been copied. It must stay
        // after the loop, which reads through the same pointer.
        found.layout.reset();
        co_return reply;
      });
}

// ---- write and read authority ----

namespace {

// Rebuilds a lease from what the client sent back. These are the client's claims, and nothing is
// compared here with the lease as granted. An unset message converts to empty ids and epoch 0, so
// callers test has_write_lease() or has_current_lease() first.
qel::dfs::WriteLease lease_of(const v1::DfsWriteLease& l) {
  qel::dfs::WriteLease out;
  out.inode_id = qel::dfs::InodeId(l.inode_id());
  out.owner_node_id = l.owner_node_id();
  out.owner_session_id = l.owner_session_id();
  out.lease_epoch = l.lease_epoch();
  out.expires_at_unix_ms = l.expires_at_unix_ms();
  return out;
}

// The reverse of `lease_of`. The two must cover the same fields, since a client returns the lease
// it was given when it renews, commits or syncs.
void wire_lease(const qel::dfs::WriteLease& l, v1::DfsWriteLease* out) {
  out->set_inode_id(l.inode_id.str());
  out->set_owner_node_id(l.owner_node_id);
  out->set_owner_session_id(l.owner_session_id);
  out->set_lease_epoch(l.lease_epoch);
  out->set_expires_at_unix_ms(l.expires_at_unix_ms);
}

// Turns protobuf's empty string into a real absence: "" becomes nullopt and "v7" stays "v7".
// Without it an omitted expected head would become a demand for a head whose id is empty.
std::optional<std::string> optional_text(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Appends to `out` without clearing it, so the target is expected to be a fresh reply field.
// Ranges are offset and length, not start and end: 100 with length 50 covers bytes 100 to 149.
void wire_ranges(const std::vector<dfs::ReadInterval>& in,
                 google::protobuf::RepeatedPtrField<v1::DfsAuthorizedRead::Range>* out) {
  for (const auto& i : in) {
    auto* r = out->Add();
    r->set_offset(i.offset);
    r->set_length(i.length);
  }
}

// A copy lives either on a node's device or in an external store, and the branch taken tells the
// client which. If neither accessor gives a value, the output message is left without a location.
void wire_location(const qel::dfs::CopyLocation& l, v1::DfsCopyLocation* out) {
  if (const auto* n = l.node()) {
    auto* w = out->mutable_node();
    w->set_node_id(n->node_id);
    w->set_node_epoch(n->node_epoch);
    w->set_device_id(n->device_id);
    w->set_device_epoch(n->device_epoch);
    w->set_catalog_revision(n->catalog_revision);
  } else if (const auto* e = l.external()) {
    auto* w = out->mutable_external();
    w->set_store_id(e->store_id);
    w->set_object_key(e->object_key);
    w->set_object_revision(e->object_revision);
  }
}

// Copies a read grant in full, fence and token included, because the client presents the same
// grant again when a read is validated. A field dropped here would be lost on that round trip.
void wire_grant(const qel::dfs::DfsReadGrant& g, v1::DfsReadGrant* out) {
  out->set_namespace_id(g.namespace_id.str());
  out->set_file_version_id(g.file_version_id.str());
  out->set_layout_root_id(g.layout_root_id.str());
  out->set_caller_node_id(g.caller_node_id);
  out->set_caller_node_epoch(g.caller_node_epoch);
  out->set_expires_at_unix_ms(g.expires_at_unix_ms);
  out->set_fence(g.fence);
  out->set_token(g.token);
}

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when a state is added. Until it is given a case, such a state falls through to UNSPECIFIED.
v1::DfsCopyState wire_copy_state(qel::dfs::CopyState s) {
  switch (s) {
    case qel::dfs::CopyState::Staging:
      return v1::DFS_COPY_STATE_STAGING;
    case qel::dfs::CopyState::Ready:
      return v1::DFS_COPY_STATE_READY;
    case qel::dfs::CopyState::Corrupt:
      return v1::DFS_COPY_STATE_CORRUPT;
    // A copy being deleted has no wire state in this mapping and is reported as UNSPECIFIED, so
    // clients should not take that value as usable.
    case qel::dfs::CopyState::Deleting:
      break;
  }
  return v1::DFS_COPY_STATE_UNSPECIFIED;
}

}  // namespace

// Accepts one form of fence. The field must be selected and also true: a write_generation sent as
// false is refused, as is a fence with no kind. The error code is CLIENT_ARGUMENT_INVALID, unlike
// the code `missing` uses.
qel_error::Result<qel::dfs::gc::GcFence> gc_fence_from_wire(const v1::DfsGcFence& fence) {
  if (fence.kind_case() == v1::DfsGcFence::kWriteGeneration && fence.write_generation()) {
    return qel::dfs::gc::GcFence::WriteGeneration;
  }
  return qel_error::fail(code::CLIENT_ARGUMENT_INVALID, "invalid GC fence");
}

// Opens an existing inode for writing and returns the inode with the lease the writer now holds.
// The lease is needed later to renew, sync metadata or commit.
asio::awaitable<Outcome<v1::OpenDfsWriteReply>> DfsMetaRpc::run_open_write(
    Request<v1::OpenDfsWriteRequest> request) {
  return serve<v1::OpenDfsWriteReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::OpenDfsWriteRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.owner_session_id(), "owner_session_id"));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::OpenDfsWriteRequest& m,
         std::monostate) -> dfs::Task<v1::OpenDfsWriteReply> {
        // The session is passed ahead of the operation and both are strings, so their order must
        // be kept. An unset lease_seconds goes on as 0.
        QEL_CO_TRY(auto held,
                   co_await s.open_write(m.caller_id(), m.owner_session_id(), m.operation_id(),
                                         m.inode_id(), m.lease_seconds()));
        v1::OpenDfsWriteReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(held.inode));
        wire_lease(held.lease, reply.mutable_write_lease());
        co_return reply;
      });
}

// Extends a lease the client already holds. Its inode is not a separate field: it is the one
// inside current_lease.
asio::awaitable<Outcome<v1::DfsWriteLeaseReply>> DfsMetaRpc::run_renew_write_lease(
    Request<v1::RenewDfsWriteLeaseRequest> request) {
  return serve<v1::DfsWriteLeaseReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::RenewDfsWriteLeaseRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.owner_session_id(), "owner_session_id"));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        // Without the lease there would be no inode or epoch to identify what is being renewed,
        // and `lease_of` would give empty ids and epoch 0.
        if (!m.has_current_lease())
          return std::unexpected(missing("DFS renew requires current lease"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::RenewDfsWriteLeaseRequest& m,
         std::monostate) -> dfs::Task<v1::DfsWriteLeaseReply> {
        QEL_CO_TRY(auto lease, co_await s.renew_write_lease(
                                   m.caller_id(), m.owner_session_id(), m.operation_id(),
                                   lease_of(m.current_lease()), m.lease_seconds()));
        v1::DfsWriteLeaseReply reply;
        // The client should replace its stored lease with this one, since later calls send the
        // lease back in full.
        wire_lease(lease, reply.mutable_write_lease());
        co_return reply;
      });
}

// Has the request fields, checks and reply shape of open_write, and differs in the service method
// behind it.
asio::awaitable<Outcome<v1::ResolveDfsLockAuthorityReply>> DfsMetaRpc::run_resolve_lock_authority(
    Request<v1::ResolveDfsLockAuthorityRequest> request) {
  return serve<v1::ResolveDfsLockAuthorityReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::ResolveDfsLockAuthorityRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.owner_session_id(), "owner_session_id"));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::ResolveDfsLockAuthorityRequest& m,
         std::monostate) -> dfs::Task<v1::ResolveDfsLockAuthorityReply> {
        QEL_CO_TRY(auto held, co_await s.resolve_lock_authority(m.caller_id(), m.owner_session_id(),
                                                                m.operation_id(), m.inode_id(),
                                                                m.lease_seconds()));
        v1::ResolveDfsLockAuthorityReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(held.inode));
        wire_lease(held.lease, reply.mutable_write_lease());
        co_return reply;
      });
}

// Obtains write authority for an inode already known to the client. Like the lock variant it
// answers with both inode and lease, so the client can refresh the two together.
asio::awaitable<Outcome<v1::ResolveDfsWriteAuthorityReply>> DfsMetaRpc::run_resolve_write_authority(
    Request<v1::ResolveDfsWriteAuthorityRequest> request) {
  return serve<v1::ResolveDfsWriteAuthorityReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::ResolveDfsWriteAuthorityRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.owner_session_id(), "owner_session_id"));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::ResolveDfsWriteAuthorityRequest& m,
         std::monostate) -> dfs::Task<v1::ResolveDfsWriteAuthorityReply> {
        // The "write" text is fixed by this method and does not come from the request, so a client
        // cannot choose it.
        QEL_CO_TRY(auto held, co_await s.resolve_fresh_write_authority(
                                  m.caller_id(), m.owner_session_id(), m.operation_id(),
                                  m.inode_id(), "write", m.lease_seconds()));
        v1::ResolveDfsWriteAuthorityReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(held.inode));
        wire_lease(held.lease, reply.mutable_write_lease());
        co_return reply;
      });
}

// Returns the placement settings: replication, replica groups and the failure policy, under a
// single revision.
asio::awaitable<Outcome<v1::GetDfsPlacementSnapshotReply>> DfsMetaRpc::run_get_placement_snapshot(
    Request<v1::GetDfsPlacementSnapshotRequest> request) {
  return serve<v1::GetDfsPlacementSnapshotReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::GetDfsPlacementSnapshotRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::GetDfsPlacementSnapshotRequest& m,
         std::monostate) -> dfs::Task<v1::GetDfsPlacementSnapshotReply> {
        QEL_CO_TRY(auto snapshot, co_await s.placement_snapshot(m.caller_id()));
        // Lets a client that already knows of a newer revision refuse an older answer. With
        // minimum_revision 7, a snapshot at 6 is refused and one at 7 is returned. An unset
        // minimum is 0.
        if (snapshot.revision < m.minimum_revision()) {
          co_return std::unexpected(missing("placement snapshot is older than minimum_revision"));
        }
        v1::GetDfsPlacementSnapshotReply reply;
        auto* out = reply.mutable_snapshot();
        out->set_revision(snapshot.revision);
        *out->mutable_replication() = dfs_wire::wire_replication_config(snapshot.replication);
        for (const auto& g : snapshot.replica_groups) {
          *out->add_replica_groups() = dfs_wire::wire_replica_group(g);
        }
        // The wire enum is the domain enum shifted up by one, so domain value 0 is sent as 1 and
        // wire value 0 is never produced from a valid policy. Both enums must keep the same order,
        // since the cast does not check it.
        out->mutable_failure()->set_policy(static_cast<v1::DfsReplicaFailurePolicy>(
            static_cast<int>(snapshot.failure.policy) + 1));
        out->mutable_failure()->set_min_degraded_copies(snapshot.failure.min_degraded_copies);
        co_return reply;
      });
}

// Asks the service to approve a replica write and returns the grant. The identity check uses
// requester_node_id, which plays the part caller_id has elsewhere.
asio::awaitable<Outcome<v1::ValidateDfsReplicaWriteReply>> DfsMetaRpc::run_validate_replica_write(
    Request<v1::ValidateDfsReplicaWriteRequest> request) {
  return serve<v1::ValidateDfsReplicaWriteReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::ValidateDfsReplicaWriteRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.requester_node_id()));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::ValidateDfsReplicaWriteRequest& m,
         std::monostate) -> dfs::Task<v1::ValidateDfsReplicaWriteReply> {
        // Decoding happens in the call stage, so a malformed body is reported after the service
        // was found. A failure ends the method here and the service is not called.
        QEL_CO_TRY(auto domain, dfs_wire::domain_validate_replica_write(m));
        QEL_CO_TRY(auto grant, co_await s.validate_replica_write(std::move(domain)));
        v1::ValidateDfsReplicaWriteReply reply;
        *reply.mutable_grant() = dfs_wire::wire_replica_write_grant(grant);
        co_return reply;
      });
}

// Publishes a new file version. Most of the request is decoded in the check stage into a
// CommitFileVersion, which the call stage completes with the ids, expectations and optional parts.
// It awaits `serve` rather than returning its awaitable so that the observer can run on the
// result.
asio::awaitable<Outcome<v1::CommitFileVersionReply>> DfsMetaRpc::run_commit_file_version(
    Request<v1::CommitFileVersionRequest> request) {
  auto out = co_await serve<v1::CommitFileVersionReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::CommitFileVersionRequest& m) -> qel_error::Result<qel::dfs::CommitFileVersion> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        if (!m.has_version()) return std::unexpected(missing("DFS commit requires FileVersion"));
        qel::dfs::CommitFileVersion r;
        const auto& v = m.version();
        r.file_version.id = qel::dfs::FileVersionId(v.version_id());
        r.file_version.inode_id = qel::dfs::InodeId(v.inode_id());
        // An empty parent id means the version has no parent. Wrapping it regardless would record
        // a parent whose id is the empty string.
        if (!v.parent_version_id().empty()) {
          r.file_version.parent_version = qel::dfs::FileVersionId(v.parent_version_id());
        }
        r.file_version.length = v.length();
        r.file_version.layout_root = qel::dfs::LayoutRootId(v.layout_root_id());
        r.file_version.created_at_unix_ms = v.created_at_unix_ms();
        if (!m.has_layout()) return std::unexpected(missing("DFS commit requires LayoutRoot"));
        r.layout_root = dfs_wire::domain_dfs_layout(m.layout());
        // One receipt that fails to decode fails the whole commit, so the service does not see a
        // partial list.
        r.chunk_receipts = QEL_TRY(dfs_wire::domain_list<qel::dfs::ChunkReceipt>(
            m.chunk_receipts(), dfs_wire::domain_chunk_receipt));
        // Tested before `lease_of`, which cannot tell an absent lease from an empty one.
        if (!m.has_write_lease())
          return std::unexpected(missing("DFS commit requires write lease"));
        r.write_lease = lease_of(m.write_lease());
        if (!m.has_metadata_delta())
          return std::unexpected(missing("DFS commit requires metadata delta"));
        r.metadata_delta = QEL_TRY(dfs_wire::domain_dfs_metadata_delta(m.metadata_delta()));
        // The result is incomplete at this point: operation id, inode id and expected revision are
        // set in the call stage. Code added here must not rely on them.
        return r;
      },
      [](dfs::DfsService& s, const v1::CommitFileVersionRequest& m,
         qel::dfs::CommitFileVersion r) -> dfs::Task<v1::CommitFileVersionReply> {
        // A fence that is present but not acceptable ends the commit, while a request without one
        // goes on with `gc_fence` untouched.
        if (m.has_gc_fence()) {
          QEL_CO_TRY(r.gc_fence, gc_fence_from_wire(m.gc_fence()));
        }
        r.operation_id = qel::dfs::OperationId(m.operation_id());
        // The inode named by the request itself. The version carries its own inode_id, set in the
        // check stage, and both go to the service.
        r.inode_id = qel::dfs::InodeId(m.inode_id());
        r.expected_inode_revision = m.expected_inode_revision();
        // An empty id leaves the expectation unset, which differs from expecting some particular
        // head. The revision above has no such form and is passed on even when it is 0.
        if (!m.expected_head_version_id().empty()) {
          r.expected_head_version = qel::dfs::FileVersionId(m.expected_head_version_id());
        }
        if (m.has_clone_source()) {
          const auto& c = m.clone_source();
          // Positional: source version, source offset, destination offset, length. With 4096, 0
          // and 8192, bytes 4096 to 12287 of the source correspond to bytes 0 to 8191 of the
          // destination. Exchanging the offsets would still compile.
          r.clone_source = qel::dfs::CloneSource{c.version_id(), c.source_offset(),
                                                 c.destination_offset(), c.length()};
        }
        QEL_CO_TRY(auto inode, co_await s.commit_file_version(m.caller_id(), std::move(r)));
        v1::CommitFileVersionReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
  // Runs only for a commit that succeeded, and before the reply is handed back, so a slow observer
  // delays the client. It reads a member after the await, so this object must live until the
  // commit has finished.
  if (out && commit_observer_) commit_observer_();
  co_return out;
}

// Updates an inode's metadata under a write lease without publishing a new version. Lease and
// delta are tested in the call stage, so a missing service is reported ahead of either.
asio::awaitable<Outcome<v1::SyncDfsInodeMetadataReply>> DfsMetaRpc::run_sync_inode_metadata(
    Request<v1::SyncDfsInodeMetadataRequest> request) {
  return serve<v1::SyncDfsInodeMetadataReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::SyncDfsInodeMetadataRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.operation_id(), "operation_id"));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::SyncDfsInodeMetadataRequest& m,
         std::monostate) -> dfs::Task<v1::SyncDfsInodeMetadataReply> {
        if (!m.has_write_lease())
          co_return std::unexpected(missing("DFS metadata sync requires write lease"));
        if (!m.has_metadata_delta()) {
          co_return std::unexpected(missing("DFS metadata sync requires metadata delta"));
        }
        dfs::SyncInodeMetadata r;
        // Decoded before the rest is filled in, so a bad delta ends the method before the service
        // is called.
        QEL_CO_TRY(r.metadata_delta, dfs_wire::domain_dfs_metadata_delta(m.metadata_delta()));
        r.caller_id = m.caller_id();
        r.operation_id = m.operation_id();
        r.inode_id = m.inode_id();
        r.expected_inode_revision = m.expected_inode_revision();
        // Keeps "no expected head" separate from an empty id, as the commit method does with its
        // own test.
        r.expected_head_version_id = optional_text(m.expected_head_version_id());
        r.write_lease = lease_of(m.write_lease());
        QEL_CO_TRY(auto inode, co_await s.sync_inode_metadata(std::move(r)));
        v1::SyncDfsInodeMetadataReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
        co_return reply;
      });
}

// Tells a client where the chunks of a file version can be read. Each chunk comes with the ranges
// that may be read, and each of its sources with its own read grant.
asio::awaitable<Outcome<v1::GetDfsChunkSourcesReply>> DfsMetaRpc::run_get_chunk_sources(
    Request<v1::GetDfsChunkSourcesRequest> request) {
  return serve<v1::GetDfsChunkSourcesReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::GetDfsChunkSourcesRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.file_version_id(), "file_version_id"));
        QEL_CHECK(require_text(m.layout_root_id(), "layout_root_id"));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::GetDfsChunkSourcesRequest& m,
         std::monostate) -> dfs::Task<v1::GetDfsChunkSourcesReply> {
        dfs::ChunkSourcesRequest r;
        r.caller_id = m.caller_id();
        r.namespace_id = m.namespace_id();
        r.file_version_id = m.file_version_id();
        r.layout_root_id = m.layout_root_id();
        // Ids are passed on in request order, with repeats kept and no check here. An empty list
        // is possible and is left to the service.
        for (const auto& id : m.chunk_ids()) r.chunk_ids.emplace_back(id);
        QEL_CO_TRY(auto sources, co_await s.chunk_sources(std::move(r)));
        v1::GetDfsChunkSourcesReply reply;
        reply.set_revision(sources.revision);
        for (const auto& c : sources.chunks) {
          auto* w = reply.add_chunks();
          w->set_chunk_id(c.chunk_id.str());
          *w->mutable_chunk() = dfs_wire::wire_chunk_object(c.chunk);
          // The ranges are attached to the chunk and not to a source, so they hold for whichever
          // source the client picks.
          wire_ranges(c.allowed_ranges, w->mutable_allowed_ranges());
          // The loop variable `s` hides the service parameter of the same name, so the service
          // cannot be called by that name inside this loop.
          for (const auto& s : c.sources) {
            auto* ws = w->add_sources();
            ws->set_copy_id(s.copy_id.str());
            ws->set_chunk_id(s.chunk_id.str());
            // Shifted by one like the failure policy above: domain role 0 is sent as 1. The domain
            // and wire roles must stay in the same order.
            ws->set_role(static_cast<v1::DfsSourceRole>(static_cast<int>(s.role) + 1));
            ws->set_state(wire_copy_state(s.state));
            wire_location(s.location, ws->mutable_location());
            // Left unset when the source has no endpoint, so a client can tell that from an
            // address.
            if (s.data_endpoint) ws->set_data_endpoint(*s.data_endpoint);
            ws->set_load_hint(s.load_hint);
            wire_grant(s.read_grant, ws->mutable_read_grant());
          }
        }
        co_return reply;
      });
}

// Lets a node that serves data check the grants a reader presented. The identity check is made
// against receiver_node_id, because the receiver of the read is the one calling.
asio::awaitable<Outcome<v1::ValidateDfsReadGrantsReply>> DfsMetaRpc::run_validate_read_grants(
    Request<v1::ValidateDfsReadGrantsRequest> request) {
  return serve<v1::ValidateDfsReadGrantsReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::ValidateDfsReadGrantsRequest& m)
          -> qel_error::Result<std::vector<qel::dfs::DfsReadValidation>> {
        QEL_CHECK(validate_caller(node, m.receiver_node_id()));
        // The list is decoded whole before the service is looked for, and a single entry that
        // fails to decode refuses the request.
        auto validations = QEL_TRY(dfs_wire::domain_list<qel::dfs::DfsReadValidation>(
            m.validations(), dfs_wire::domain_read_validation));
        return validations;
      },
      [](dfs::DfsService& s, const v1::ValidateDfsReadGrantsRequest& m,
         std::vector<qel::dfs::DfsReadValidation> validations)
          -> dfs::Task<v1::ValidateDfsReadGrantsReply> {
        // Receiver id and receiver epoch go together and the peer id follows them. The validations
        // are moved, so they must not be read after this call.
        QEL_CO_TRY(auto authorized,
                   co_await s.validate_read_grants(m.receiver_node_id(), m.receiver_node_epoch(),
                                                   m.peer_node_id(), std::move(validations)));
        v1::ValidateDfsReadGrantsReply reply;
        for (const auto& a : authorized) {
          // Each authorization repeats the validation it answers, so a client can match results by
          // content and need not rely on position. The allowed ranges and expiry are added next to
          // it.
          auto* w = reply.add_authorizations();
          auto* v = w->mutable_validation();
          wire_grant(a.validation.grant, v->mutable_grant());
          v->set_chunk_id(a.validation.chunk_id.str());
          v->set_copy_id(a.validation.copy_id.str());
          v->set_chunk_offset(a.validation.chunk_offset);
          v->set_length(a.validation.length);
          wire_ranges(a.allowed_ranges, w->mutable_allowed_ranges());
          w->set_expires_at_unix_ms(a.expires_at_unix_ms);
        }
        co_return reply;
      });
}

// Hands the service a new receipt for a chunk of an existing file version, under a write lease.
// Past the caller check, the remaining tests sit in the call stage.
asio::awaitable<Outcome<v1::RestoreDfsFileChunkReply>> DfsMetaRpc::run_restore_file_chunk(
    Request<v1::RestoreDfsFileChunkRequest> request) {
  return serve<v1::RestoreDfsFileChunkReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::RestoreDfsFileChunkRequest& m) -> qel_error::Result<std::monostate> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        return std::monostate{};
      },
      [](dfs::DfsService& s, const v1::RestoreDfsFileChunkRequest& m,
         std::monostate) -> dfs::Task<v1::RestoreDfsFileChunkReply> {
        // The lease is tested before the receipt, so a request that lacks both is told about the
        // lease.
        if (!m.has_write_lease())
          co_return std::unexpected(missing("restore requires write lease"));
        qel::dfs::RestoreFileChunk r;
        r.write_lease = lease_of(m.write_lease());
        if (!m.has_receipt()) co_return std::unexpected(missing("restore requires receipt"));
        QEL_CO_TRY(r.receipt, dfs_wire::domain_chunk_receipt(m.receipt()));
        r.caller_id = m.caller_id();
        r.operation_id = qel::dfs::OperationId(m.operation_id());
        r.file_version_id = qel::dfs::FileVersionId(m.file_version_id());
        r.layout_root_id = qel::dfs::LayoutRootId(m.layout_root_id());
        // The result is awaited for its error alone. The value is dropped because the reply
        // message has no fields to fill here.
        QEL_CO_TRY(auto done, co_await s.restore_file_chunk(std::move(r)));
        (void)done;
        co_return v1::RestoreDfsFileChunkReply{};
      });
}

// Registers a read cache copy described by a replica receipt. The receipt is decoded in the check
// stage and joined with the request's ids in the call stage.
asio::awaitable<Outcome<v1::PublishDfsReadCacheReply>> DfsMetaRpc::run_publish_read_cache(
    Request<v1::PublishDfsReadCacheRequest> request) {
  return serve<v1::PublishDfsReadCacheReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::PublishDfsReadCacheRequest& m) -> qel_error::Result<qel::dfs::ReplicaAck> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        if (!m.has_receipt()) return std::unexpected(missing("read cache receipt is required"));
        auto ack = QEL_TRY(dfs_wire::domain_replica_ack(m.receipt()));
        return ack;
      },
      [](dfs::DfsService& s, const v1::PublishDfsReadCacheRequest& m,
         qel::dfs::ReplicaAck ack) -> dfs::Task<v1::PublishDfsReadCacheReply> {
        // The session and node epoch are sent along with the caller id, but the check stage
        // compared the caller id alone. The other ids are forwarded unchecked.
        qel::dfs::PublishReadCache r;
        r.caller_id = m.caller_id();
        r.caller_session_id = m.caller_session_id();
        r.caller_node_epoch = m.caller_node_epoch();
        r.operation_id = qel::dfs::OperationId(m.operation_id());
        r.namespace_id = qel::dfs::NamespaceId(m.namespace_id());
        r.file_version_id = qel::dfs::FileVersionId(m.file_version_id());
        r.layout_root_id = qel::dfs::LayoutRootId(m.layout_root_id());
        r.receipt = std::move(ack);
        QEL_CO_TRY(auto copy, co_await s.publish_read_cache(std::move(r)));
        v1::PublishDfsReadCacheReply reply;
        // The client should keep this id: retiring the copy later requires sending it together
        // with the receipt.
        reply.set_copy_id(copy.id.str());
        co_return reply;
      });
}

// Withdraws a read cache copy. The client sends the receipt again, from which the copy record is
// rebuilt, so nothing has to be loaded to know which copy is meant.
asio::awaitable<Outcome<v1::RetireDfsReadCacheReply>> DfsMetaRpc::run_retire_read_cache(
    Request<v1::RetireDfsReadCacheRequest> request) {
  return serve<v1::RetireDfsReadCacheReply>(
      identity_, service_, std::move(request),
      [](const Node& node,
         const v1::RetireDfsReadCacheRequest& m) -> qel_error::Result<qel::dfs::CopyRecord> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        if (!m.has_receipt())
          return std::unexpected(missing("read cache retirement receipt is required"));
        auto ack = QEL_TRY(dfs_wire::domain_replica_ack(m.receipt()));
        // Derives the record from the receipt instead of taking it from the request, which is what
        // makes the id comparison below meaningful.
        auto copy = QEL_TRY(qel::dfs::read_cache_copy(ack));
        // The id derived from the receipt must equal the one the client names. If the receipt
        // gives copy "a" and the request says "b", it is refused here, before the service could
        // retire the wrong copy.
        if (copy.id.view() != m.copy_id()) {
          return std::unexpected(missing("read cache retirement identity differs"));
        }
        return copy;
      },
      [](dfs::DfsService& s, const v1::RetireDfsReadCacheRequest& m,
         qel::dfs::CopyRecord copy) -> dfs::Task<v1::RetireDfsReadCacheReply> {
        qel::dfs::RetireReadCache r{m.caller_id(), m.caller_session_id(), m.caller_node_epoch(),
                                    qel::dfs::OperationId(m.operation_id()), std::move(copy)};
        QEL_CO_TRY(auto done, co_await s.retire_read_cache(std::move(r)));
        (void)done;
        co_return v1::RetireDfsReadCacheReply{};
      });
}

namespace {

// Writes the same fields as the loop in run_validate_read_grants does inline. A new validation
// field has to be added in both places.
void wire_validation(const qel::dfs::DfsReadValidation& in, v1::DfsReadValidation* out) {
  wire_grant(in.grant, out->mutable_grant());
  out->set_chunk_id(in.chunk_id.str());
  out->set_copy_id(in.copy_id.str());
  out->set_chunk_offset(in.chunk_offset);
  out->set_length(in.length);
}

// Writes one external read authorization: where the data is, what was authorised, and the chunk it
// belongs to. Shared by the three external read methods, so their replies keep the same shape.
void wire_external(const dfs::ExternalAuthorizedRead& a, v1::DfsExternalAuthorizedRead* out) {
  wire_location(a.location, out->mutable_location());
  auto* w = out->mutable_authorized();
  wire_validation(a.authorized.validation, w->mutable_validation());
  wire_ranges(a.authorized.allowed_ranges, w->mutable_allowed_ranges());
  w->set_expires_at_unix_ms(a.authorized.expires_at_unix_ms);
  *out->mutable_chunk() = dfs_wire::wire_chunk_object(a.chunk);
}

// Decodes a list of chunk ranges for which the client has no source yet. The first bad entry fails
// the whole list, and an empty list gives an empty vector, which is not an error here.
qel_error::Result<std::vector<dfs::MissingReadSource>> missing_sources_of(
    const google::protobuf::RepeatedPtrField<v1::DfsMissingReadSource>& list) {
  std::vector<dfs::MissingReadSource> out;
  for (const auto& m : list) {
    // The field name in this check is fixed, so the same name is used when the list came from the
    // `requests` field of the version read.
    QEL_CHECK(require_text(m.chunk_id(), "missing_source.chunk_id"));
    // Offset and length are relative to the chunk, not the file, and are passed on without a range
    // check.
    out.push_back({qel::dfs::ChunkId(m.chunk_id()), m.chunk_offset(), m.length()});
  }
  return out;
}

}  // namespace

// The external-store form of grant validation. It is keyed by caller_id instead of a receiver and
// peer pair, and each result also carries a location and the chunk object.
asio::awaitable<Outcome<v1::ValidateExternalReadGrantsReply>>
DfsMetaRpc::run_validate_external_read_grants(
    Request<v1::ValidateExternalReadGrantsRequest> request) {
  return serve<v1::ValidateExternalReadGrantsReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::ValidateExternalReadGrantsRequest& m)
          -> qel_error::Result<std::vector<qel::dfs::DfsReadValidation>> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        auto validations = QEL_TRY(dfs_wire::domain_list<qel::dfs::DfsReadValidation>(
            m.validations(), dfs_wire::domain_read_validation));
        return validations;
      },
      [](dfs::DfsService& s, const v1::ValidateExternalReadGrantsRequest& m,
         std::vector<qel::dfs::DfsReadValidation> validations)
          -> dfs::Task<v1::ValidateExternalReadGrantsReply> {
        QEL_CO_TRY(auto authorized,
                   co_await s.validate_external_read_grants(m.caller_id(), std::move(validations)));
        v1::ValidateExternalReadGrantsReply reply;
        for (const auto& a : authorized) wire_external(a, reply.add_authorizations());
        co_return reply;
      });
}

// Authorises reads of a file's current head from external storage in one call, taking both grants
// the client already holds and ranges it has no source for.
asio::awaitable<Outcome<v1::AuthorizeCurrentExternalReadReply>>
DfsMetaRpc::run_authorize_current_external_read(
    Request<v1::AuthorizeCurrentExternalReadRequest> request) {
  return serve<v1::AuthorizeCurrentExternalReadReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::AuthorizeCurrentExternalReadRequest& m)
          -> qel_error::Result<dfs::AuthorizeCurrentExternalRead> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.expected_head_version_id(), "expected_head_version_id"));
        QEL_CHECK(require_text(m.layout_root_id(), "layout_root_id"));
        // The check stage fills just the two decoded lists. The plain ids are added in the call
        // stage, so the object is not complete when it leaves this lambda.
        dfs::AuthorizeCurrentExternalRead r;
        r.validations = QEL_TRY(dfs_wire::domain_list<qel::dfs::DfsReadValidation>(
            m.validations(), dfs_wire::domain_read_validation));
        r.missing_sources = QEL_TRY(missing_sources_of(m.missing_sources()));
        return r;
      },
      [](dfs::DfsService& s, const v1::AuthorizeCurrentExternalReadRequest& m,
         dfs::AuthorizeCurrentExternalRead r) -> dfs::Task<v1::AuthorizeCurrentExternalReadReply> {
        r.caller_id = m.caller_id();
        r.inode_id = m.inode_id();
        r.namespace_id = m.namespace_id();
        r.expected_head_version_id = m.expected_head_version_id();
        r.layout_root_id = m.layout_root_id();
        QEL_CO_TRY(auto out, co_await s.authorize_current_external_read(std::move(r)));
        v1::AuthorizeCurrentExternalReadReply reply;
        *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(out.inode));
        // A changed head is reported inside a successful reply along with the current inode, so
        // the client must look at this flag before it uses the authorizations.
        reply.set_head_changed(out.head_changed);
        for (const auto& a : out.authorizations) wire_external(a, reply.add_authorizations());
        co_return reply;
      });
}

// Authorises external reads of a named file version instead of the current head. There is no
// expected head to compare, so the reply has no inode or changed flag.
asio::awaitable<Outcome<v1::AuthorizeExternalVersionReadReply>>
DfsMetaRpc::run_authorize_external_version_read(
    Request<v1::AuthorizeExternalVersionReadRequest> request) {
  return serve<v1::AuthorizeExternalVersionReadReply>(
      identity_, service_, std::move(request),
      [](const Node& node, const v1::AuthorizeExternalVersionReadRequest& m)
          -> qel_error::Result<dfs::AuthorizeExternalVersionRead> {
        QEL_CHECK(validate_caller(node, m.caller_id()));
        QEL_CHECK(require_text(m.inode_id(), "inode_id"));
        QEL_CHECK(require_text(m.namespace_id(), "namespace_id"));
        QEL_CHECK(require_text(m.file_version_id(), "file_version_id"));
        QEL_CHECK(require_text(m.layout_root_id(), "layout_root_id"));
        dfs::AuthorizeExternalVersionRead r;
        // The ranges use the same message type as the missing sources of the current-head method,
        // hence the shared decoder. Validations of existing grants are not part of this request.
        r.requests = QEL_TRY(missing_sources_of(m.requests()));
        return r;
      },
      [](dfs::DfsService& s, const v1::AuthorizeExternalVersionReadRequest& m,
         dfs::AuthorizeExternalVersionRead r) -> dfs::Task<v1::AuthorizeExternalVersionReadReply> {
        r.caller_id = m.caller_id();
        r.inode_id = m.inode_id();
        r.namespace_id = m.namespace_id();
        r.file_version_id = m.file_version_id();
        r.layout_root_id = m.layout_root_id();
        QEL_CO_TRY(auto out, co_await s.authorize_external_version_read(std::move(r)));
        v1::AuthorizeExternalVersionReadReply reply;
        for (const auto& a : out.authorizations) wire_external(a, reply.add_authorizations());
        // A remaining duration, in contrast to the absolute expires_at_unix_ms inside each
        // authorization. A client can count it down without comparing its own clock with the
        // server's.
        reply.set_remaining_validity_ms(out.remaining_validity_ms);
        co_return reply;
      });
}

}  // namespace qel::meta::rpc
