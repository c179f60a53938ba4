/*
 * Checks the stored formats at their edges: exact sizes, round trips, and inputs one byte or one
 * unit beyond a limit. Error codes and messages are compared literally, so a changed text or a
 * changed order of checks in the code under test fails here.
 */
#include "src/meta/store/kv_log/formats.h"

#include <gtest/gtest.h>

namespace qel::meta::store::kv_log {
namespace {

namespace code = qel_error::code;

TEST(KvFormats, LayoutRefusals) {
  StoreIdentity id;
  id.store_id[0] = 1;
  id.incarnation[15] = 9;
  Bytes layout = encode_layout(id);
  ASSERT_EQ(layout.size(), 54u);
  EXPECT_EQ(decode_layout("redis", layout).value(), id);

  Bytes v2 = layout;
  // Byte 5 is the low half of the big-endian version, so this turns version 1 into 2.
  v2[5] = 2;
  auto r = decode_layout("redis", v2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), code::STORAGE_FORMAT_INCOMPATIBLE);
  EXPECT_NE(r.error().message().find("unsupported format version 2"), std::string::npos);
  // Ten bytes are too few for a layout, yet the version error must win because the version is
  // checked before the full length.
  v2.resize(10);
  EXPECT_EQ(decode_layout("redis", v2).error().code(), code::STORAGE_FORMAT_INCOMPATIBLE);
  layout.pop_back();
  EXPECT_EQ(decode_layout("etcd", layout).error().message(),
            "Meta operation log: etcd layout key is not an QEL Meta log");
}

TEST(KvFormats, TipPointerAndStub) {
  EXPECT_EQ(decode_tip(std::nullopt).value(), LogTip{});
  EXPECT_EQ(decode_tip(Bytes(39)).error().message(), "Meta operation log: tip key length");
  EXPECT_FALSE(decode_tip(Bytes(41)));

  Pointer p;
  p.anchor = LogTip{1200, Hash32{7}};
  p.revision = 5;
  p.length = 999;
  p.digest = Hash32{3};
  p.term = 7;
  p.chunks = 2;
  const Bytes v = p.encode();
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(Pointer::decode(v).value(), p);
  // A pointer begins with its anchor in tip form.
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 40), encode_tip(p.anchor));
  EXPECT_EQ(p.id(), "7-1200");

  Stub s{3, 42, 5, 1000, Hash32{1}};
  EXPECT_EQ(Stub::decode(s.encode()).value(), s);
  Bytes longer = s.encode();
  // With one extra byte the value no longer counts as a stub.
  longer.push_back(0);
  EXPECT_FALSE(Stub::decode(longer));
}

TEST(KvFormats, KeyParsers) {
  EXPECT_EQ(chunk_term("3-0"), 3u);
  EXPECT_EQ(chunk_term("x-0"), std::nullopt);
  EXPECT_EQ(chunk_term("30"), std::nullopt);
  EXPECT_EQ(chunk_id_of("m", "m/chunk/7-1200/000003"), "7-1200");
  EXPECT_EQ(chunk_id_of("m", "m/chunk/7-1200"), std::nullopt);
  EXPECT_EQ(chunk_id_of("m", "m/part/1/2/000000"), std::nullopt);
  const std::string part = "m/" + part_name(1, 2, 0);
  EXPECT_EQ(part_owner_of("m", part), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(part_owner_of("m", "m/part/1a/2/000000"), std::nullopt);
  EXPECT_EQ(parse_decimal("+12"), 12u);
  EXPECT_EQ(parse_decimal("+"), std::nullopt);
  // One more than the largest 64-bit value.
  EXPECT_EQ(parse_decimal("18446744073709551616"), std::nullopt);
}

TEST(KvFormats, OptionsAndQuota) {
  struct Case {
    KvLogOptions o;
    const char* message;
  };
  // The rows break, in turn, the lower and upper record bounds, batch against record, and WAL
  // against batch. The last row breaks the WAL and checkpoint bounds together and expects the
  // message of the check that runs first.
  const Case cases[] = {
      {{255, 1000, 1000, 256}, "Meta operation log: invalid finite record/batch/WAL limits"},
      {{1ull << 32, 1ull << 32, 1ull << 32, 256},
       "Meta operation log: invalid finite record/batch/WAL limits"},
      {{1000, 999, 5000, 256}, "Meta operation log: invalid finite record/batch/WAL limits"},
      {{1000, 2000, 1999, 256}, "Meta operation log: invalid finite record/batch/WAL limits"},
      {{1000, 2000, 1999, 255}, "Meta operation log: invalid finite checkpoint limits"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.validate().error().message(), c.message);
  // These limits need exactly 4294967296 bytes, so one byte less warns and equality does not.
  const KvLogOptions o{1 << 16, 1 << 20, 1ull << 30, 1ull << 30};
  EXPECT_TRUE(etcd_quota_warning(4294967295ull, o));
  EXPECT_FALSE(etcd_quota_warning(4294967296ull, o));
}

}  // namespace
}  // namespace qel::meta::store::kv_log
