#include "src/node/assembly/read_counting_meta.h"

#include "src/node/vfs/dfs/meta_port/meta_port_decorator.h"

namespace qel::node::assembly {

namespace {

namespace mp = qel::node::vfs::dfs::meta_port;

// Counts the two read RPCs (the asynchronous version lookup under the
// name of its method).
struct ReadRpcCount {
  qel::node::metrics::ReadWorkMetrics metrics;

  void before(mp::Op op) const {
    switch (op) {
      case mp::Op::get_inode:
        metrics.read_rpc_call("get_inode");
        return;
      case mp::Op::get_file_version:
      case mp::Op::get_file_version_async:
        metrics.read_rpc_call("get_file_version");
        return;
      default:
        return;
    }
  }
};

}  // namespace

std::shared_ptr<mp::DfsMeta> count_read_rpcs(std::shared_ptr<mp::DfsMeta> inner,
                                             qel::node::metrics::ReadWorkMetrics metrics) {
  return mp::decorate(std::move(inner), ReadRpcCount{std::move(metrics)});
}

}  // namespace qel::node::assembly
