#pragma once
// Counting of every gRPC request the metadata server receives, by method, in
// qel_meta_rpc_requests_total{method}: a server interceptor installed in
// front of the tracing layer, so requests that later fail authentication,
// validation or routing count too. The label is one of the method paths of
// the method tables or "other", never a value taken from the request.

#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include "lib/metrics/metrics.h"
#include "lib/protocol/meta/methods.h"

namespace grpc::experimental {
class ServerInterceptorFactoryInterface;
}

namespace qel::meta::server {

inline constexpr std::size_t kCountedMethods = qel_protocol::meta::kMethodCount;
extern const std::array<std::string_view, kCountedMethods> kMethodLabels;

// The label of a request path: one leading "/" dropped, then an exact,
// case-sensitive match against the method table, else "other". The result
// points into static storage.
std::string_view method_label(std::string_view path);

class MetaRpcCountLayer {
 public:
  // Creates and registers the family; a family of the same name already in
  // the registry is refused.
  static std::expected<MetaRpcCountLayer, qel_metrics::MetricsError> register_in(
      qel_metrics::Registry& registry);

  // Counts one request of `path`. Never allocates.
  void count(std::string_view path) const;

  // The interceptor factory for a server builder (shares the family).
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> factory() const;

 private:
  struct Counters;
  explicit MetaRpcCountLayer(std::shared_ptr<const Counters> counters)
      : counters_(std::move(counters)) {}
  std::shared_ptr<const Counters> counters_;
};

}  // namespace qel::meta::server
