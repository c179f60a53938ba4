// File-version commits per second through the DFS service and a store on
// the memory log (1 and 16 concurrent callers, each committing versions of
// its own file with one chunk receipt each), and read grants issued
// (GetChunkSources) and validated (ValidateReadGrants) per second, next to
// anchors of the same run: the store's raw commit rate of a minimal
// transaction at the same concurrency, and a plain keyed BLAKE3 over a text
// of the size a grant MAC covers.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/rate.h"
#include "bench/support/store_anchor.h"
#include "src/meta/dfs/authority_test_support.h"
#include "src/meta/dfs/read_auth/read_auth.h"
#include "src/meta/store/engine/test_support.h"

namespace {

using namespace qel::meta;

struct Writer {
  dfs::CreateResult file;
  std::optional<qel::dfs::FileVersionId> head;
  std::uint64_t revision = 0;
};

void run_for(int callers, int per_caller) {
  dfs::testing::AuthorityFixture fx;
  fx.register_node("node-a", "s1");
  std::vector<Writer> writers;
  for (int c = 0; c < callers; ++c) {
    auto f = fx.create_file("f" + std::to_string(c), "node-a", "s1", 3600);
    writers.push_back({f, std::nullopt, f.inode.revision});
  }
  const auto snapshot = fx.run(fx.auth().placement_snapshot("node-a")).value();
  const double commits = qel::bench::counted_rate(callers, per_caller, [&](int c, int i) {
    Writer& w = writers[c];
    const std::string op = "op-" + std::to_string(c) + "-" + std::to_string(i);
    const auto chunk = dfs::testing::AuthorityFixture::chunk_of(op, 65536);
    auto req = fx.first_version(w.file, op, chunk);
    req.expected_head_version = w.head;
    req.file_version.parent_version = w.head;
    req.expected_inode_revision = w.revision;
    auto inode = fx.run(fx.auth().commit_file_version("node-a", std::move(req)));
    if (!inode) {
      std::fprintf(stderr, "%s\n", inode.error().message().c_str());
      return false;
    }
    w.head = inode->head_version_id;
    w.revision = inode->revision;
    return true;
  });
  (void)snapshot;
  const double raw = qel::bench::raw_store_commit_rate(fx, callers, per_caller);
  std::printf("%2d callers: commit file version %8.0f/s  | anchor: raw store commit %8.0f/s\n",
              callers, commits, raw);

  // Grants over the last version of writer 0.
  fx.register_node("node-r", "r1");
  const auto version = writers[0].head->str();
  auto inode = fx.run(fx.auth().get_inode(writers[0].file.inode.inode_id.str())).value();
  auto shared = fx.run(fx.auth().get_shared_file_version(version)).value();
  const auto chunk_id = shared.layout->inline_extents.front().chunk_id;
  dfs::ChunkSourcesRequest sreq{"node-r", "ns", version, shared.layout->id.str(), {chunk_id}};
  const double issued = qel::bench::counted_rate(callers, per_caller, [&](int, int) {
    auto a = fx.run(fx.auth().chunk_sources(sreq));
    return a && a->chunks.size() == 1 && a->chunks[0].sources.size() == 1;
  });
  auto answer = fx.run(fx.auth().chunk_sources(sreq)).value();
  const auto& source = answer.chunks[0].sources[0];
  const auto epoch =
      fx.run(fx.auth().current_live_session("node-a", fx.auth().now_unix_ms())).value().lease_epoch;
  const qel::dfs::DfsReadValidation v{source.read_grant, chunk_id, source.copy_id, 0, 4096};
  const double validated = qel::bench::counted_rate(callers, per_caller, [&](int, int) {
    auto r = fx.run(fx.auth().validate_read_grants("node-a", epoch, "node-r", {v}));
    return r.has_value();
  });
  // Anchor: keyed BLAKE3 over a text as long as the grant MAC covers.
  auto chunk = fx.run(fx.auth().chunk(chunk_id.str())).value();
  auto copy = fx.run(fx.auth().copy(source.copy_id.str())).value();
  const std::string text =
      dfs::read_auth::grant_mac_text(source.read_grant, copy, chunk, {{0, 65536}}).value();
  std::array<std::uint8_t, 32> key{};
  const double macs = qel::bench::counted_rate(callers, per_caller * 20, [&](int, int) {
    auto d = qel::blake3::Hasher::keyed(key).update(text).finalize();
    return d[0] != 0 || d[1] != 0 || true;
  });
  std::printf(
      "%2d callers: read grant issue %8.0f/s  validate %8.0f/s  | anchor: keyed BLAKE3 of %zu "
      "bytes %9.0f/s\n",
      callers, issued, validated, text.size(), macs);
  (void)inode;
}

}  // namespace

int main() {
  run_for(1, 2000);
  run_for(16, 300);
  return 0;
}
