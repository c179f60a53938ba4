#pragma once
// The NodeData probe service: another node's diagnostics probe writes a
// probe file here and reads it back, at most 1 MiB a transfer, inline in the
// messages. Transfers through an RDMA session are refused: this system has
// no RDMA data plane. The caller is not authenticated.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/node/rpc/control/rdma_registry.h"
#include "src/node/rpc/data/call.h"
#include "src/node/runtime/runtime.h"

namespace qel::node::rpc::data {

inline constexpr std::uint32_t kProbeTransferLimit = 1048576;

// Transfer modes of the probe requests.
inline constexpr std::int32_t kTransferUnset = 0;
inline constexpr std::int32_t kTransferInline = 1;
inline constexpr std::int32_t kTransferRdma = 2;

struct DataWrite {
  std::uint64_t session_id = 0;
  std::int32_t transfer = 0;
  std::string name;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t length = 0;  // the declared size of `data`; 0 declares nothing
};

struct DataRead {
  std::uint64_t session_id = 0;
  std::int32_t transfer = 0;
  std::string name;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// The node's probe store as NodeData uses it: files named by one path
// component, read and written at an offset, at most 1 MiB at a time. Its
// errors are the store's own (NODE_STORAGE_* and the I/O errors). Blocking;
// safe to call concurrently.
class ProbeFiles {
 public:
  virtual ~ProbeFiles() = default;
  // Writes all of `bytes` at `offset` (creating the file, never
  // shortening it); the count written.
  [[nodiscard]] virtual qel_error::Result<std::uint64_t> write(
      std::string_view name, std::uint64_t offset,
      const std::vector<std::uint8_t>& bytes) const = 0;
  // Exactly `length` bytes at `offset`; a range beyond the file fails.
  [[nodiscard]] virtual qel_error::Result<std::vector<std::uint8_t>> read(
      std::string_view name, std::uint64_t offset, std::uint32_t length) const = 0;
};

class NodeDataService {
 public:
  NodeDataService(qel::node::rpc::control::RdmaSessionRegistry registry,
                  std::shared_ptr<const ProbeFiles> storage)
      : registry_(std::move(registry)), storage_(std::move(storage)) {}

  // The bytes written, or the status. Blocking (file work): blocking-pool
  // threads only. Safe to call concurrently.
  [[nodiscard]] std::expected<std::uint32_t, RpcStatus> write(const DataWrite& request) const;
  // Exactly `length` bytes at `offset`, or the status. Blocking.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, RpcStatus> read(
      const DataRead& request) const;

 private:
  qel::node::rpc::control::RdmaSessionRegistry registry_;
  std::shared_ptr<const ProbeFiles> storage_;
};

// The checks of a transfer that names an RDMA session: it exists, belongs
// to `caller` (two absent identities are equal), is neither poisoned nor
// unready; then its last use is now. Does not block.
[[nodiscard]] std::expected<void, RpcStatus> validate_read_session(
    const qel::node::rpc::control::RdmaSessionRegistry& registry, std::uint64_t session_id,
    const std::optional<qel::node::rpc::control::PeerSessionIdentity>& caller);

// The methods of "qel.node.data.v1.NodeData" (Read, Write), whose work
// runs on `runtime`'s blocking pool.
std::vector<Method> node_data_methods(std::shared_ptr<const NodeDataService> service,
                                      qel::node::runtime::Handle runtime);

}  // namespace qel::node::rpc::data
