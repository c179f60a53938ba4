#include "src/meta/server/rpc_metrics.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <vector>

namespace qel::meta::server {

const std::array<std::string_view, kCountedMethods> kMethodLabels{
    "qel.meta.v1.Meta/Ping",
    "qel.meta.v1.Meta/RegisterNode",
    "qel.meta.v1.Meta/LookupNode",
    "qel.meta.v1.OwnerRoots/ReserveRoot",
    "qel.meta.v1.OwnerRoots/ActivateRoot",
    "qel.meta.v1.OwnerRoots/AbortRoot",
    "qel.meta.v1.OwnerRoots/DeactivateRoot",
    "qel.meta.v1.OwnerRoots/LookupRoot",
    "qel.meta.v1.OwnerRoots/ListOwnerRoots",
    "qel.meta.v1.OwnerRoots/ListActiveOutletRoots",
    "qel.meta.v1.OwnerRoots/AcquireRoot",
    "qel.meta.v1.OwnerRoots/ValidateRootAccess",
    "qel.meta.v1.OwnerRoots/WatchRootCommands",
    "qel.meta.v1.OwnerRoots/PollRootCommandBatch",
    "qel.meta.v1.OwnerRoots/AckRevocation",
    "qel.meta.v1.OwnerRoots/RecoverRoot",
    "qel.meta.v1.DfsMeta/UpdateGcReference",
    "qel.meta.v1.DfsMeta/ReleaseGcReferences",
    "qel.meta.v1.DfsMeta/CollectGarbage",
    "qel.meta.v1.DfsMeta/Lookup",
    "qel.meta.v1.DfsMeta/Create",
    "qel.meta.v1.DfsMeta/Mkdir",
    "qel.meta.v1.DfsMeta/ReadDir",
    "qel.meta.v1.DfsMeta/Unlink",
    "qel.meta.v1.DfsMeta/Rmdir",
    "qel.meta.v1.DfsMeta/Rename",
    "qel.meta.v1.DfsMeta/Link",
    "qel.meta.v1.DfsMeta/Symlink",
    "qel.meta.v1.DfsMeta/Mknod",
    "qel.meta.v1.DfsMeta/ReadLink",
    "qel.meta.v1.DfsMeta/SetInodeAttributes",
    "qel.meta.v1.DfsMeta/GetXattr",
    "qel.meta.v1.DfsMeta/ListXattr",
    "qel.meta.v1.DfsMeta/PublishReadCache",
    "qel.meta.v1.DfsMeta/RetireReadCache",
    "qel.meta.v1.DfsMeta/RestoreFileChunk",
    "qel.meta.v1.DfsMeta/BindLazySource",
    "qel.meta.v1.DfsMeta/SetXattr",
    "qel.meta.v1.DfsMeta/RemoveXattr",
    "qel.meta.v1.DfsMeta/OpenWrite",
    "qel.meta.v1.DfsMeta/ResolveLockAuthority",
    "qel.meta.v1.DfsMeta/ResolveWriteAuthority",
    "qel.meta.v1.DfsMeta/RenewWriteLease",
    "qel.meta.v1.DfsMeta/GetInode",
    "qel.meta.v1.DfsMeta/GetFileVersion",
    "qel.meta.v1.DfsMeta/GetPlacementSnapshot",
    "qel.meta.v1.DfsMeta/ValidateReplicaWrite",
    "qel.meta.v1.DfsMeta/ClaimReplicationTask",
    "qel.meta.v1.DfsMeta/ReportReplicationTask",
    "qel.meta.v1.DfsMeta/ReportChunkCorruption",
    "qel.meta.v1.DfsMeta/GetChunkSources",
    "qel.meta.v1.DfsMeta/ValidateReadGrants",
    "qel.meta.v1.DfsMeta/ValidateExternalReadGrants",
    "qel.meta.v1.DfsMeta/AuthorizeCurrentExternalRead",
    "qel.meta.v1.DfsMeta/AuthorizeExternalVersionRead",
    "qel.meta.v1.DfsMeta/SyncInodeMetadata",
    "qel.meta.v1.DfsMeta/CommitFileVersion",
};

namespace {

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
  if (auto r = registry.register_family(family); !r) {
    return std::unexpected(qel_metrics::MetricsError::prometheus(r.error().reason));
  }
  auto counters = std::make_shared<Counters>();
  counters->series.reserve(kCountedMethods + 1);
  for (auto label : kMethodLabels) counters->series.push_back(family.with_labels({label}));
  counters->series.push_back(family.with_labels({"other"}));
  return MetaRpcCountLayer(std::move(counters));
}

void MetaRpcCountLayer::count(std::string_view path) const {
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
    layer_.count(method != nullptr ? std::string_view(method) : std::string_view());
    // Counting is all it does: the call itself is not intercepted.
    return nullptr;
  }

 private:
  MetaRpcCountLayer layer_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> MetaRpcCountLayer::factory()
    const {
  return std::make_unique<CountFactory>(*this);
}

}  // namespace qel::meta::server
