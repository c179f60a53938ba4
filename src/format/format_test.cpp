/*
 * Checks which versions are accepted, the complete refusal text and the registry rows against
 * values written out by hand. The cases go through check(), so row lookup, class note and error
 * code are exercised together, and the last test also reads the rows directly. Because the
 * expected numbers are repeated here, a version bump in the registry fails these tests until they
 * are updated as well.
 */
#include "src/format/format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::format::check;
using qel::format::FormatId;
namespace code = qel_error::code;

// Must equal the Stored text of note() word for word, because whole messages are compared.
const std::string kStoredNote =
    "stored data is retained and not migrated or deleted; rebuild the data directory or run a "
    "binary that matches it";

TEST(FormatCheck, AcceptsOnlyTheRegisteredVersion) {
  EXPECT_TRUE(check(FormatId::MetaWalRecordEnvelope, "/var/lib/qel/wal/000001", 3));
  // One below and one above the registered 3, so both an older and a newer version must be
  // refused.
  for (std::uint64_t found : {2u, 4u}) {
    auto r = check(FormatId::MetaWalRecordEnvelope, "/var/lib/qel/wal/000001", found);
    // Ends the test on an unexpected success, since error() may be read only from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), code::STORAGE_FORMAT_INCOMPATIBLE);
    EXPECT_EQ(r.error().kind(), qel_error::ErrorKind::FailedPrecondition);
  }
  EXPECT_EQ(check(FormatId::MetaWalRecordEnvelope, "/d/seg", 4).error().message(),
            "Meta WAL record envelope /d/seg: unsupported format version 4, this binary supports "
            "version 3; " + kStoredNote);
}

TEST(FormatCheck, NotesAndCodesFollowTheClass) {
  struct Case {
    FormatId id;
    std::string subject;
    std::uint64_t found;
    qel_error::ErrorCode code;
    std::string message;
  } cases[] = {
      {FormatId::NodePeerCacheEntry, "of chunk c1", 1, code::STORAGE_FORMAT_INCOMPATIBLE,
       "Node Peer cache entry of chunk c1: unsupported format version 1, this binary supports "
       "version 2; derived data; discarded and rebuilt"},
      {FormatId::NodeMetaProtocol, "from node n1", 6, code::META_NODE_PROTOCOL_VERSION,
       "Node-Meta protocol from node n1: unsupported format version 6, this binary supports "
       "version 7; deploy Node and Meta binaries of the same release"},
      {FormatId::RdmaHandshake, "peer", 2, code::NODE_RDMA_HANDSHAKE_VERSION,
       "RDMA handshake peer: unsupported format version 2, this binary supports version 1; "
       "deploy Node and Meta binaries of the same release"},
      {FormatId::MetaKvLogLayout, "layout", 4294967297ull, code::STORAGE_FORMAT_INCOMPATIBLE,
       "Meta key-value log layout layout: unsupported format version 4294967297, this binary "
       "supports version 1; " + kStoredNote},
  };
  // The last case finds 4294967297, which is 2^32 + 1. Cut to 32 bits it would become 1, the
  // supported version, so the refusal shows that the comparison keeps all 64 bits.
  for (const Case& c : cases) {
    auto r = check(c.id, c.subject, c.found);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().kind(), qel_error::ErrorKind::FailedPrecondition);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(FormatCheck, RegistryRows) {
  const auto rows = qel::format::registry();
  // Must stop here on a wrong count: versions[] has 19 elements, and a longer registry would make
  // the loop read past its end.
  ASSERT_EQ(rows.size(), 19u);
  const std::uint64_t versions[] = {3, 1, 1, 3, 1, 4, 3, 1, 2, 2, 1, 1, 2, 1, 2, 1, 7, 1, 1};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(static_cast<std::size_t>(rows[i].id), i);
    EXPECT_EQ(rows[i].version, versions[i]);
    // Version 0 is refused everywhere; the registered version passes.
    EXPECT_FALSE(check(rows[i].id, "x", 0));
    EXPECT_TRUE(check(rows[i].id, "x", rows[i].version));
  }
  // Rows 11 and 12 are the Bao sidecar and the peer cache entry, the two formats whose data is
  // rebuilt instead of kept.
  EXPECT_EQ(rows[11].format_class, qel::format::FormatClass::Derived);
  EXPECT_EQ(rows[12].format_class, qel::format::FormatClass::Derived);
}

}  // namespace
