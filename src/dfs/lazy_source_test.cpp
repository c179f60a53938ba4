/*
 * Checks the limits, the exact JSON text and the request digest of lazy file specs. One helper
 * builds specs with a payload of chosen size, so a case states just the values it is about. The
 * exact texts matter because the spec is stored as an attribute value: a change of field order or
 * spacing would show up here.
 */
#include "src/dfs/lazy_source.h"

#include <gtest/gtest.h>

#include "src/dfs/request.h"
#include "src/dfs/test_support.h"

namespace qel::dfs::lazy_source {
namespace {

LazyFileSpec spec(std::uint64_t length, std::string kind, std::size_t payload = 0) {
  // Parentheses select the count-and-value constructor: payload 3 gives the bytes 7, 7, 7.
  return LazyFileSpec{length, LazyFillBinding{std::move(kind), Bytes(payload, 7)}};
}

TEST(LazyFileSpec, Validation) {
  // Limits are tested in pairs on either side: lengths 2^63 - 1 and 2^63, kinds of 128 and 129
  // characters, payloads of 16384 and 16385 bytes. The kind with an embedded zero byte passes its
  // size of 3, since a plain literal would end at that byte.
  const struct {
    LazyFileSpec spec;
    bool valid;
  } cases[] = {
      {spec(0, "k"), true},
      {spec((std::uint64_t{1} << 63) - 1, "k"), true},
      {spec(std::uint64_t{1} << 63, "k"), false},
      {spec(~0ull, "k"), false},
      {spec(1, std::string(128, 'a')), true},
      {spec(1, std::string(129, 'a')), false},
      {spec(1, ""), false},
      {spec(1, "nydus.registry-plan.v1"), true},
      {spec(1, "Z"), true},
      {spec(1, "A-z_0.9"), true},
      {spec(1, "a b"), false},
      {spec(1, "a/b"), false},
      {spec(1, "a:b"), false},
      {spec(1, "caf\xc3\xa9"), false},
      {spec(1, std::string("a\0b", 3)), false},
      {spec(1, "k", 16384), true},
      {spec(1, "k", 16385), false},
  };
  for (const auto& c : cases) {
    auto r = c.spec.validate();
    EXPECT_EQ(r.has_value(), c.valid) << c.spec.binding.kind << " " << c.spec.length;
    if (!r) {
      EXPECT_EQ(r.error().code(), qel_error::code::NODE_VFS_INVALID);
      EXPECT_EQ(r.error().message(), "invalid or oversized lazy file binding");
    }
  }
}

TEST(LazyFileSpec, JsonFormAndAttributeValue) {
  EXPECT_EQ(spec(0, "k").serialize(), R"({"length":0,"binding":{"kind":"k","payload":[]}})");
  const LazyFileSpec nydus{4096, {"nydus.registry.v1", Bytes{1, 2}}};
  const std::string value = nydus.serialize();
  EXPECT_EQ(value, R"({"length":4096,"binding":{"kind":"nydus.registry.v1","payload":[1,2]}})");
  EXPECT_EQ(*json_text(nydus), value);
  auto back = LazyFileSpec::parse(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, nydus);
  EXPECT_EQ(LazyFileSpec::parse(spec(5, "k", 16384).serialize())->binding.payload.size(), 16384u);
  // A length of -1 and a payload item of 256 are stopped by the shape checks, while the empty kind
  // and the length 2^63 get as far as validate().
  for (const char* bad :
       {"", "[]", R"({"length":1})", R"({"length":-1,"binding":{"kind":"k","payload":[]}})",
        R"({"length":1,"binding":{"kind":"k","payload":[256]}})",
        R"({"length":1,"binding":{"kind":"","payload":[]}})",
        R"({"length":9223372036854775808,"binding":{"kind":"k","payload":[]}})"}) {
    auto r = LazyFileSpec::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid or oversized lazy file binding");
  }
}

TEST(LazyFileSpec, BindRequestDigestCoversSource) {
  BindLazySourceRequest req{"n", "s", OperationId("o"), InodeId("7"), 3, spec(10, "k")};
  EXPECT_EQ(
      *json_text(req),
      R"({"caller_id":"n","caller_session_id":"s","operation_id":"o","inode_id":"7","expected_inode_revision":3,"source":{"length":10,"binding":{"kind":"k","payload":[]}}})");
  BindLazySourceRequest other = req;
  // One zero byte against an empty payload: the digest must tell them apart.
  other.source.binding.payload = {0};
  EXPECT_NE(*request_digest(req), *request_digest(other));
}

}  // namespace
}  // namespace qel::dfs::lazy_source
