/*
 * Tests the shared allowance of a record decision and the bounded sequences used outside it. The
 * budget cases work at the exact edges of the item and byte limits, and tell by the message which
 * limit refused. The decoding cases feed announced counts that the input cannot hold, or that
 * exceed a limit, and tell the two apart by the failure returned.
 */
#include "src/meta/store/records/budget.h"

#include <gtest/gtest.h>

#include "src/meta/store/records/record.h"

namespace qel::meta::store::records {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RecordBudget, ChargedSizesArePowersOfTwo) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {131072, 131072}, {131073, 262144}};
  for (auto [n, want] : cases) {
    std::uint64_t got = 0;
    ASSERT_TRUE(charged_size(n, &got));
    EXPECT_EQ(got, want) << n;
  }
  std::uint64_t dummy = 0;
  EXPECT_FALSE(charged_size((std::uint64_t{1} << 63) + 1, &dummy));
}

TEST(RecordBudget, ListsShareItemsAndBytes) {
  RecordBudget b;
  // 131,072 pool elements at 224 bytes cost 29,360,128, which leaves 1,048,576; the 8,192 changes
  // at 88 bytes need only 720,896 of that.
  ASSERT_TRUE(b.charge_existing(ListKind::Pool, 131072));
  EXPECT_EQ(b.bytes(), 1048576u);
  EXPECT_TRUE(b.charge_existing(ListKind::Changes, 8192));

  RecordBudget c;
  ASSERT_TRUE(c.charge_existing(ListKind::Pool, 131072));
  // 16,384 changes cost 1,441,792 bytes, more than the 1,048,576 left.
  auto too_many_changes = c.charge_existing(ListKind::Changes, 16384);
  ASSERT_FALSE(too_many_changes);
  EXPECT_EQ(too_many_changes.error().message(), "canonical vector byte budget exceeded");
  EXPECT_EQ(c.bytes(), 1048576u);  // a failed charge changes nothing

  RecordBudget d;
  // One element more doubles the charged size to 262,144. That still meets the item limit, so the
  // byte limit is the one that refuses.
  auto big_pool = d.charge_existing(ListKind::Pool, 131073);
  ASSERT_FALSE(big_pool);
  EXPECT_EQ(big_pool.error().message(), "canonical vector byte budget exceeded");

  RecordBudget e;
  // Uses up every item but only 8,388,608 bytes, so the next charge can fail on items alone.
  ASSERT_TRUE(e.charge_existing(ListKind::NodeEpochs, 262144));
  auto no_items = e.charge_existing(ListKind::Outcomes, 1);
  ASSERT_FALSE(no_items);
  EXPECT_EQ(no_items.error().message(), "canonical combined item budget exceeded");

  RecordBudget f;
  // Calls charge directly, without rounding, so that the multiplication by 224 overflows 64 bits.
  auto overflow = f.charge(ListKind::Pool, std::uint64_t{1} << 62);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "canonical vector charge overflow");
}

TEST(RecordBudget, ReserveChargesOnlyTheRoomItAdds) {
  RecordBudget b;
  std::vector<int> v;
  ASSERT_TRUE(b.reserve(ListKind::Changes, v, 0));
  EXPECT_EQ(v.capacity(), 0u);
  ASSERT_TRUE(b.reserve(ListKind::Changes, v, 1));
  EXPECT_EQ(v.capacity(), 1u);
  EXPECT_EQ(b.items(), RecordBudget::kItems - 1);
  // Five rounds up to eight; one is already paid for, so seven more are charged.
  ASSERT_TRUE(b.reserve(ListKind::Changes, v, 5));
  EXPECT_EQ(v.capacity(), 8u);
  EXPECT_EQ(b.items(), RecordBudget::kItems - 8);
  EXPECT_EQ(b.bytes(), RecordBudget::kBytes - 8 * 88);
  ASSERT_TRUE(b.reserve(ListKind::Changes, v, 8));
  EXPECT_EQ(b.items(), RecordBudget::kItems - 8);
}

TEST(RecordBudget, ForgedCountsAreNotTrusted) {
  // A decision whose pool claims 1,000,000 values in a few bytes of input.
  Bytes rec = {0x00, 0x03, 0x01, 'c',  0x01, 'r',  0x1f,
               0x07, 0x08, 0x00, 0x00, 0xc0, 0x84, 0x3d,  // 1,000,000
               0x00, 0x11, 0x05};
  codec::Reader r(rec);
  auto d = Record::decode(r);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), codec::DecodeFailure::UnexpectedEnd);

  // A count that the input could hold but that doubling takes past the
  // budget fails with the generic failure.
  Bytes many = {0x00, 0x03, 0x01, 'c', 0x01, 'r', 0x1f, 0x07, 0x08, 0x00, 0x00};
  codec::VectorSink s(many);
  // 140,000 rounds up to 262,144 elements, or 58,720,256 bytes at the pool's 224 each, above the
  // 30,408,704 allowed.
  s.uvarint(140000);
  for (int i = 0; i < 140000; ++i) {
    many.push_back(0x00);
    many.push_back(0x11);
    many.push_back(0x05);
  }
  codec::Reader r2(many);
  auto d2 = Record::decode(r2);
  ASSERT_FALSE(d2);
  EXPECT_EQ(d2.error(), codec::DecodeFailure::InvalidValue);
}

TEST(RecordBudget, BoundedSequences) {
  auto list = [](std::uint64_t count, std::size_t present) {
    Bytes b;
    codec::VectorSink s(b);
    s.uvarint(count);
    b.resize(b.size() + present, 0x01);
    return b;
  };
  auto read = [](const Bytes& b) {
    codec::Reader r(b);
    return bounded_items::read<std::uint8_t>(r, [](codec::Reader& rr) { return rr.byte(); });
  };
  EXPECT_TRUE(read(list(65536, 65536)));
  EXPECT_EQ(read(list(65537, 65537)).error(), codec::DecodeFailure::InvalidValue);
  // Refused before any element is read: the input is long enough to hold it.
  Bytes claim = list(70000, 70000);
  // The count 70,000 takes three bytes, so index 3 is the first element.
  claim[3] = 0xff;  // an element that would not matter
  EXPECT_EQ(read(claim).error(), codec::DecodeFailure::InvalidValue);
  // A count the input cannot hold runs into the end of the input.
  EXPECT_EQ(read(list(70000, 10)).error(), codec::DecodeFailure::UnexpectedEnd);
}

}  // namespace
}  // namespace qel::meta::store::records
