#include "src/meta/rpc/dfs/dfs_meta_rpc.h"

#include <asio/co_spawn.hpp>

#include "lib/protocol/meta/status.h"
#include "src/dfs/wire/dfs_wire.h"
#include "src/meta/dfs/errors.h"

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

std::unexpected<RpcStatus> refuse(Error e) {
  return std::unexpected(qel_protocol::meta::error_status(std::move(e)));
}

template <class Rep>
Outcome<Rep> answer(Rep reply) {
  return Response<Rep>{std::move(reply), {}};
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

qel::dfs::CallerContext caller_of(const v1::DfsCallerContext& c) {
  qel::dfs::CallerContext out;
  out.uid = c.uid();
  out.gid = c.gid();
  out.supplementary_gids.assign(c.supplementary_gids().begin(), c.supplementary_gids().end());
  return out;
}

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

dfs::InodeAttributeUpdate update_of(const v1::DfsInodeAttributeUpdate& u) {
  dfs::InodeAttributeUpdate out;
  if (u.has_mode()) out.mode = u.mode();
  if (u.has_uid()) out.uid = u.uid();
  if (u.has_gid()) out.gid = u.gid();
  if (u.has_atime_unix_ms()) out.atime_unix_ms = u.atime_unix_ms();
  if (u.has_mtime_unix_ms()) out.mtime_unix_ms = u.mtime_unix_ms();
  if (u.has_ctime_unix_ms()) out.ctime_unix_ms = u.ctime_unix_ms();
  out.timestamps_now = u.timestamps_now();
  return out;
}

void wire_dir_entry(const qel::dfs::DirEntryRecord& e, v1::DfsDirEntry* out) {
  out->set_name(text_of(e.name));
  out->set_inode_id(e.inode_id.str());
  // The inode conversion numbers kinds and special nodes the same way.
  qel::dfs::InodeRecord probe;
  probe.kind = e.kind;
  v1::DfsInodeRecord wired = dfs_wire::wire_dfs_inode(std::move(probe));
  out->set_kind(wired.kind());
  if (wired.has_special_node()) *out->mutable_special_node() = wired.special_node();
}

Error missing(const char* message) {
  return Error::coded(code::META_CATALOG_INVALID_REQUEST, message);
}

}  // namespace

qel_error::Result<std::optional<std::string>> authenticated_node(
    const NodeIdentityPolicy& policy, const qel_protocol::meta::Extensions* extensions) {
  if (!policy.mutual_tls) return std::optional<std::string>{};
  const qel_transport::grpc::authenticated::CertificateChain* chain = nullptr;
  if (extensions != nullptr && extensions->connection &&
      extensions->connection->certificate_chain) {
    chain = &extensions->connection->certificate_chain;
  }
  // A connection without TLS carries an empty chain.
  if (chain == nullptr || (*chain)->empty()) {
    return qel_error::fail(code::CLIENT_PERMISSION_DENIED,
                           "mTLS peer certificate is required for Meta authority RPC");
  }
  const std::string& leaf = (**chain).front();
  auto it = policy.trusted_nodes.find(leaf);
  if (it == policy.trusted_nodes.end()) {
    return qel_error::fail(code::CLIENT_PERMISSION_DENIED,
                           "mTLS peer certificate is not trusted for any node");
  }
  return std::optional<std::string>(it->second);
}

qel_error::Status validate_caller(const std::optional<std::string>& node,
                                  std::string_view caller_id) {
  if (caller_id.empty()) {
    return qel_error::fail(code::META_CATALOG_INVALID_REQUEST, "caller_id is required");
  }
  if (node && *node != caller_id) {
    return qel_error::fail(
        code::CLIENT_PERMISSION_DENIED,
        "authenticated node " + *node + " does not match caller_id " + std::string(caller_id));
  }
  return {};
}

qel_error::Status require_text(std::string_view value, std::string_view field) {
  return dfs::require_id(value, field);
}

