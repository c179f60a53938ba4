// The catalog's on-disk forms against fixed bytes (checksums from b3sum),
// and recovery: a torn last line is cut, any other damage refused.
#include "src/node/chunk/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "src/node/chunk/checkpoint.h"
#include "src/node/chunk/fs_util.h"
#include "src/node/chunk/test_support.h"

namespace qel::node::chunk {
namespace {

using catalog::CatalogTxn;
using catalog::LocalCatalog;
using testing::TempDir;
using testing::write_file;

// The bytes 0 to 31 as a decimal array, the same digest golden_record fills in.
std::string digest_json() {
  std::string b = "[";
  for (int i = 0; i < 32; ++i) b += (i ? "," : "") + std::to_string(i);
  return "{\"algorithm\":\"Blake3\",\"bytes\":" + b + "]}";
}

// Spelled out by hand instead of produced by json_append, so the test pins key order, spacing and
// number form. Any change in these would also change the checksums of catalogs already on disk.
const std::string& golden_record_text() {
  static const std::string text =
      "{\"chunk\":{\"id\":\"c1\",\"length\":5,\"content_digest\":" + digest_json() +
      ",\"encoding\":\"Raw\"},\"stored_length\":5,\"stored_checksum\":" + digest_json() +
      ",\"device_id\":\"local-0\",\"device_epoch\":42,\"location\":{\"PerChunkFile\":{"
      "\"relative_path\":\"chunks/c1\"}},\"encoding\":\"Raw\",\"state\":\"Durable\","
      "\"catalog_revision\":3}";
  return text;
}

// Must agree with golden_record_text field by field. State and encoding are left alone, so the
// comparison also pins their defaults, Durable and Raw.
LocalChunkRecord golden_record() {
  LocalChunkRecord r;
  r.chunk.id = qel::dfs::ChunkId("c1");
  r.chunk.length = 5;
  for (int i = 0; i < 32; ++i) r.chunk.content_digest.bytes[i] = static_cast<std::uint8_t>(i);
  r.stored_length = 5;
  r.stored_checksum = r.chunk.content_digest;
  r.device_id = "local-0";
  r.device_epoch = 42;
  r.location.relative_path = "chunks/c1";
  r.catalog_revision = 3;
  return r;
}

std::string read_file(const std::string& path) { return *fs::read_whole(path); }

TEST(CatalogFormat, RecordAndTransactionLinesMatchFixedBytes) {
  std::string text;
  ASSERT_TRUE(json_append(golden_record(), text));
  EXPECT_EQ(text, golden_record_text());
  auto back = parse_record(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, golden_record());

  CatalogTxn txn;
  txn.revision = 3;
  txn.records.push_back(golden_record());
  // b3sum of [3,[<record>]]
  EXPECT_EQ(*txn.expected_checksum(),
            "232cb90995f2be18ddf817bf0831d45e9abd261ef046afd382d0ca57b477f91a");
  // The checksum covers the revision and the records but not itself, so it can be worked out from
  // the transaction and then stored in it.
  txn.checksum = *txn.expected_checksum();
  EXPECT_EQ(*txn.encode_line(), "{\"revision\":3,\"records\":[" + golden_record_text() +
                                    "],\"checksum\":\"" + txn.checksum + "\"}\n");

  // A removal switches to the five-element form: b3sum of [4,[],["c1"],[],[]].
  CatalogTxn removal;
  // Lines without removals keep the short two-element form, so their checksums do not depend on
  // the longer one.
  removal.revision = 4;
  removal.removed.push_back("c1");
  EXPECT_EQ(*removal.expected_checksum(),
            "a2d0fc18de3547f0c2438550c840e8d2e7af99fba128f5614bc92ff0df461d8b");
}

TEST(CatalogFormat, OptionalMembersOfRecords) {
  LocalChunkRecord r = golden_record();
  // Both members are left out of the text when unset, as the golden record shows, and follow
  // catalog_revision in this order when set.
  r.read_cache_epoch = 7;
  r.segment_crc = CrcTable{1, 5, 32768, {99}};
  std::string text;
  ASSERT_TRUE(json_append(r, text));
  const std::string tail =
      "\"catalog_revision\":3,\"read_cache_epoch\":7,\"segment_crc\":{\"format\":1,\"length\":5,"
      "\"segment_bytes\":32768,\"checksums\":[99]}}";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_EQ(*parse_record(text), r);
  // One differing value inside the table must make the records unequal, so equality has to reach
  // into the nested checksums.
  LocalChunkRecord other = r;
  other.segment_crc->checksums[0] = 98;
  EXPECT_NE(other, r);

  // Dropping the closing brace leaves room for more members. A null segment_crc reads as no table,
  // and the unknown "note" is ignored.
  const std::string base = golden_record_text().substr(0, golden_record_text().size() - 1);
  EXPECT_EQ(*parse_record(base + ",\"segment_crc\":null,\"note\":1}"), golden_record());
}

TEST(CatalogFormat, RecordReaderRefusals) {
  const std::string& g = golden_record_text();
  // Changes the first match only, so the pattern must be long enough to pick its spot: "encoding"
  // occurs in the chunk and in the record, and adding "state" selects the outer one. A pattern
  // that is not found makes std::string::replace throw, so a stale case cannot pass unnoticed.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = g;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each case breaks one thing and names a fragment the message must contain. The record needs its
  // own encoding even though the chunk inside it has one, and a null is refused for
  // read_cache_epoch although segment_crc accepts it.
  const struct {
    std::string text;
    std::string fragment;
  } cases[] = {
      {replace(",\"encoding\":\"Raw\",\"state\"", ",\"state\""), "encoding"},
      {replace("\"Durable\"", "\"Corrupt\""), "Corrupt"},
      {replace("{\"PerChunkFile\":{\"relative_path\":\"chunks/c1\"}}", "\"PerChunkFile\""),
       "PhysicalLocation"},
      {replace("\"stored_length\":5", "\"stored_length\":5,\"stored_length\":5"), "duplicate"},
      {replace("\"stored_length\":5", "\"stored_length\":-5"), "u64"},
      {replace("\"catalog_revision\":3", "\"read_cache_epoch\":null,\"catalog_revision\":3"),
       "u64"},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << r.error().message();
  }
}

TEST(CatalogFormat, SnapshotMatchesFixedBytesAndRecovers) {
  TempDir dir;
  LocalCatalog cat;
  cat.revision = 3;
  cat.gc_generation = 7;
  cat.insert_record(golden_record());
  ASSERT_TRUE(checkpoint::save_checkpoint(dir.path(), cat));
  // b3sum of [1,3,7,[<record>]]
  const std::string expected =
      "{\"schema\":1,\"revision\":3,\"gc_generation\":7,\"records\":[" + golden_record_text() +
      "],\"checksum\":"
      "\"12c412b0b64b96286424a7ceecd364fd004fad324f21648f7fd920e172b58a0d\"}";
  EXPECT_EQ(read_file(dir.sub("catalog.snapshot")), expected);
  EXPECT_EQ(testing::mode_of(dir.sub("catalog.snapshot")), 0600);

  // Recovery is given the path of the log but finds the snapshot beside it. No log exists here, so
  // a snapshot alone is enough to open the catalog.
  auto back = LocalCatalog::recover(dir.sub("catalog.wal"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->revision, 3u);
  EXPECT_EQ(back->gc_generation, 7u);
  EXPECT_EQ(back->records.at("c1"), golden_record());
}

TEST(CatalogFormat, SnapshotRefusals) {
  // Only the text is kept; the directory it was written to is removed when the lambda returns.
  const std::string good = [] {
    TempDir d;
    LocalCatalog cat;
    cat.revision = 3;
    cat.insert_record(golden_record());
    EXPECT_TRUE(checkpoint::save_checkpoint(d.path(), cat));
    return read_file(d.sub("catalog.snapshot"));
  }();
  // Edits leave the old checksum in place. Changing the revision therefore shows up as a mismatch,
  // while schema 3 is reported as an unsupported version, so the version is judged before the
  // checksum.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string upper = good;
  // The searched text is 12 characters long, so this is the first of the 64 hex digits. The same
  // digest in capitals must be refused, which means the comparison is on the text and not on the
  // value.
  const auto at = upper.find("\"checksum\":\"") + 12;
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {edit("\"schema\":1", "\"schema\":3"),
       "Node chunk catalog.snapshot DIR/catalog.snapshot: unsupported format version 3, this "
       "binary supports version 2; stored data is retained and not migrated or deleted; rebuild "
       "the data directory or run a binary that matches it"},
      {upper, "chunk checkpoint checksum mismatch"},
      {edit("\"revision\":3", "\"revision\":2"), "chunk checkpoint checksum mismatch"},
      {good.substr(0, 40), "chunk checkpoint decode: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d.sub("catalog.snapshot"), c.bytes);
    auto r = LocalCatalog::recover(d.sub("catalog.wal"));
    ASSERT_FALSE(r);
    std::string want = c.message;
    // The directory is new for each case, so its path is put in place of DIR only now. The prefix
    // match leaves room for the detail that follows the decode message.
    if (auto p = want.find("DIR"); p != std::string::npos) want.replace(p, 3, d.path());
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
}

// Log lines for revisions 1.. of single records.
std::string line_for(std::uint64_t revision, const std::string& id) {
  CatalogTxn t;
  t.revision = revision;
  LocalChunkRecord r = golden_record();
  r.chunk.id = qel::dfs::ChunkId(id);
  r.location.relative_path = "chunks/" + id;
  // Recovery refuses a record whose revision differs from that of its transaction, so both are set
  // from the same argument.
  r.catalog_revision = revision;
  t.records.push_back(r);
  // Taken last because it covers the revision and the records.
  t.checksum = *t.expected_checksum();
  return *t.encode_line();
}

TEST(CatalogRecovery, TornTailIsCutAndOtherDamageRefused) {
  const std::string l1 = line_for(1, "a"), l2 = line_for(2, "b"), l3 = line_for(3, "c");
  std::string bad_sum = l2;
  // Flips one bit in the first checksum digit. The line stays well-formed JSON, so only the
  // checksum comparison can refuse it.
  bad_sum[bad_sum.find("\"checksum\":\"") + 12] ^= 1;
  const std::string wrong_rev = [] {
    CatalogTxn t;
    t.revision = 2;
    t.records.push_back(golden_record());
    t.records[0].catalog_revision = 1;
    // The checksum is right for these contents, which leaves the record's own revision, 1 inside
    // transaction 2, as the only reason to refuse the line.
    t.checksum = *t.expected_checksum();
    return *t.encode_line();
  }();
  // The line feed decides between a torn write and damage: the same 100-byte piece is cut off when
  // nothing follows it and refused when a line feed ends it. A last line that lacks only its line
  // feed is complete and counts. A kept_bytes of 0 means the length is not compared.
  const struct {
    std::string name;
    std::string log;
    std::string error;       // empty: opens
    std::size_t records;     // when it opens
    std::size_t kept_bytes;  // log length afterwards
  } cases[] = {
      {"torn tail", l1 + l2.substr(0, 100), "", 1, l1.size()},
      {"torn inside a string", l1 + l2.substr(0, l2.size() - 10), "", 1, l1.size()},
      {"cut line with line feed", l1 + l2.substr(0, 100) + "\n",
       "local chunk catalog is corrupt: ", 0, 0},
      {"last line without line feed", l1 + l2.substr(0, l2.size() - 1), "", 2,
       l1.size() + l2.size() - 1},
      {"blank lines", "\n  \n" + l1 + "\t\n" + l2, "", 2, 0},
      {"checksum", l1 + bad_sum, "local chunk catalog transaction checksum mismatch", 0, 0},
      {"gap", l1 + l3, "local chunk catalog revision is not contiguous", 0, 0},
      {"record revision", l1 + wrong_rev, "local chunk record has the wrong catalog revision", 0,
       0},
      {"invalid UTF-8", l1 + "\xff\xfe\n" + l2, "local chunk catalog contains invalid UTF-8", 0, 0},
      {"garbage in the middle", l1 + "{\"revision\":x}\n" + l2,
       "local chunk catalog is corrupt: ", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d.sub("catalog.wal"), c.log);
    auto r = LocalCatalog::recover(d.sub("catalog.wal"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_EQ(read_file(d.sub("catalog.wal")), c.log);  // nothing repaired
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->records.size(), c.records);
    // The count serves as the revision too, since the lines that open start at revision 1 and add
    // one record each.
    EXPECT_EQ(r->revision, c.records);
    if (c.kept_bytes) {
      // A torn tail shrinks the file to its first line, but an unterminated whole line keeps its
      // length: recovery does not add the line feed, so the next append has to.
      EXPECT_EQ(read_file(d.sub("catalog.wal")).size(), c.kept_bytes);
    }
  }
}

TEST(CatalogRecovery, AppendAfterUnterminatedLineStartsANewLine) {
  TempDir d;
  const std::string l1 = line_for(1, "a");
  write_file(d.sub("catalog.wal"), l1.substr(0, l1.size() - 1));
  // A transaction without records is valid and only moves the revision on.
  CatalogTxn t;
  t.revision = 2;
  t.checksum = *t.expected_checksum();
  ASSERT_TRUE(catalog::append_catalog_txn_observed(d.sub("catalog.wal"), t));
  // The first line regains its line feed before the new one is written; otherwise two objects
  // would share a line and the log could not be read back.
  EXPECT_EQ(read_file(d.sub("catalog.wal")), l1 + *t.encode_line());
  auto r = LocalCatalog::recover(d.sub("catalog.wal"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision, 2u);
}

TEST(CatalogRecovery, LinesCoveredBySnapshotAreSkipped) {
  TempDir d;
  LocalCatalog cat;
  cat.revision = 6;
  ASSERT_TRUE(checkpoint::save_checkpoint(d.path(), cat));
  write_file(d.sub("catalog.wal"), line_for(5, "a") + line_for(6, "b") + line_for(7, "c"));
  auto r = LocalCatalog::recover(d.sub("catalog.wal"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->revision, 7u);
  EXPECT_EQ(r->records.size(), 1u);
  // Revision 8 straight after the snapshot's 6 leaves a gap at 7, so the rule of contiguous
  // revisions also holds between snapshot and log.
  write_file(d.sub("catalog.wal"), line_for(8, "c"));
  r = LocalCatalog::recover(d.sub("catalog.wal"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local chunk catalog revision is not contiguous");
}

TEST(CatalogMemory, ReadCacheChargeFollowsRecords) {
  LocalCatalog cat;
  LocalChunkRecord r = golden_record();
  r.read_cache_epoch = 5;
  r.stored_length = 1000;
  cat.insert_record(r);
  // The charge is the stored length plus 4096 for the record, here 5096.
  EXPECT_EQ(cat.read_cache_charge, 1000u + 4096u);
  EXPECT_EQ(cat.read_cache_order.size(), 1u);
  // Inserting the same id again replaces the record, so the old charge and its place in the order
  // must be taken back first. An epoch of 0 means the record does not count as read cache.
  r.read_cache_epoch = 0;
  cat.insert_record(r);
  EXPECT_EQ(cat.read_cache_charge, 0u);
  EXPECT_TRUE(cat.read_cache_order.empty());
}

}  // namespace
}  // namespace qel::node::chunk
