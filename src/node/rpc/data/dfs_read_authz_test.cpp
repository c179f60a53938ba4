// The read authoriser's cache and its checks of the metadata server's
// replies, against a validator that answers as told and counts its calls.
// The road through a real metadata server is tests/data_plane.

#include "src/node/rpc/data/dfs_read_authz.h"

#include <gtest/gtest.h>

#include <functional>

namespace qel::node::rpc::data {
namespace {

using namespace std::chrono_literals;

// The grants' expiries and the manual clock both start here, so an expiry offset is exactly the
// time a grant has left.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// Echoes each validation back with a range and the grant's own expiry, which the authoriser
// accepts because it refuses an expiry later than the grant's, not an equal one.
struct ScriptedValidator final : DfsReadGrantValidator {
  // Edits the answer to one call (the default allows [0, 65536) until the
  // grant's own expiry).
  std::function<void(std::vector<DfsAuthorizedRead>&)> edit;
  int calls = 0;
  std::size_t last_validations = 0;

  std::optional<qel::node::metrics::ReadWorkMetrics> authorization_metrics() const override {
    return std::nullopt;
  }
  qel_error::Result<std::vector<DfsAuthorizedRead>> validate(
      const std::string& receiver, const std::string& peer,
      const std::vector<qel::dfs::DfsReadValidation>& validations, std::uint64_t epoch) override {
    ++calls;
    last_validations = validations.size();
    // These match the fixture's authoriser. A batch from another peer is refused before it gets
    // here, so node-a is the one peer to expect.
    EXPECT_EQ(receiver, "node-b");
    EXPECT_EQ(peer, "node-a");
    EXPECT_EQ(epoch, 3u);
    std::vector<DfsAuthorizedRead> out;
    for (const auto& v : validations) out.push_back({v, {{0, 65536}}, v.grant.expires_at_unix_ms});
    if (edit) edit(out);
    return out;
  }
};

// The default token has the exact length that read_authority_key demands; tests that need a
// refusal or a new key change it.
qel::dfs::DfsReadGrant grant(std::uint64_t expires_in_ms,
                             std::string token = std::string(76, 't')) {
  qel::dfs::DfsReadGrant g;
  g.namespace_id = qel::dfs::NamespaceId("default");
  g.file_version_id = qel::dfs::FileVersionId("v1");
  g.layout_root_id = qel::dfs::LayoutRootId("l1");
  g.caller_node_id = "node-a";
  g.caller_node_epoch = 9;
  g.expires_at_unix_ms = kNowMs + expires_in_ms;
  g.token = std::move(token);
  return g;
}

// A batch of one operation per (chunk, offset, length).
DfsReadRangesRequest batch(std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> ops,
                           std::uint64_t expires_in_ms = 3'600'000) {
  DfsReadRangesRequest r{"r", "a", "v1", "l1", {}, false};
  std::uint32_t i = 0;
  for (auto& [chunk, offset, length] : ops) {
    DfsChunkReadOp op;
    op.operation_index = i++;
    op.chunk_id = chunk;
    op.chunk_offset = offset;
    op.length = length;
    op.source_copy_id = "copy-" + chunk;
    // The grants within a batch are equal, so its keys differ by chunk and copy id alone.
    op.grant = grant(expires_in_ms);
    r.operations.push_back(std::move(op));
  }
  return r;
}

class Authorizer : public ::testing::Test {
 protected:
  // Time moves when a test advances it and not otherwise, so entries cannot run out in the middle
  // of a test. The steady start is unrelated to the wall start, as on a real machine.
  std::shared_ptr<qel::clock::ManualClock> clock_ = std::make_shared<qel::clock::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)),
      std::chrono::steady_clock::time_point(1h));
  std::shared_ptr<ScriptedValidator> meta_ = std::make_shared<ScriptedValidator>();
  CachedDfsReadAuthorizer authz_{"node-b", meta_, 3, clock_};

  // Gives an empty string on success and the error message otherwise, so one comparison checks
  // both the outcome and the reason.
  std::string refusal(const DfsReadRangesRequest& r, const std::string& peer = "node-a") {
    auto s = authz_.authorize(peer, r);
    return s ? "" : s.error().message();
  }
};

