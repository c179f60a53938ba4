/*
 * Pins the codes, kinds and message texts of the log's error constructors, then the accepted
 * ranges of the append and checkpoint limits. Texts are compared whole, so a changed prefix or
 * wording fails here. The limits are probed at the edges of their ranges, on the boundary and just
 * outside it.
 */
#include "src/meta/store/journal/errors.h"

#include <gtest/gtest.h>

#include "src/meta/store/journal/log_types.h"

namespace qel::meta::store::journal {
namespace {

namespace code = qel_error::code;
using qel_error::Error;

TEST(LogErrors, ConstructorsCarryTheirCodes) {
  EXPECT_EQ(invalid_log("x").code(), code::CONFIG_INVALID);
  // invalid_log adds the prefix itself, so callers pass the bare text.
  EXPECT_EQ(invalid_log("x").message(), "Meta operation log: x");
  EXPECT_EQ(unavailable("u").kind(), qel_error::ErrorKind::Unavailable);
  EXPECT_EQ(full("f").code(), code::IO_CAPACITY);
  const Error f = fenced(2, 1);
  EXPECT_EQ(f.code(), code::META_LOG_FENCED);
  EXPECT_EQ(f.kind(), qel_error::ErrorKind::FailedPrecondition);
  EXPECT_EQ(f.message(),
            "Meta operation log writer fenced: found term 2, current term 1; a newer writer owns "
            "the log and nothing was written");
}

TEST(LogErrors, ContextKeepsFormatRefusals) {
  const Error fmt = Error::coded(code::STORAGE_FORMAT_INCOMPATIBLE, "inner");
  const Error a = log_context(fmt, "read checkpoint");
  EXPECT_EQ(a.code(), code::STORAGE_FORMAT_INCOMPATIBLE);
  EXPECT_EQ(a.kind(), qel_error::ErrorKind::FailedPrecondition);
  EXPECT_EQ(a.message(), "Meta operation log: read checkpoint: inner");

  const Error b = log_context(Error::coded(code::IO_NOT_FOUND, "gone"), "read checkpoint");
  // The NotFound code is replaced by CONFIG_INVALID and remains readable in the message alone.
  EXPECT_EQ(b.code(), code::CONFIG_INVALID);
  EXPECT_EQ(b.message(), "Meta operation log: read checkpoint: 0x04030001 NotFound: gone");
}

TEST(LogLimits, AppendAndCheckpointLimitRanges) {
  struct Case {
    AppendLimits limits;
    bool valid;
  };
  // Each row gives record_max, batch_max and batch_records. The accepted rows keep record_max
  // within 256..4294967295 and batch_records within 1..64. {1000, 999, 64} is refused because a
  // batch has to have room for one record of the largest size.
  const Case cases[] = {
      {{255, 1000, 64}, false},  {{4294967296ull, 4294967296ull, 64}, false},
      {{256, 256, 64}, true},    {{4294967295ull, 4294967295ull, 1}, true},
      {{1000, 999, 64}, false},  {{1000, 1000, 0}, false},
      {{1000, 1000, 65}, false}, {{1000, 5000, 64}, true},
  };
  for (const auto& c : cases) {
    auto r = c.limits.validate();
    EXPECT_EQ(r.has_value(), c.valid)
        << c.limits.record_max << " " << c.limits.batch_max << " " << c.limits.batch_records;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Meta operation log: invalid finite record/batch/WAL limits");
    }
  }
  EXPECT_FALSE(CheckpointLimits{255}.validate());
  EXPECT_EQ(CheckpointLimits{255}.validate().error().message(),
            "Meta operation log: invalid finite checkpoint limits");
  EXPECT_TRUE(CheckpointLimits{256}.validate());
  EXPECT_EQ(label(Persistence::Volatile), "volatile");
  EXPECT_EQ(label(Persistence::Persistent), "persistent");
  EXPECT_EQ(label(Persistence::Unknown), "unknown");
}

}  // namespace
}  // namespace qel::meta::store::journal
