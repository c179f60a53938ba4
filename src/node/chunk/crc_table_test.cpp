#include "src/node/chunk/crc_table.h"

#include <gtest/gtest.h>

#include "src/node/chunk/record.h"
#include "src/node/chunk/test_support.h"

namespace crc = qel::node::chunk_crc32c;
using qel::node::chunk::parse_crc_table;

// The writer's bytes read back to the same table, whatever the checksums'
// widths; the table still proves its chunk after the round trip.
TEST(CrcTableJson, WriterOutputReadsBack) {
  const auto staged = qel::node::chunk::testing::crc_chunk(32768 * 3 + 5, 4);
  crc::CrcTable edge{1, 4194304, 32768, std::vector<std::uint32_t>(128, 0xffffffffu)};
  edge.checksums[0] = 0;
  for (const crc::CrcTable& t : {*staged.crc_table, edge}) {
    std::string text;
    crc::json_append(t, text);
    auto back = parse_crc_table(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
  }
  std::string text;
  crc::json_append(*staged.crc_table, text);
  EXPECT_TRUE(crc::table_matches(staged.object, *parse_crc_table(text)));
}

// Other key orders, unknown keys and the array form read; missing, repeated,
// mistyped and out-of-range values do not. Invariants are not checked here.
TEST(CrcTableJson, ReaderAcceptsOnlyTheForm) {
  const crc::CrcTable t{1, 5, 32768, {7, 8}};
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"format":1,"length":5,"segment_bytes":32768,"checksums":[7,8]})", true},
      {R"({"checksums":[7,8],"segment_bytes":32768,"length":5,"format":1})", true},
      {R"({"format":1,"x":{"y":[1]},"length":5,"segment_bytes":32768,"checksums":[7,8]})", true},
      {R"([1,5,32768,[7,8]])", true},
      {R"({"format":1,"length":5,"segment_bytes":32768})", false},
      {R"({"format":1,"length":5,"segment_bytes":32768,"checksums":[7,8],"format":1})", false},
      {R"([1,5,32768])", false},
      {R"([1,5,32768,[7,8],0])", false},
      {R"({"format":-1,"length":5,"segment_bytes":32768,"checksums":[7,8]})", false},
      {R"({"format":4294967296,"length":5,"segment_bytes":32768,"checksums":[7,8]})", false},
      {R"({"format":1,"length":5,"segment_bytes":32768,"checksums":[7,4294967296]})", false},
      {R"({"format":1,"length":-5,"segment_bytes":32768,"checksums":[7,8]})", false},
      {R"({"format":1,"length":5.5,"segment_bytes":32768,"checksums":[7,8]})", false},
      {R"({"format":"1","length":5,"segment_bytes":32768,"checksums":[7,8]})", false},
      {R"({"format":1,"length":5,"segment_bytes":32768,"checksums":7})", false},
      {R"({"format":1,"length":5,"segment_bytes":32768,"checksums":[7,8]} x)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto got = parse_crc_table(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, t) << c.text;
    }
  }
  // Reading does not judge the table: a wrong format number still reads.
  auto odd = parse_crc_table(R"({"format":2,"length":0,"segment_bytes":1,"checksums":[]})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->format, 2u);
}