TEST_F(Authorizer, AsksTheServerOnlyForWhatItHasNotConfirmed) {
  EXPECT_EQ(refusal(batch({{"c1", 0, 65536}, {"c2", 0, 100}})), "");
  EXPECT_EQ(meta_->calls, 1);
  EXPECT_EQ(meta_->last_validations, 2u);
  // All covered by the cache: no call.
  EXPECT_EQ(refusal(batch({{"c1", 4096, 8192}, {"c2", 0, 100}})), "");
  // [4096, 12288) lies inside the cached [0, 65536), and c2 repeats its first range, so the count
  // stays at one.
  EXPECT_EQ(meta_->calls, 1);
  // [61440, 69632) is not inside [0, 65536): only that miss is sent.
  meta_->edit = [](auto& v) { v[0].allowed_ranges = {{0, 131072}}; };
  // The read ends at 61440 + 8192 = 69632, past the cached end of 65536. The edited answer reaches
  // 131072 and so covers it; the default answer would have been refused as imprecise. The c2
  // operation is still a hit.
  EXPECT_EQ(refusal(batch({{"c1", 61440, 8192}, {"c2", 0, 100}})), "");
  EXPECT_EQ(meta_->calls, 2);
  EXPECT_EQ(meta_->last_validations, 1u);
  // A renewed grant (another token) never meets the old entry.
  auto renewed = batch({{"c1", 0, 100}});
  // The range is already cached for c1, so the third call can come from nothing but the changed
  // token in the key.
  renewed.operations[0].grant->token = std::string(76, 'u');
  EXPECT_EQ(refusal(renewed), "");
  EXPECT_EQ(meta_->calls, 3);
}

TEST_F(Authorizer, RefusesRepliesThatAreNotTheExactCapability) {
  struct Row {
    const char* what;
    std::function<void(std::vector<DfsAuthorizedRead>&)> edit;
    const char* message;
  };
  const char* imprecise = "read authority reply is not the precise requested capability";
  const Row rows[] = {
      {"expiry past the grant's", [](auto& v) { v[0].expires_at_unix_ms += 1; }, imprecise},
      {"already expired", [](auto& v) { v[0].expires_at_unix_ms = kNowMs; }, imprecise},
      {"129 ranges",
       [](auto& v) {
         // One more than the 128 ranges an answer may hold. Any one of them would cover the
         // request, so the count alone causes the refusal.
         v[0].allowed_ranges.assign(129, {0, 65536});
       },
       imprecise},
      {"no range", [](auto& v) { v[0].allowed_ranges.clear(); }, imprecise},
      {"range too short",
       [](auto& v) {
         // Ends one byte before the requested end of 4096.
         v[0].allowed_ranges = {{0, 4095}};
       },
       imprecise},
      {"another copy", [](auto& v) { v[0].validation.copy_id = qel::dfs::CopyId("x"); }, imprecise},
      {"one entry short", [](auto& v) { v.pop_back(); }, "read authority reply is incomplete"},
  };
  // Every edit spoils one entry of three or drops one. The empty cache afterwards shows that the
  // correct entries of a refused reply are not kept either.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    meta_->edit = row.edit;
    EXPECT_EQ(refusal(batch({{"c1", 0, 4096}, {"c2", 0, 4096}, {"c3", 0, 4096}})), row.message);
    EXPECT_EQ(authz_.cached_entries(), 0u);
  }
}

