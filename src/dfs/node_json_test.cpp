// Reading back the JSON forms of chunk objects and copy records, and the
// replica failure settings from the wire.
#include "src/dfs/node_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::dfs::node_json {
namespace {

// Element i has the value i, so bytes_json(3) is "[0,1,2]" and a test can tell from a byte's value
// which position it was read from.
std::string bytes_json(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
  return s + "]";
}

// The default of 32 is the length the reader accepts; ReaderRules passes 31 and 33 to get the
// length failure.
std::string digest(int n = 32) { return R"({"algorithm":"Blake3","bytes":)" + bytes_json(n) + "}"; }

const std::string kNode =
    R"({"Node":{"node_id":"n1","node_epoch":3,"device_id":"d1","device_epoch":4,"catalog_revision":5}})";

// Role, location and state are spliced in as raw JSON, so a string value must bring its own
// quotes. An empty role leaves out the whole key instead of writing an empty value, and
// with_digest = false drops the last key in the same way.
std::string copy(const std::string& role, const std::string& location, const std::string& state,
                 bool with_digest = true) {
  std::string s = R"({"id":"cache:ab","chunk_id":"c1",)";
  if (!role.empty()) s += R"("role":)" + role + ",";
  s += R"("location":)" + location + R"(,"state":)" + state + R"(,"persisted_bytes":7)";
  if (with_digest) s += R"(,"verified_digest":)" + digest();
  return s + "}";
}

TEST(NodeJson, WrittenFormsReadBack) {
  ChunkObject c;
  c.id = ChunkId(std::string("blake3-abc-1"));
  c.length = 4096;
  c.content_digest.algorithm = DigestAlgorithm::Crc32cSegmentsV1;
  // The last byte at its highest value would expose a digest cut short or a byte read as signed.
  c.content_digest.bytes[31] = 255;
  auto text = json_text(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*read_chunk_object(*text), c);

  CopyRecord r;
  r.id = CopyId(std::string("cache:1"));
  r.chunk_id = c.id;
  // Not the default role, so a role lost in writing or reading would make the comparison fail.
  r.role = CopyRole::ExternalCommitted;
  r.location = CopyLocation::External{"s3", "qel/v2/x", "rev"};
  r.state = CopyState::Corrupt;
  r.persisted_bytes = 9;
  auto copy_text = json_text(r);
  ASSERT_TRUE(copy_text);
  EXPECT_EQ(*read_copy_record(*copy_text), r);
}

TEST(NodeJson, ReaderRules) {
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // The duplicate-key text also lacks the other required keys, which shows that a repeated key is
  // reported before missing ones. The extra key is inserted at index 1, just after the opening
  // brace, and its object value has to be skipped as a whole.
  const std::vector<Case> cases = {
      {"role defaults", copy("", kNode, R"("Ready")"), nullptr},
      {"state as a null-valued object", copy("", kNode, R"({"Ready":null})"), nullptr},
      {"array form",
       R"(["cache:ab","c1","VerifiedCache",)" + kNode + R"(,"Staging",7,)" + digest() + "]",
       nullptr},
      {"extra key ignored", copy("", kNode, R"("Ready")").insert(1, R"("x":{"y":1},)"), nullptr},
      {"missing digest", copy("", kNode, R"("Ready")", false), "missing field `verified_digest`"},
      {"lower-case variant", copy("", kNode, R"("ready")"),
       "unknown variant `ready`, expected one of `Staging`, `Ready`, `Corrupt`, `Deleting`"},
      {"location as a string", copy("", R"("Node")", R"("Ready")"),
       "invalid type: unit variant, expected struct variant CopyLocation::Node"},
      {"node without catalog_revision",
       copy("", R"({"Node":{"node_id":"n","node_epoch":1,"device_id":"d","device_epoch":2}})",
            R"("Ready")"),
       "missing field `catalog_revision`"},
      {"duplicate key", R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {"not a record", R"("text")", "invalid type: string \"text\", expected struct CopyRecord"},
      {"wrong field type",
       R"({"id":"c","chunk_id":"c1","location":)" + kNode +
           R"(,"state":"Ready","persisted_bytes":"7","verified_digest":)" + digest() + "}",
       "invalid type: string \"7\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_copy_record(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    // Ends the test on a wrongly accepted record, because error() below needs a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), qel_error::code::NODE_STORAGE_INVALID);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The unknown key sits between known ones, so skipping it must leave the reader in place for the
  // digest that follows.
  auto chunk = read_chunk_object(R"({"id":"c","length":1,"extra":0,"content_digest":)" + digest() +
                                 R"(,"encoding":"Raw"})");
  ASSERT_TRUE(chunk) << chunk.error().display();
  EXPECT_EQ(chunk->content_digest.bytes[31], 31);
  for (int n : {31, 33}) {
    auto d = read_content_digest(digest(n));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(),
              "invalid length " + std::to_string(n) + ", expected an array of length 32");
  }
  // Each required key is present here, so the repeated id is the one reason to refuse the text,
  // even though it comes last.
  EXPECT_EQ(read_chunk_object(R"({"id":"c","length":1,"content_digest":)" + digest() +
                              R"(,"encoding":"Raw","id":"d"})")
                .error()
                .message(),
            "duplicate field `id`");
}

// Wire numbers are one above the enum values: 1 gives Degrade (0) and 2 gives Strict (1), so a
// wire number cannot be cast straight to ReplicaFailurePolicy.
TEST(NodeJson, ReplicaFailureFromWire) {
  using W = WireReplicaFailureConfig;
  struct Case {
    std::optional<W> wire;
    const char* error;
  };
  // 65536 is one more than the 16-bit result field can hold; narrowing it without the range check
  // would give 0.
  const std::vector<Case> cases = {
      {std::nullopt, "DFS replica failure config is required"},
      {W{0, 0}, "DFS replica failure policy is invalid"},  // policy checked first
      {W{3, 1}, "DFS replica failure policy is invalid"},
      {W{1, 0}, "DFS min_degraded_copies is invalid"},
      {W{2, 65536}, "DFS min_degraded_copies is invalid"},
  };
  for (const auto& c : cases) {
    auto r = replica_failure_from_wire(c.wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_PROTOCOL_VIOLATION);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The accepted calls use both ends of the copy range, 65535 here and 1 below.
  auto ok = replica_failure_from_wire(W{2, 65535});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->policy, ReplicaFailurePolicy::Strict);
  EXPECT_EQ(ok->min_degraded_copies, 65535);
  EXPECT_EQ(replica_failure_from_wire(W{1, 1})->policy, ReplicaFailurePolicy::Degrade);
}

}  // namespace
}  // namespace qel::dfs::node_json
