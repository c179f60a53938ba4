// The GC methods of DfsMeta on top of the GC service: the checks made before
// the service is reached, the fence in the reply, and the success counter.

#include <gtest/gtest.h>

#include "src/meta/dfs/gc/test_fixture.h"
#include "src/meta/rpc/dfs/dfs_meta_rpc.h"
#include "src/runtime/executor/executor_asio.h"

namespace qel::meta::rpc {
namespace {

namespace v1 = qel::meta::v1;
using dfs::gc::testing::GcFixture;

// The default policy has mutual_tls off, so the run_ coroutines can be called directly, with no
// server or peer certificate.
TEST(DfsMetaGc, AdmissionChecksFenceAndCounter) {
  GcFixture fx;
  fx.register_node("node-a", "s1");
  fx.write(dfs::gc::testing::file("i", 1, "v", {"c"}));
  DfsMetaRpc rpc(fx.dfs(), NodeIdentityPolicy{}, asio::system_executor());
  auto requests =
      qel_metrics::CounterFamily::create("qel_requests_total", "Completed foundation operations",
                                         {"component", "operation", "result"});
  // Attached before the first call, because the counts asserted below start from this family.
  rpc.gc()->set_requests_total(requests);
  auto call = [&](v1::UpdateDfsGcReferenceRequest m) {
    qel_protocol::meta::Request<v1::UpdateDfsGcReferenceRequest> r{std::move(m), {}, nullptr};
    return fx.run(rpc.run_update_gc_reference(std::move(r)));
  };
  // A complete capture request. Each refused case copies it and changes one field, so the expected
  // message points at one check.
  v1::UpdateDfsGcReferenceRequest base;
  base.set_node_id("node-a");
  base.set_session_id("s1");
  // Has the write: form that yields a generation; "open:1" below does not.
  base.set_reference_id("write:qel1-" + std::to_string(fx.now()) + "-op");
  base.set_inode_id("i");
  base.set_publication(true);
  base.set_admission_deadline_unix_ms(fx.now() + 1000);
  base.set_capture_gc_fence(true);

  auto unpublished = base;
  unpublished.set_publication(false);
  auto plain = call(unpublished);
  ASSERT_FALSE(plain);
  // The literal 3 is gRPC's INVALID_ARGUMENT, sent without going through error_status.
  EXPECT_EQ(plain.error().code, 3);
  EXPECT_EQ(plain.error().message, "GC fence requires initial publication retain");
  EXPECT_TRUE(plain.error().details.empty());  // no error detail

  auto open = base;
  open.set_reference_id("open:1");
  auto not_write = call(open);
  ASSERT_FALSE(not_write);
  EXPECT_EQ(not_write.error().message, "GC fence capture requires a write: reference");
  EXPECT_FALSE(not_write.error().details.empty());

  auto with_chunks = base;
  // One empty chunk is enough, since the handler looks only at the list's size.
  with_chunks.add_chunks();
  EXPECT_EQ(call(with_chunks).error().message, "GC references no longer carry chunks");
  auto no_caller = base;
  no_caller.set_node_id("");
  // The caller is required even without mutual TLS, and the message says caller_id although the
  // request field is node_id.
  EXPECT_EQ(call(no_caller).error().message, "caller_id is required");

  auto fenced = call(base);
  ASSERT_TRUE(fenced);
  EXPECT_TRUE(fenced->message.has_gc_fence());
  EXPECT_TRUE(fenced->message.gc_fence().write_generation());
  auto retain = base;
  retain.set_capture_gc_fence(false);
  // Without capture, a reference that is not a write: one is admitted.
  retain.set_reference_id("open:2");
  auto retained = call(retain);
  ASSERT_TRUE(retained);
  EXPECT_FALSE(retained->message.has_gc_fence());
  // Exactly one each: the four refused calls above added nothing to these counters.
  EXPECT_EQ(requests.with_labels({"meta", "dfs_gc_capture", "ok"}).get(), 1u);
  EXPECT_EQ(requests.with_labels({"meta", "dfs_gc_retain", "ok"}).get(), 1u);

  v1::ReleaseDfsGcReferencesRequest rel;
  rel.set_node_id("node-a");
  rel.set_session_id("s1");
  rel.add_reference_ids("open:2");
  qel_protocol::meta::Request<v1::ReleaseDfsGcReferencesRequest> rr{rel, {}, nullptr};
  EXPECT_TRUE(fx.run(rpc.run_release_gc_references(std::move(rr))));
  EXPECT_EQ(requests.with_labels({"meta", "dfs_gc_release", "ok"}).get(), 1u);

  v1::CollectDfsGarbageRequest col;
  col.set_node_id("node-a");
  col.set_session_id("s1");
  qel_protocol::meta::Request<v1::CollectDfsGarbageRequest> cr{col, {}, nullptr};
  auto collected = fx.run(rpc.run_collect_garbage(std::move(cr)));
  ASSERT_TRUE(collected);
  EXPECT_FALSE(collected->message.pending_for_node());
  // This count comes from the GC service, not from the handler.
  EXPECT_EQ(requests.with_labels({"meta", "dfs_gc_collect", "ok"}).get(), 1u);

  // A null service leaves the handler without a GC service. The caller is valid, so the request
  // gets as far as the store check and fails there.
  DfsMetaRpc storeless(nullptr, NodeIdentityPolicy{}, asio::system_executor());
  qel_protocol::meta::Request<v1::CollectDfsGarbageRequest> nr{col, {}, nullptr};
  EXPECT_EQ(fx.run(storeless.run_collect_garbage(std::move(nr))).error().message,
            "MetaStore backend is not configured");
}

}  // namespace
}  // namespace qel::meta::rpc
