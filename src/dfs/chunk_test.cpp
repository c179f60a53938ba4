/*
 * Pins the chunk id grammar, the rules tying a record to its id, external object keys and the
 * exact bytes and JSON of a stored chunk record. Ids are assembled from shared constants for
 * digest, generation and the last CRC32C field, and two builders wrap them in records with a zero
 * digest. Tables then vary one part of an id at a time, so a failing row points at one rule. The
 * last test ties byte offsets to fields.
 */
#include "src/dfs/chunk.h"

#include <gtest/gtest.h>

#include "src/dfs/test_support.h"

namespace qel::dfs {
namespace {

using testing::expect_json_canonical;
using testing::expect_store_round_trip;
using testing::to_hex;

// The hex text of an all-zero digest, matching the DigestBytes{} that the builders put in their
// records.
const std::string Z(64, '0');
// First 32 hex digits of BLAKE3("abc") (b3sum).
const std::string G = "6437b3ac38465133ffb63b75273a8db5";
// Fills the second 32-digit field of CRC32C ids; its digits are checked for form only.
const std::string R = "0123456789abcdef0123456789abcdef";

// Length is passed apart from the id so that a test can make the two disagree.
ChunkObject blake3_object(std::string id, std::uint64_t length) {
  return ChunkObject{
      ChunkId(std::move(id)), length, {DigestAlgorithm::Blake3, {}}, ChunkEncoding::Raw};
}

ChunkObject crc_object(std::string id, std::uint64_t length) {
  return ChunkObject{
      ChunkId(std::move(id)), length, {DigestAlgorithm::Crc32cSegmentsV1, {}}, ChunkEncoding::Raw};
}

TEST(ChunkIds, WorkedExamples) {
  EXPECT_EQ(ChunkObject::generation_id("abc"), G);
  const ChunkId gen = ChunkObject::generational_blake3_id("abc", DigestBytes{}, 4194304);
  EXPECT_EQ(gen.str(), "blake3-v2-" + G + "-" + Z + "-4194304");
  // 10 characters of prefix, 32 of generation, 64 of digest, 7 of length and two hyphens make 115.
  // The plain form is 7 + 64 + 1 + 7 = 79.
  EXPECT_EQ(gen.str().size(), 115u);
  EXPECT_EQ(("blake3-" + Z + "-4194304").size(), 79u);

  const ChunkObject plain = blake3_object("blake3-" + Z + "-4194304", 4194304);
  EXPECT_EQ(plain.write_generation(), std::nullopt);
  // The record's length 0 contradicts its id, yet the generation is still found because
  // write_generation reads the id alone.
  EXPECT_EQ(blake3_object(gen.str(), 0).write_generation(), G);
  EXPECT_EQ(crc_object("crc32c-v2-" + G + "-" + R, 1).write_generation(), G);

  for (const ChunkId& id : {plain.id, gen}) {
    auto parsed = ChunkObject::from_content_addressed_id(id);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, plain.id == id ? plain : blake3_object(gen.str(), 4194304));
  }
  auto key = external_object_key("s1", "g1", plain);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "qel/v2/s1/g1/chunks/00/blake3-" + Z + "-4194304");
}

