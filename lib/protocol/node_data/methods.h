/*
 * Each table is expanded three times: into forward declarations of the messages, into a constexpr
 * array of MethodEntry for code that walks a service at run time, and into MethodOf
 * specializations for code that starts from a request type at compile time. Paths and names come
 * from the same rows in both forms, so they agree as long as the service strings in the two macro
 * families do. Everything is constant data built by the compiler, with no initialization order to
 * respect. The helper macros are undefined after their last use, so includers see the tables but
 * not the helpers.
 */
#pragma once
// The node's peer-service methods as values and types, from the method
// tables: per service its name and its methods in service order (path,
// name, kind), and for each request message its method's path and reply
// message, so that a client names a call by its request alone. Only
// declares the messages; callers include their .pb.h.

#include <array>
#include <cstddef>
#include <string_view>

#include "lib/protocol/node_data/method_tables.h"

namespace qel::node::data::v1 {
// A message may appear in several rows, as OwnerFsyncReply does for Fsync and FsyncDir, because
// repeating a class declaration is legal.
#define QEL_DECLARE_MESSAGES(Method, op, Req, Rep, Kind) \
  class Req;                                             \
  class Rep;
QEL_DFS_CHUNKS_METHODS(QEL_DECLARE_MESSAGES)
QEL_NODE_DATA_METHODS(QEL_DECLARE_MESSAGES)
QEL_DFS_OWNER_FILES_METHODS(QEL_DECLARE_MESSAGES)
QEL_OWNER_FILES_METHODS(QEL_DECLARE_MESSAGES)
}  // namespace qel::node::data::v1

namespace qel::node::control::v1 {
// The control messages belong to another namespace, so this expansion must stay inside it;
// declared elsewhere, they would be different, never completed types.
QEL_NODE_CONTROL_METHODS(QEL_DECLARE_MESSAGES)
#undef QEL_DECLARE_MESSAGES
}  // namespace qel::node::control::v1