#define QEL_DEFINE_UNSERVED(Method, op, Req, Rep)                                           \
  void UnservedDfsMeta::op(Request<v1::Req>, Done<v1::Rep> done) {                          \
    done(std::unexpected(RpcStatus{12, "DfsMeta " #Method " is not served here", {}, {}})); \
  }
QEL_DFS_META_METHODS(QEL_DEFINE_UNSERVED)
#undef QEL_DEFINE_UNSERVED

DfsMetaRpc::DfsMetaRpc(std::shared_ptr<dfs::DfsService> service, NodeIdentityPolicy identity,
                       asio::any_io_executor executor)
    : service_(std::move(service)),
      identity_(std::move(identity)),
      executor_(std::move(executor)) {}

// Each served method runs its body on the runtime and completes `done` once.
#define QEL_DEFINE_SPAWN(op, Req, Rep)                                                            \
  void DfsMetaRpc::op(Request<v1::Req> request, Done<v1::Rep> done) {                             \
    asio::co_spawn(executor_, run_##op(std::move(request)),                                       \
                   [done = std::move(done)](std::exception_ptr e, Outcome<v1::Rep> out) mutable { \
                     if (e)                                                                       \
                       out = std::unexpected(RpcStatus{13, "DfsMeta operation failed", {}, {}});  \
                     done(std::move(out));                                                        \
                   });                                                                            \
  }
QEL_DFS_SERVED(QEL_DEFINE_SPAWN)
#undef QEL_DEFINE_SPAWN

// Checks inside a method body: a failure ends the call with its status.
#define RPC_CHECK(expr)                                       \
  do {                                                        \
    auto rpc_s_ = (expr);                                     \
    if (!rpc_s_) co_return refuse(std::move(rpc_s_).error()); \
  } while (0)
#define RPC_TRY(decl, expr)                                             \
  auto QEL_DFS_CAT(rpc_r_, __LINE__) = (expr);                          \
  if (!QEL_DFS_CAT(rpc_r_, __LINE__))                                   \
    co_return refuse(std::move(QEL_DFS_CAT(rpc_r_, __LINE__)).error()); \
  decl = std::move(*QEL_DFS_CAT(rpc_r_, __LINE__))
#define RPC_NODE(name) \
  RPC_TRY(const auto name, authenticated_node(identity_, request.extensions.get()))
#define RPC_SERVICE()                                                                         \
  if (!service_) {                                                                            \
    co_return refuse(                                                                         \
        Error::coded(code::META_STORE_UNIMPLEMENTED, "MetaStore backend is not configured")); \
  }

asio::awaitable<Outcome<v1::DfsLookupReply>> DfsMetaRpc::run_lookup(
    Request<v1::DfsLookupRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  RPC_SERVICE();
  RPC_TRY(auto found,
          co_await service_->lookup(m.namespace_id(), m.parent_inode_id(), bytes_of(m.name())));
  v1::DfsLookupReply reply;
  reply.set_found(found.has_value());
  if (found) *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(*found));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsCreateReply>> DfsMetaRpc::run_create(
    Request<v1::DfsCreateRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  RPC_CHECK(require_text(m.owner_session_id(), "owner_session_id"));
  if (!m.has_attributes()) co_return refuse(missing("DFS create requires attributes"));
  RPC_SERVICE();
  dfs::CreateFileRequest r;
  r.caller_id = m.caller_id();
  r.owner_session_id = m.owner_session_id();
  r.operation_id = qel::dfs::OperationId(m.operation_id());
  r.namespace_id = qel::dfs::NamespaceId(m.namespace_id());
  r.parent_inode_id = qel::dfs::InodeId(m.parent_inode_id());
  r.name = bytes_of(m.name());
  r.attributes = attributes_of(m.attributes());
  r.lease_seconds = m.lease_seconds();
  RPC_TRY(auto created, co_await service_->create(std::move(r)));
  v1::DfsCreateReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(created.inode));
  auto* l = reply.mutable_write_lease();
  l->set_inode_id(created.lease.inode_id.str());
  l->set_owner_node_id(created.lease.owner_node_id);
  l->set_owner_session_id(created.lease.owner_session_id);
  l->set_lease_epoch(created.lease.lease_epoch);
  l->set_expires_at_unix_ms(created.lease.expires_at_unix_ms);
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsMkdirReply>> DfsMetaRpc::run_mkdir(
    Request<v1::DfsMkdirRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  if (!m.has_attributes()) co_return refuse(missing("DFS mkdir requires attributes"));
  if (!m.has_caller()) co_return refuse(missing("DFS mkdir requires caller context"));
  RPC_SERVICE();
  qel::dfs::MkdirRequest r{m.caller_id(),
                           qel::dfs::OperationId(m.operation_id()),
                           qel::dfs::NamespaceId(m.namespace_id()),
                           qel::dfs::InodeId(m.parent_inode_id()),
                           bytes_of(m.name()),
                           attributes_of(m.attributes()),
                           caller_of(m.caller())};
  RPC_TRY(auto inode, co_await service_->mkdir(std::move(r)));
  v1::DfsMkdirReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsMknodReply>> DfsMetaRpc::run_mknod(
    Request<v1::DfsMknodRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  if (!m.has_attributes()) co_return refuse(missing("DFS mknod requires attributes"));
  if (!m.has_caller()) co_return refuse(missing("DFS mknod requires caller context"));
  if (!m.has_special_node()) co_return refuse(missing("DFS mknod requires special_node"));
  auto special = dfs_wire::domain_dfs_special_node(m.special_node());
  if (!special) co_return refuse(std::move(special).error());
  RPC_SERVICE();
  qel::dfs::MknodRequest r{m.caller_id(),
                           qel::dfs::OperationId(m.operation_id()),
                           qel::dfs::NamespaceId(m.namespace_id()),
                           qel::dfs::InodeId(m.parent_inode_id()),
                           bytes_of(m.name()),
                           std::move(*special),
                           attributes_of(m.attributes()),
                           caller_of(m.caller())};
  RPC_TRY(auto inode, co_await service_->mknod(std::move(r)));
  v1::DfsMknodReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsSymlinkReply>> DfsMetaRpc::run_symlink(
    Request<v1::DfsSymlinkRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  if (!m.has_attributes()) co_return refuse(missing("DFS symlink requires attributes"));
  if (!m.has_caller()) co_return refuse(missing("DFS symlink requires caller context"));
  RPC_SERVICE();
  qel::dfs::SymlinkRequest r{m.caller_id(),
                             qel::dfs::OperationId(m.operation_id()),
                             qel::dfs::NamespaceId(m.namespace_id()),
                             qel::dfs::InodeId(m.parent_inode_id()),
                             bytes_of(m.name()),
                             bytes_of(m.target()),
                             attributes_of(m.attributes()),
                             caller_of(m.caller())};
  RPC_TRY(auto inode, co_await service_->symlink(std::move(r)));
  v1::DfsSymlinkReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsReadDirReply>> DfsMetaRpc::run_read_dir(
    Request<v1::DfsReadDirRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  RPC_SERVICE();
  RPC_TRY(auto page, co_await service_->read_dir_page(m.namespace_id(), m.parent_inode_id(),
                                                      bytes_of(m.after_name()), m.limit()));
  v1::DfsReadDirReply reply;
  reply.mutable_entries()->Reserve(static_cast<int>(page.entries.size()));
  for (const auto& e : page.entries) wire_dir_entry(e, reply.add_entries());
  reply.set_eof(page.eof);
  co_return answer(std::move(reply));
}

namespace {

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

asio::awaitable<Outcome<v1::DfsUnlinkReply>> DfsMetaRpc::run_unlink(
    Request<v1::DfsUnlinkRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  if (!m.has_caller()) co_return refuse(missing("DFS unlink requires caller context"));
  RPC_SERVICE();
  RPC_TRY(auto inode, co_await service_->unlink(unlink_of(m)));
  v1::DfsUnlinkReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsRmdirReply>> DfsMetaRpc::run_rmdir(
    Request<v1::DfsRmdirRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  if (!m.has_caller()) co_return refuse(missing("DFS rmdir requires caller context"));
  RPC_SERVICE();
  RPC_TRY(auto inode, co_await service_->rmdir(unlink_of(m)));
  v1::DfsRmdirReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsRenameReply>> DfsMetaRpc::run_rename(
    Request<v1::DfsRenameRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.old_parent_inode_id(), "old_parent_inode_id"));
  RPC_CHECK(require_text(m.new_parent_inode_id(), "new_parent_inode_id"));
  qel::dfs::RenameMode mode;
  if (m.mode() == v1::DFS_RENAME_MODE_NO_REPLACE) {
    mode = qel::dfs::RenameMode::NoReplace;
  } else if (m.mode() == v1::DFS_RENAME_MODE_REPLACE) {
    mode = qel::dfs::RenameMode::Replace;
  } else {
    co_return refuse(missing("DFS rename mode is required"));
  }
  if (!m.has_caller()) co_return refuse(missing("DFS rename requires caller context"));
  RPC_SERVICE();
  qel::dfs::RenameRequest r{m.caller_id(),
                            qel::dfs::OperationId(m.operation_id()),
                            qel::dfs::NamespaceId(m.namespace_id()),
                            qel::dfs::InodeId(m.old_parent_inode_id()),
                            bytes_of(m.old_name()),
                            qel::dfs::InodeId(m.new_parent_inode_id()),
                            bytes_of(m.new_name()),
                            mode,
                            caller_of(m.caller())};
  RPC_TRY(auto outcome, co_await service_->rename(std::move(r)));
  v1::DfsRenameReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(outcome.inode));
  if (outcome.replaced_inode) {
    *reply.mutable_replaced_inode() = dfs_wire::wire_dfs_inode(std::move(*outcome.replaced_inode));
    reply.set_replaced(true);
  }
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsLinkReply>> DfsMetaRpc::run_link(
    Request<v1::DfsLinkRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.existing_inode_id(), "existing_inode_id"));
  RPC_CHECK(require_text(m.parent_inode_id(), "parent_inode_id"));
  if (!m.has_caller()) co_return refuse(missing("DFS link requires caller context"));
  RPC_SERVICE();
  qel::dfs::LinkRequest r{m.caller_id(),
                          qel::dfs::OperationId(m.operation_id()),
                          qel::dfs::NamespaceId(m.namespace_id()),
                          qel::dfs::InodeId(m.existing_inode_id()),
                          m.expected_inode_revision(),
                          qel::dfs::InodeId(m.parent_inode_id()),
                          bytes_of(m.name()),
                          caller_of(m.caller())};
  RPC_TRY(auto inode, co_await service_->link(std::move(r)));
  v1::DfsLinkReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsReadLinkReply>> DfsMetaRpc::run_read_link(
    Request<v1::DfsReadLinkRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.namespace_id(), "namespace_id"));
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  RPC_SERVICE();
  RPC_TRY(auto target, co_await service_->read_link(m.namespace_id(), m.inode_id()));
  v1::DfsReadLinkReply reply;
  reply.set_target(text_of(target));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsSetInodeAttributesReply>> DfsMetaRpc::run_set_inode_attributes(
    Request<v1::DfsSetInodeAttributesRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  RPC_SERVICE();
  if (!m.has_caller()) co_return refuse(missing("DFS setattr requires caller context"));
  if (!m.has_update()) co_return refuse(missing("DFS setattr requires update"));
  RPC_TRY(auto inode, co_await service_->set_inode_attributes(
                          m.caller_id(), m.operation_id(), caller_of(m.caller()), m.inode_id(),
                          m.expected_inode_revision(), update_of(m.update())));
  v1::DfsSetInodeAttributesReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsGetXattrReply>> DfsMetaRpc::run_get_xattr(
    Request<v1::DfsGetXattrRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  RPC_SERVICE();
  if (!m.has_caller()) co_return refuse(missing("DFS getxattr requires caller context"));
  RPC_TRY(auto value,
          co_await service_->get_xattr(caller_of(m.caller()), m.inode_id(), bytes_of(m.name())));
  v1::DfsGetXattrReply reply;
  reply.set_value(text_of(value));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsListXattrReply>> DfsMetaRpc::run_list_xattr(
    Request<v1::DfsListXattrRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  RPC_SERVICE();
  if (!m.has_caller()) co_return refuse(missing("DFS listxattr requires caller context"));
  RPC_TRY(auto names, co_await service_->list_xattr(caller_of(m.caller()), m.inode_id()));
  v1::DfsListXattrReply reply;
  for (const auto& n : names) reply.add_names(text_of(n));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsSetXattrReply>> DfsMetaRpc::run_set_xattr(
    Request<v1::DfsSetXattrRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  dfs::SetXattrMode mode;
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
    default:
      co_return refuse(missing("DFS setxattr mode is required"));
  }
  RPC_SERVICE();
  if (!m.has_caller()) co_return refuse(missing("DFS setxattr requires caller context"));
  RPC_TRY(auto inode,
          co_await service_->set_xattr(m.caller_id(), m.operation_id(), caller_of(m.caller()),
                                       m.inode_id(), m.expected_inode_revision(),
                                       bytes_of(m.name()), bytes_of(m.value()), mode));
  v1::DfsSetXattrReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsRemoveXattrReply>> DfsMetaRpc::run_remove_xattr(
    Request<v1::DfsRemoveXattrRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_CHECK(require_text(m.operation_id(), "operation_id"));
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  RPC_SERVICE();
  if (!m.has_caller()) co_return refuse(missing("DFS removexattr requires caller context"));
  RPC_TRY(auto inode, co_await service_->remove_xattr(
                          m.caller_id(), m.operation_id(), caller_of(m.caller()), m.inode_id(),
                          m.expected_inode_revision(), bytes_of(m.name())));
  v1::DfsRemoveXattrReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::DfsSetXattrReply>> DfsMetaRpc::run_bind_lazy_source(
    Request<v1::DfsBindLazySourceRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(validate_caller(node, m.caller_id()));
  RPC_SERVICE();
  qel::dfs::lazy_source::BindLazySourceRequest r;
  r.caller_id = m.caller_id();
  r.caller_session_id = m.caller_session_id();
  r.operation_id = qel::dfs::OperationId(m.operation_id());
  r.inode_id = qel::dfs::InodeId(m.inode_id());
  r.expected_inode_revision = m.expected_inode_revision();
  r.source.length = m.length();
  r.source.binding.kind = m.kind();
  r.source.binding.payload = bytes_of(m.binding());
  RPC_TRY(auto inode, co_await service_->bind_lazy_source(std::move(r)));
  v1::DfsSetXattrReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::GetDfsInodeReply>> DfsMetaRpc::run_get_inode(
    Request<v1::GetDfsInodeRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.inode_id(), "inode_id"));
  RPC_SERVICE();
  RPC_TRY(auto inode, co_await service_->get_inode(m.inode_id()));
  v1::GetDfsInodeReply reply;
  *reply.mutable_inode() = dfs_wire::wire_dfs_inode(std::move(inode));
  co_return answer(std::move(reply));
}

asio::awaitable<Outcome<v1::GetFileVersionReply>> DfsMetaRpc::run_get_file_version(
    Request<v1::GetFileVersionRequest> request) {
  RPC_NODE(node);
  auto& m = request.message;
  RPC_CHECK(require_text(m.version_id(), "version_id"));
  RPC_SERVICE();
  RPC_TRY(auto found, co_await service_->get_shared_file_version(m.version_id()));
  v1::GetFileVersionReply reply;
  auto* v = reply.mutable_version();
  v->set_version_id(found.version.id.str());
  v->set_inode_id(found.version.inode_id.str());
  if (found.version.parent_version) v->set_parent_version_id(found.version.parent_version->str());
  v->set_length(found.version.length);
  v->set_layout_root_id(found.version.layout_root.str());
  v->set_created_at_unix_ms(found.version.created_at_unix_ms);
  auto* l = reply.mutable_layout();
  l->set_layout_root_id(found.layout->id.str());
  l->set_file_length(found.layout->file_length);
  for (const auto& e : found.layout->inline_extents) {
    auto* x = l->add_inline_extents();
    x->set_file_offset(e.file_offset);
    x->set_length(e.length);
    x->set_chunk_id(e.chunk_id.str());
    x->set_chunk_offset(e.chunk_offset);
  }
  found.layout.reset();
  co_return answer(std::move(reply));
}

}  // namespace qel::meta::rpc
