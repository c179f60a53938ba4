#pragma once
// The one generic wrapper of the DFS metadata port: every operation of the
// operation table is handed unchanged to an inner port, after the wrapper's
// hook has been told which operation it is. Metrics, tracing and counting
// around the port are hooks, not hand-written pass-through classes.
//
// A hook is a copyable value with `void before(meta_port::Op op) const`,
// called on the calling thread just before the inner operation is called
// (for the asynchronous operations: when the awaitable is made, before it
// runs). It may be called from any number of threads at once. The wrapper
// keeps the guarantees of the inner port.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "src/node/vfs/dfs/meta_port/meta_port.h"

namespace qel::node::vfs::dfs::meta_port {

// The operations of the table, by name.
enum class Op : std::uint8_t {
#define QEL_DFS_META_PORT_OP(Ret, Name, Params, Args) Name,
  QEL_DFS_META_PORT_OPS(QEL_DFS_META_PORT_OP)
#undef QEL_DFS_META_PORT_OP
};

// The operation's name as the table spells it ("get_inode").
constexpr std::string_view op_name(Op op) {
  switch (op) {
#define QEL_DFS_META_PORT_OP_NAME(Ret, Name, Params, Args) \
  case Op::Name:                                           \
    return #Name;
    QEL_DFS_META_PORT_OPS(QEL_DFS_META_PORT_OP_NAME)
#undef QEL_DFS_META_PORT_OP_NAME
  }
  return {};
}

template <class Hook>
class DecoratedDfsMeta final : public DfsMeta {
 public:
  DecoratedDfsMeta(std::shared_ptr<DfsMeta> inner, Hook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

#define QEL_DFS_META_PORT_FORWARD(Ret, Name, Params, Args) \
  Ret Name Params override {                               \
    hook_.before(Op::Name);                                \
    return inner_->Name Args;                              \
  }
  QEL_DFS_META_PORT_OPS(QEL_DFS_META_PORT_FORWARD)
#undef QEL_DFS_META_PORT_FORWARD

 private:
  std::shared_ptr<DfsMeta> inner_;
  Hook hook_;
};

// `inner` wrapped with `hook`.
template <class Hook>
std::shared_ptr<DfsMeta> decorate(std::shared_ptr<DfsMeta> inner, Hook hook) {
  return std::make_shared<DecoratedDfsMeta<Hook>>(std::move(inner), std::move(hook));
}

}  // namespace qel::node::vfs::dfs::meta_port