namespace qel_protocol::node_data {

// The enumerators must be spelled exactly like the Kind column of the tables, since the macros
// paste that token after MethodKind::.
enum class MethodKind { Unary, ServerStreaming, ClientStreaming };

// The views point at string literals, so entries can be copied freely and never dangle.
struct MethodEntry {
  std::string_view path;  // "/<package>.<Service>/<Method>"
  std::string_view name;  // "<Method>"
  MethodKind kind;
};

// These names are repeated as literals in the _ENTRY and _METHOD_OF macros, because a string_view
// cannot take part in literal concatenation. A renamed service must be changed in all three
// places.
inline constexpr std::string_view kDfsChunksService = "qel.node.data.v1.DfsChunks";
inline constexpr std::string_view kNodeDataService = "qel.node.data.v1.NodeData";
inline constexpr std::string_view kDfsOwnerFilesService = "qel.node.data.v1.DfsOwnerFiles";
inline constexpr std::string_view kOwnerFilesService = "qel.node.data.v1.OwnerFiles";
inline constexpr std::string_view kNodeControlService = "qel.node.control.v1.NodeControl";

// Service must be a string literal: adjacent literals merge, so NodeData's Read gives
// "/qel.node.data.v1.NodeData/Read". The trailing comma separates the rows in the array
// initializer.
#define QEL_METHOD_ENTRY(Service, Method, Kind) \
  MethodEntry{"/" Service "/" #Method, #Method, MethodKind::Kind},
#define QEL_DFS_CHUNKS_ENTRY(Method, op, Req, Rep, Kind) \
  QEL_METHOD_ENTRY("qel.node.data.v1.DfsChunks", Method, Kind)
#define QEL_NODE_DATA_ENTRY(Method, op, Req, Rep, Kind) \
  QEL_METHOD_ENTRY("qel.node.data.v1.NodeData", Method, Kind)
#define QEL_DFS_OWNER_FILES_ENTRY(Method, op, Req, Rep, Kind) \
  QEL_METHOD_ENTRY("qel.node.data.v1.DfsOwnerFiles", Method, Kind)
#define QEL_OWNER_FILES_ENTRY(Method, op, Req, Rep, Kind) \
  QEL_METHOD_ENTRY("qel.node.data.v1.OwnerFiles", Method, Kind)
#define QEL_NODE_CONTROL_ENTRY(Method, op, Req, Rep, Kind) \
  QEL_METHOD_ENTRY("qel.node.control.v1.NodeControl", Method, Kind)

// Element type and length are deduced from the rows, so kNodeDataMethods has two entries, Read at
// index 0 and Write at 1. Reordering a table shifts these indexes, and an empty table would not
// compile.
inline constexpr std::array kDfsChunksMethods{QEL_DFS_CHUNKS_METHODS(QEL_DFS_CHUNKS_ENTRY)};
inline constexpr std::array kNodeDataMethods{QEL_NODE_DATA_METHODS(QEL_NODE_DATA_ENTRY)};
inline constexpr std::array kDfsOwnerFilesMethods{
    QEL_DFS_OWNER_FILES_METHODS(QEL_DFS_OWNER_FILES_ENTRY)};
inline constexpr std::array kOwnerFilesMethods{QEL_OWNER_FILES_METHODS(QEL_OWNER_FILES_ENTRY)};
inline constexpr std::array kNodeControlMethods{QEL_NODE_CONTROL_METHODS(QEL_NODE_CONTROL_ENTRY)};

#undef QEL_DFS_CHUNKS_ENTRY
#undef QEL_NODE_DATA_ENTRY
#undef QEL_DFS_OWNER_FILES_ENTRY
#undef QEL_OWNER_FILES_ENTRY
#undef QEL_NODE_CONTROL_ENTRY
#undef QEL_METHOD_ENTRY

// The method whose request message (or request stream item) is `Req`:
// `Reply` (reply message or reply stream item), `path`, `name`, `kind`.
template <class Req>
struct MethodOf;

// A request message may stand in one row only, since a second would redefine the specialization;
// replies may repeat. For OwnerFsyncDirRequest, Reply is OwnerFsyncReply and name is "FsyncDir".
// Other types, including const or reference forms of a request, reach the undefined primary
// template and fail to compile.
#define QEL_METHOD_OF(Package, Service, Method, Req, Rep, Kind)       \
  template <>                                                         \
  struct MethodOf<Package::Req> {                                     \
    using Reply = Package::Rep;                                       \
    static constexpr std::string_view path = "/" Service "/" #Method; \
    static constexpr std::string_view name = #Method;                 \
    static constexpr MethodKind kind = MethodKind::Kind;              \
  };
#define QEL_DFS_CHUNKS_METHOD_OF(Method, op, Req, Rep, Kind) \
  QEL_METHOD_OF(qel::node::data::v1, "qel.node.data.v1.DfsChunks", Method, Req, Rep, Kind)
#define QEL_NODE_DATA_METHOD_OF(Method, op, Req, Rep, Kind) \
  QEL_METHOD_OF(qel::node::data::v1, "qel.node.data.v1.NodeData", Method, Req, Rep, Kind)
#define QEL_DFS_OWNER_FILES_METHOD_OF(Method, op, Req, Rep, Kind) \
  QEL_METHOD_OF(qel::node::data::v1, "qel.node.data.v1.DfsOwnerFiles", Method, Req, Rep, Kind)
#define QEL_OWNER_FILES_METHOD_OF(Method, op, Req, Rep, Kind) \
  QEL_METHOD_OF(qel::node::data::v1, "qel.node.data.v1.OwnerFiles", Method, Req, Rep, Kind)
// Both the C++ namespace and the service string differ from the data services here.
#define QEL_NODE_CONTROL_METHOD_OF(Method, op, Req, Rep, Kind) \
  QEL_METHOD_OF(qel::node::control::v1, "qel.node.control.v1.NodeControl", Method, Req, Rep, Kind)
QEL_DFS_CHUNKS_METHODS(QEL_DFS_CHUNKS_METHOD_OF)
QEL_NODE_DATA_METHODS(QEL_NODE_DATA_METHOD_OF)
QEL_DFS_OWNER_FILES_METHODS(QEL_DFS_OWNER_FILES_METHOD_OF)
QEL_OWNER_FILES_METHODS(QEL_OWNER_FILES_METHOD_OF)
QEL_NODE_CONTROL_METHODS(QEL_NODE_CONTROL_METHOD_OF)
#undef QEL_DFS_CHUNKS_METHOD_OF
#undef QEL_NODE_DATA_METHOD_OF
#undef QEL_DFS_OWNER_FILES_METHOD_OF
#undef QEL_OWNER_FILES_METHOD_OF
#undef QEL_NODE_CONTROL_METHOD_OF
#undef QEL_METHOD_OF

template <class Req>
using ReplyOf = typename MethodOf<Req>::Reply;

}  // namespace qel_protocol::node_data