// The length rows cover the largest 64-bit value, one past it, leading zeros, signs and an absent
// number. The others shorten, lengthen or upper-case a digest or generation by one digit.
TEST(ChunkIds, ParsesOnlyWellFormedBlake3Ids) {
  const struct {
    std::string id;
    bool parses;
  } cases[] = {
      {"blake3-" + Z + "-0", true},
      {"blake3-" + Z + "-18446744073709551615", true},
      {"blake3-" + Z + "-18446744073709551616", false},
      {"blake3-" + Z + "-00", false},
      {"blake3-" + Z + "-05", false},
      {"blake3-" + Z + "-+0", false},
      {"blake3-" + Z + "--1", false},
      {"blake3-" + Z + "-", false},
      {"blake3-" + Z, false},
      {"blake3-" + Z.substr(1) + "-1", false},
      {"blake3-" + Z + "0-1", false},
      {"blake3-" + Z.substr(1) + "A-1", false},
      {"blake3-" + Z + "-1-2", false},
      {"blake3-v2-" + G + "-" + Z + "-7", true},
      {"blake3-v2-" + G.substr(1) + "-" + Z + "-7", false},
      {"blake3-v2-" + G + "0-" + Z + "-7", false},
      {"blake3-v2-" + G.substr(0, 31) + "A-" + Z + "-7", false},
      // 31 digits then a hyphen: never re-read as a content-addressed id.
      {"blake3-v2-" + G.substr(1) + "-" + Z + "-7", false},
      {"blake3-v2-", false},
      {"Blake3-" + Z + "-1", false},
      {"crc32c-v2-" + G + "-" + R, false},
  };
  for (const auto& c : cases) {
    // Both entry points are run on every row, as the second must refuse exactly what the parser
    // refuses.
    EXPECT_EQ(content_addressed_parts(c.id).has_value(), c.parses) << c.id;
    EXPECT_EQ(ChunkObject::from_content_addressed_id(ChunkId(c.id)).has_value(), c.parses) << c.id;
  }
  // The largest length has to survive parsing without being cut or wrapped.
  EXPECT_EQ(content_addressed_parts("blake3-" + Z + "-18446744073709551615")->length, ~0ull);
  EXPECT_EQ(content_addressed_parts("blake3-v2-" + G + "-" + Z + "-7")->generation, G);
}

// A well-formed id has 10 + 32 + 1 + 32 = 75 characters. The row with a hyphen inside the last
// field keeps that total, so it fails on the character and not on the length.
TEST(ChunkIds, Crc32cGenerations) {
  const struct {
    std::string id;
    bool has_generation;
  } cases[] = {
      {"crc32c-v2-" + G + "-" + R, true},
      {"crc32c-v2-" + G + "-" + R.substr(1), false},  // 74 characters
      {"crc32c-v2-" + G + "-" + R + "0", false},      // 76 characters
      {"crc32c-v2-" + G + "-" + R.substr(0, 31) + "A", false},
      {"crc32c-v2-" + G + "-" + R.substr(0, 16) + "-" + R.substr(0, 15), false},
      {"crc32c-v2-" + G, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc_object(c.id, 1).write_generation().has_value(), c.has_generation) << c.id;
  }
}

TEST(ChunkIds, ValidImmutableIdentity) {
  const std::string crc_id = "crc32c-v2-" + G + "-" + R;
  const std::string plain_id = "blake3-" + Z + "-4194304";
  const std::string gen_id = "blake3-v2-" + G + "-" + Z + "-4194304";
  ChunkObject wrong_digest = blake3_object(plain_id, 4194304);
  // Id and length still agree, so only the digest comparison can reject this record.
  wrong_digest.content_digest.bytes[31] = 1;
  const struct {
    ChunkObject object;
    bool valid;
  } cases[] = {
      {crc_object(crc_id, 0), false},
      {crc_object(crc_id, 1), true},
      {crc_object(crc_id, 4194304), true},
      {crc_object(crc_id, 4194305), false},
      {crc_object(gen_id, 4194304), true},
      {crc_object(plain_id, 4194304), false},
      {blake3_object(plain_id, 4194304), true},
      {blake3_object(gen_id, 4194304), true},
      {blake3_object(plain_id, 4194303), false},
      {blake3_object("blake3-" + Z + "-0", 0), true},
      {blake3_object(crc_id, 1), false},
      {wrong_digest, false},
  };
  // The CRC32C rows step over both ends of the length range, 0 to 1 and 4194304 to 4194305. The
  // BLAKE3 row of length 0 shows that the lower bound belongs to CRC32C records alone.
  for (const auto& c : cases) {
    EXPECT_EQ(c.object.valid_immutable_identity(), c.valid) << c.object.id.str();
  }
}

