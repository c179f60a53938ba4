// The external route of synchronous batch reads: sources looked up, grants
// validated by the metadata server, chunks fetched once from the external
// store, and nothing published after the authorisation expired.
#include <gtest/gtest.h>

#include "src/node/read/engine/route.h"
#include "tests/dfs_read_engine/fixture.h"

namespace external_test {
namespace {

using namespace qel::node::read::testing;
namespace ckt = qel::node::chunk::testing;
constexpr std::size_t KiB = 1024;

// None gives honest answers. Expired and OtherKey falsify the grant in
// validate_external_read_grants, while ShortBody leaves the grant intact and cuts the bytes in
// read_chunk.
enum class Fault { None, Expired, OtherKey, ShortBody };

// The metadata server's grant check and the external store in one: every
// validation is authorised, every chunk served from memory.
class TestExternal final : public rd::ExternalReadAuthorizer, public rd::ExternalChunkReader {
 public:
  void hold(const ck::staged::StagedChunk& c) { chunks[c.object.id.str()] = {c.object, body(c)}; }
  // Batch reads never ask for whole-read authorisations.
  rd::Result<rd::CurrentExternalRead> authorize_current_external_read(
      const rd::AuthorizeCurrentExternalRead&) override {
    ADD_FAILURE();
    return std::unexpected(rd::unavailable("not offered"));
  }
  rd::Result<rd::ExternalVersionReadAuthorizations> authorize_external_version_read(
      const rd::AuthorizeExternalVersionRead&) override {
    ADD_FAILURE();
    return std::unexpected(rd::unavailable("not offered"));
  }
  rd::Result<std::vector<rd::ExternalAuthorizedRead>> validate_external_read_grants(
      const std::string& caller, const std::vector<qel::dfs::DfsReadValidation>& vs) override {
    EXPECT_EQ(caller, kSelf);
    // One entry per call, holding the number of grants in it: {3} therefore means a single call
    // with three grants, not three calls.
    validations.push_back(vs.size());
    std::vector<rd::ExternalAuthorizedRead> out;
    for (const auto& v : vs) {
      const auto& [object, bytes] = chunks.at(v.chunk_id.str());
      rd::ExternalAuthorizedRead a;
      a.chunk = object;
      a.location = {"store-1", "objects/" + v.chunk_id.str(), "rev-1"};
      // The provider's candidate names "objects/" plus the id, so the suffix makes the authorised
      // key differ from the one looked up. read_chunk expects the unaltered key and would also
      // report a fetch made with this one.
      if (fault == Fault::OtherKey) a.location.object_key += "-other";
      a.validation = v;
      a.allowed_ranges = {{0, object.length}};
      // One millisecond in the past is already expired when the caller receives it; the normal
      // case leaves a minute.
      a.expires_at_unix_ms = fault == Fault::Expired ? qel::clock::now_unix_ms() - 1
                                                     : qel::clock::now_unix_ms() + 60000;
      out.push_back(std::move(a));
    }
    return out;
  }
  rd::Result<std::vector<std::uint8_t>> read_chunk(const qel::dfs::CopyLocation::External& at,
                                                   const qel::dfs::ChunkObject& object) override {
    ++reads;
    auto bytes = chunks.at(object.id.str()).second;
    EXPECT_EQ(at.object_key, "objects/" + object.id.str());
    if (fault == Fault::ShortBody) bytes.pop_back();
    return bytes;
  }
  std::map<std::string, std::pair<qel::dfs::ChunkObject, std::vector<std::uint8_t>>> chunks;
  std::vector<std::size_t> validations;
  int reads = 0;
  Fault fault = Fault::None;
};

struct ExternalCluster {
  explicit ExternalCluster(rd::DfsReadConfig config = {}) : c(false, 1, 262144, config) {
    // Makes the provider turn every candidate into an external copy. The chunks are not persisted
    // in any node's store here, so the bytes can come only from TestExternal.
    c.provider->external = true;
    store = std::make_shared<TestExternal>();
    for (std::uint8_t i = 0; i < 2; ++i) {
      auto ch = ckt::blake3_chunk(64 * KiB, 80 + i);
      // One name yields one candidate per chunk. In external mode the provider overwrites the node
      // location, so the name only has to be present.
      c.provider->place(ch, {"store"});
      store->hold(ch);
      ids.push_back(ch.object.id.str());
      bodies[ids.back()] = body(ch);
    }
    // This consumes the engine in c, so tests must use this member afterwards and not c.engine.
    // The same object serves as authorizer and reader.
    engine.emplace(std::move(*c.engine).with_external_backend(store, store));
  }
  Cluster c;
  std::shared_ptr<TestExternal> store;
  std::optional<rd::DfsReadEngine> engine;
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::uint8_t>> bodies;
};

TEST(ExternalRoute, ValidatesOnceFetchesEachChunkOnceAndIgnoresTheOpLimit) {
  rd::DfsReadConfig config;
  config.max_ops_per_batch = 2;
  ExternalCluster x(config);
  // An op is chunk id, offset in the chunk, length, offset in the output. The three non-empty ops
  // fill 0..99, 100..199 and 200..249, and exceed the limit of two ops.
  const auto b = batch({{x.ids[0], 0, 100, 0},
                        {x.ids[0], 200, 100, 100},
                        {x.ids[1], 9, 0, 50},
                        {x.ids[1], 5, 50, 200}});
  std::vector<std::uint8_t> out(250, 0);
  auto r = x.engine->read_batch(b, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, expected(b, out.size(), x.bodies));
  EXPECT_EQ(x.store->validations, std::vector<std::size_t>{3});  // the empty op is skipped
  // Three ops touch two chunks; the two ranges of the first chunk share one fetch.
  EXPECT_EQ(x.store->reads, 2);
  EXPECT_EQ(x.c.provider->calls(), 1u);

  // Nothing to read: no lookup at all.
  std::vector<std::uint8_t> untouched(10, 0xee);
  ASSERT_TRUE(x.engine->read_batch(batch({{x.ids[1], 0, 0, 0}}), untouched));
  EXPECT_EQ(x.c.provider->calls(), 1u);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(10, 0xee));

  // Private native reads never use the external store.
  auto n =
      x.engine->read_batch_native_into_private_before(b, out, x.engine->clock().steady_now() + 1s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "private native read cannot use an external backend");
}

TEST(ExternalRoute, RefusalsLeaveTheOutputUntouched) {
  struct Case {
    Fault fault;
    bool node_copies;
    const char* message;
  };
  const Case cases[] = {
      {Fault::Expired, false, "external read authority expired before publication"},
      {Fault::OtherKey, false, "external read authorization returned a different object key"},
      {Fault::ShortBody, false, "verified external Chunk identity does not match the request"},
      {Fault::None, true, "committed Chunk has no readable external copy"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    ExternalCluster x;
    x.store->fault = k.fault;
    // Set before the read, because the provider consults it during the lookup; with node copies
    // the candidate keeps a plain node location.
    x.c.provider->external = !k.node_copies;
    std::vector<std::uint8_t> out(300, 0xee);
    // The op needs bytes 0..299 of 65536. ShortBody drops only byte 65535, so its refusal shows
    // that the whole chunk is checked, not just the requested range.
    auto r = x.engine->read_batch(batch({{x.ids[0], 0, 300, 0}}), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(out, std::vector<std::uint8_t>(300, 0xee));
  }
}

}  // namespace
}  // namespace external_test