TEST_F(Authorizer, RefusesBeforeAskingTheServer) {
  struct Row {
    const char* what;
    std::function<void(DfsReadRangesRequest&)> edit;
    std::string peer;
    const char* message;
  };
  // Each row breaks one rule of an otherwise valid batch. The expired grant is caught by the
  // request check, before any key is built, which is why its message differs from those of the
  // oversized id and the short token.
  const Row rows[] = {
      {"token of 75 bytes", [](auto& r) { r.operations[0].grant->token.pop_back(); }, "node-a",
       "read authority identity exceeds its bounded budget"},
      {"chunk id of 513 bytes", [](auto& r) { r.operations[0].chunk_id = std::string(513, 'c'); },
       "node-a", "read authority identity exceeds its bounded budget"},
      {"grant of another peer", [](auto&) {}, "node-c", "read capability belongs to another peer"},
      {"expired grant", [](auto& r) { r.operations[0].grant->expires_at_unix_ms = kNowMs; },
       "node-a", "DFS read operation grant identity or expiry is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = batch({{"c1", 0, 4096}});
    row.edit(r);
    EXPECT_EQ(refusal(r, row.peer), row.message);
  }
  // Checked once after the loop, as no row may have reached the validator.
  EXPECT_EQ(meta_->calls, 0);
  EXPECT_EQ(DenyDfsReadAuthorizer().authorize("node-a", batch({{"c1", 0, 1}})).error().message(),
            "DFS read grant authority is not wired; peer reads are denied");
}

TEST_F(Authorizer, EntriesLiveAtMostFiveSecondsAndNeverPastTheServersExpiry) {
  struct Row {
    std::uint64_t expires_in_ms;
    std::chrono::milliseconds used_until;
  };
  // The first grant has less time left than the five-second cap, so its expiry decides. The second
  // has far more, so the cap decides.
  for (const Row row : {Row{1200, 1200ms}, Row{3'600'000, 5000ms}}) {
    SCOPED_TRACE(row.expires_in_ms);
    // The clock is not reset between rows: the second starts 1200 ms later, and its grant still
    // has 3,598,800 ms left. The chunk id carries the row's number to keep the two keys apart.
    const auto r = batch({{"life-" + std::to_string(row.expires_in_ms), 0, 10}}, row.expires_in_ms);
    const int before = meta_->calls;
    ASSERT_EQ(refusal(r), "");
    // One millisecond before the limit the entry must still answer, so the count stays at the
    // single call of the first request.
    clock_->advance(row.used_until - 1ms);
    ASSERT_EQ(refusal(r), "");
    EXPECT_EQ(meta_->calls, before + 1);
    clock_->advance(1ms);
    // At the limit itself the 1200 ms grant has expired, and the request is refused without a
    // call. The other grant is still good, but its entry is swept, so the server is asked a second
    // time.
    ASSERT_EQ(refusal(r), row.expires_in_ms == 1200
                              ? "DFS read operation grant identity or expiry is invalid"
                              : "");
    EXPECT_EQ(meta_->calls, before + (row.expires_in_ms == 1200 ? 1 : 2));
  }
}

TEST_F(Authorizer, AFullCacheEvictsOneEntryForANewKeyAndNoneForAKnownOne) {
  // Eight batches of 128 distinct keys fill the cache to its limit of 1024. The clock stands
  // still, so the sweep removes none of them.
  for (int i = 0; i < 1024; i += 128) {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> ops;
    for (int j = i; j < i + 128; ++j) ops.emplace_back("k" + std::to_string(j), 0, 1);
    ASSERT_EQ(refusal(batch(ops)), "");
  }
  EXPECT_EQ(authz_.cached_entries(), 1024u);
  // The earlier request for k5 asked for one byte, but the entry holds the full allowed range [0,
  // 65536), so this larger read is covered.
  ASSERT_EQ(refusal(batch({{"k5", 0, 65536}})), "");  // a hit
  ASSERT_EQ(refusal(batch({{"new", 0, 1}})), "");
  EXPECT_EQ(authz_.cached_entries(), 1024u);
  // Re-inserting a key the cache holds (a miss on its range) evicts none.
  meta_->edit = [](auto& v) { v[0].allowed_ranges = {{0, 65536}, {65536, 65536}}; };
  // Byte 65536 is just outside the range stored for this key, so the server is asked and the entry
  // replaced. Evicting some other entry first would leave 1023.
  ASSERT_EQ(refusal(batch({{"new", 65536, 1}})), "");
  EXPECT_EQ(authz_.cached_entries(), 1024u);
}

TEST(ReadAuthorityKey, IsTheCompactJsonOfGrantChunkAndCopy) {
  qel::dfs::DfsReadValidation v;
  v.grant = grant(1);
  // A quote, a newline and a control character exercise the three forms of escape seen in the
  // expected text.
  v.grant.namespace_id = qel::dfs::NamespaceId("n\"s\n\x01");
  v.grant.fence = 4;
  v.chunk_id = qel::dfs::ChunkId("c");
  v.copy_id = qel::dfs::CopyId("p");
  auto key = read_authority_key(v);
  ASSERT_TRUE(key) << key.error().display();
  // Pins the exact text, field order and lack of spaces included. The expiry is kNowMs plus the
  // one millisecond given to grant.
  EXPECT_EQ(*key,
            "[{\"namespace_id\":\"n\\\"s\\n\\u0001\",\"file_version_id\":\"v1\","
            "\"layout_root_id\":\"l1\",\"caller_node_id\":\"node-a\",\"caller_node_epoch\":9,"
            "\"expires_at_unix_ms\":1700000000001,\"fence\":4,\"token\":\"" +
                std::string(76, 't') + "\"},\"c\",\"p\"]");
}

}  // namespace
}  // namespace qel::node::rpc::data