TEST(ChunkIds, ExternalStoreIdentity) {
  for (const char* good : {"A-z_0.9", "...", ".a", "s1"}) {
    EXPECT_TRUE(validate_external_store_identity(good, "g").has_value()) << good;
    EXPECT_TRUE(validate_external_store_identity("s", good).has_value()) << good;
  }
  // The two-byte UTF-8 letter is refused because neither of its bytes is in the ASCII set.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "\xc3\xa9", "a:b"}) {
    auto r = validate_external_store_identity(bad, "g");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), qel_error::code::CLIENT_ARGUMENT_INVALID);
    EXPECT_EQ(r.error().message(), "invalid external store identity");
    EXPECT_FALSE(validate_external_store_identity("s", bad).has_value()) << bad;
  }
  // The store identity is checked before the chunk id is looked at.
  auto bad_store = external_object_key("..", "g", crc_object("x", 1));
  // The chunk id "x" is malformed as well, so this message proves which check came first.
  EXPECT_EQ(bad_store.error().message(), "invalid external store identity");
  // The id is well formed but holds no BLAKE3 digest from which the key's directory could be
  // taken.
  auto bad_chunk = external_object_key("s", "g", crc_object("crc32c-v2-" + G + "-" + R, 1));
  EXPECT_EQ(bad_chunk.error().message(), "invalid external chunk identity");
  EXPECT_EQ(bad_chunk.error().code(), qel_error::code::CLIENT_ARGUMENT_INVALID);
  auto digest = DigestBytes{};
  digest[0] = 0xab;
  auto gen = external_object_key(
      "s", "g", blake3_object(ChunkObject::generational_blake3_id("w", digest, 9).str(), 9));
  ASSERT_TRUE(gen.has_value());
  EXPECT_TRUE(gen->starts_with("qel/v2/s/g/chunks/ab/blake3-v2-")) << *gen;
}

TEST(ChunkObjectForms, GoldenBytesJsonAndRoundTrip) {
  const ChunkObject plain = blake3_object("blake3-" + Z + "-4194304", 4194304);
  const Bytes bytes = *store_encode(plain);
  ASSERT_EQ(bytes.size(), 118u);
  // 4f is the id length 79, and 80808002 is 4194304 in groups of seven bits, lowest first. The
  // algorithm index, 32 digest bytes without a count and the encoding index follow: 1 + 79 + 4 + 1
  // + 32 + 1 = 118.
  EXPECT_EQ(to_hex(bytes), "4f" + to_hex(to_bytes(plain.id.str())) + "80808002" + "00" +
                               std::string(64, '0') + "00");
  // BLAKE3 of those 118 bytes, computed with b3sum.
  EXPECT_EQ(qel::blake3::to_hex(store_digest(plain)),
            "6a31946104b5e2d128c60d04ab8772f318554ad03752b7e5ec595b3c581dae37");
  std::string zeros = "0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  EXPECT_EQ(*json_text(plain),
            R"({"id":")" + plain.id.str() +
                R"(","length":4194304,"content_digest":{"algorithm":"Blake3","bytes":[)" + zeros +
                R"(]},"encoding":"Raw"})");
  const ChunkObject crc = crc_object("crc32c-v2-" + G + "-" + R, 77);
  // Skips two hex digits for the id's length, 150 for its 75 characters and two for the length 77,
  // landing on the algorithm index.
  EXPECT_EQ(to_hex(*store_encode(crc)).substr(2 + 150 + 2, 2), "01");
  expect_store_round_trip(plain);
  expect_store_round_trip(crc);
  expect_json_canonical(crc);

  Bytes bad = bytes;
  // Offset 84 is 1 + 79 + 4, just past the id and the length; offset 117 below is the last byte.
  bad[84] = 0x02;  // digest algorithm index beyond Crc32cSegmentsV1
  EXPECT_FALSE(store_decode<ChunkObject>(bad).has_value());
  bad = bytes;
  bad[117] = 0x01;  // encoding other than Raw
  EXPECT_FALSE(store_decode<ChunkObject>(bad).has_value());
}

}  // namespace
}  // namespace qel::dfs
