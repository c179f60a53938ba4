#pragma once
// The qel.meta.v1 methods as types, from the method tables: for each request
// message its method's path and reply message, so that a client names a call
// by its request alone and cannot pair a request with another method's path
// or reply. Only declares the messages; callers include their .pb.h.

#include <cstddef>
#include <string_view>

#include "lib/protocol/meta/method_tables.h"

namespace qel::meta::v1 {
#define QEL_DECLARE_MESSAGES(Method, op, Req, Rep) \
  class Req;                                       \
  class Rep;
QEL_META_METHODS(QEL_DECLARE_MESSAGES)
QEL_OWNER_ROOTS_UNARY_METHODS(QEL_DECLARE_MESSAGES)
QEL_DFS_META_METHODS(QEL_DECLARE_MESSAGES)
#undef QEL_DECLARE_MESSAGES
}  // namespace qel::meta::v1

namespace qel_protocol::meta {

// The unary method whose request message is `Req`: `Reply`, `path`
// ("/qel.meta.v1.<Service>/<Method>") and `name` ("<Method>").
template <class Req>
struct MethodOf;

#define QEL_METHOD_OF(Service, Method, Req, Rep)                                  \
  template <>                                                                     \
  struct MethodOf<qel::meta::v1::Req> {                                           \
    using Reply = qel::meta::v1::Rep;                                             \
    static constexpr std::string_view path = "/qel.meta.v1." Service "/" #Method; \
    static constexpr std::string_view name = #Method;                             \
  };
#define QEL_META_METHOD_OF(Method, op, Req, Rep) QEL_METHOD_OF("Meta", Method, Req, Rep)
#define QEL_OWNER_ROOTS_METHOD_OF(Method, op, Req, Rep) \
  QEL_METHOD_OF("OwnerRoots", Method, Req, Rep)
#define QEL_DFS_META_METHOD_OF(Method, op, Req, Rep) QEL_METHOD_OF("DfsMeta", Method, Req, Rep)
QEL_META_METHODS(QEL_META_METHOD_OF)
QEL_OWNER_ROOTS_UNARY_METHODS(QEL_OWNER_ROOTS_METHOD_OF)
QEL_DFS_META_METHODS(QEL_DFS_META_METHOD_OF)
#undef QEL_META_METHOD_OF
#undef QEL_OWNER_ROOTS_METHOD_OF
#undef QEL_DFS_META_METHOD_OF
#undef QEL_METHOD_OF

template <class Req>
using ReplyOf = typename MethodOf<Req>::Reply;

// Every counted path of the three services without its leading "/", in
// service order (Meta, OwnerRoots with its streamed watch, DfsMeta).
#define QEL_COUNT_METHOD(Method, op, Req, Rep) +1
inline constexpr std::size_t kMethodCount = 0 QEL_META_METHODS(QEL_COUNT_METHOD)
                                                QEL_OWNER_ROOTS_UNARY_METHODS(QEL_COUNT_METHOD) +
                                            1 QEL_DFS_META_METHODS(QEL_COUNT_METHOD);
#undef QEL_COUNT_METHOD

}  // namespace qel_protocol::meta
