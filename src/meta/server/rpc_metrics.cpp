/*
 * Counts each arriving gRPC request under a fixed set of method labels. register_in creates one
 * counter per label at start-up, the interceptor factory passes the method path of every new call
 * to count, and label_index turns that path into a position in the counter list. Labels and
 * counters share the same order, with one extra slot at the end for paths that match nothing.
 */
#include "src/meta/server/rpc_metrics.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <vector>

namespace qel::meta::server {

// In service order, from the method tables.
#define QEL_LABEL(Method, op, Req, Rep) \
  qel_protocol::meta::MethodOf<qel::meta::v1::Req>::path.substr(1),
// The path of each method loses its leading slash through substr(1). WatchRootCommands is written
// out by hand between the two halves of its service's table, and the order here decides which
// counter a method uses.
const std::array<std::string_view, kCountedMethods> kMethodLabels{
    QEL_META_METHODS(QEL_LABEL)
        QEL_OWNER_ROOTS_METHODS_BEFORE_WATCH(QEL_LABEL) "qel.meta.v1.OwnerRoots/WatchRootCommands",
    QEL_OWNER_ROOTS_METHODS_AFTER_WATCH(QEL_LABEL) QEL_DFS_META_METHODS(QEL_LABEL)};
#undef QEL_LABEL

namespace {

// One past the last label, which is also the position of the "other" counter.
constexpr std::size_t kOther = kCountedMethods;

std::size_t label_index(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (std::size_t i = 0; i < kCountedMethods; ++i) {
    if (kMethodLabels[i].size() == path.size() && kMethodLabels[i] == path) return i;
  }
  return kOther;
}

}  // namespace

struct MetaRpcCountLayer::Counters {
  // One series per label, "other" last, created up front.
  std::vector<qel_metrics::Counter> series;
};

std::string_view method_label(std::string_view path) {
  const std::size_t i = label_index(path);
  return i == kOther ? std::string_view("other") : kMethodLabels[i];
}

std::expected<MetaRpcCountLayer, qel_metrics::MetricsError> MetaRpcCountLayer::register_in(
    qel_metrics::Registry& registry) {
  auto family = qel_metrics::CounterFamily::create(
      "qel_meta_rpc_requests_total",
      "Meta gRPC requests received, by method; unknown paths count as \"other\".", {"method"});
  // The family is registered before any series is made, so a refused name leaves nothing half
  // built.
  if (auto r = registry.register_family(family); !r) {
    return std::unexpected(qel_metrics::MetricsError::prometheus(r.error().reason));
  }
  auto counters = std::make_shared<Counters>();
  counters->series.reserve(kCountedMethods + 1);
  for (auto label : kMethodLabels) counters->series.push_back(family.with_labels({label}));
  // Has to be pushed last to land at position kOther.
  counters->series.push_back(family.with_labels({"other"}));
  return MetaRpcCountLayer(std::move(counters));
}

void MetaRpcCountLayer::count(std::string_view path) const {
  // label_index returns at most kOther and the list holds kOther + 1 entries, so the index stays
  // in range.
  counters_->series[label_index(path)].inc();
}

namespace {

class CountFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CountFactory(MetaRpcCountLayer layer) : layer_(std::move(layer)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // Created once per call as it arrives, before any other layer runs.
    const char* method = info->method();
    // A missing method name becomes an empty path, which matches no label and counts as "other".
    layer_.count(method != nullptr ? std::string_view(method) : std::string_view());
    // Counting is all it does: the call itself is not intercepted.
    return nullptr;
  }

 private:
  // A copy of the layer shares the counters, so the factory may outlive the layer it came from.
  MetaRpcCountLayer layer_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> MetaRpcCountLayer::factory()
    const {
  return std::make_unique<CountFactory>(*this);
}

}  // namespace qel::meta::server
