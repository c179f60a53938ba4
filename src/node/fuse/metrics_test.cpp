/*
 * Checks the FUSE request metric families through the text a registry encodes, so the tests pin
 * down metric names, labels and values as a scraper would see them. One test looks at the series
 * present right after registration. Another records through two handles obtained from one registry
 * and expects the values to add up. The last takes a family's name beforehand and expects
 * registration to fail.
 */
#include "src/node/fuse/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::node::fuse::metrics {
namespace {

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. If
// encoding fails, the test is marked failed and the searches run on an empty string.
std::string text(const qel_metrics::Registry& r) {
  auto t = qel_metrics::encode_text(r);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

// Counts occurrences, which equals the number of lines only while a needle appears once per line.
// The needles below end right after the filesystem label, so that label has to be encoded first.
std::size_t lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(FuseRequestMetrics, EverySeriesOfBothMountsExistsAtZeroAfterRegistration) {
  qel_metrics::Registry registry;
  auto m = registry.get_or_register<FuseRequestMetrics>();
  ASSERT_TRUE(m.has_value());
  std::string t = text(registry);
  for (const char* fs : {"dfs", "ownerfs"}) {
    std::string f = std::string("filesystem=\"") + fs + "\"";
    EXPECT_EQ(lines_with(t, "qel_fuse_callbacks_total{" + f), 34u) << fs;
    EXPECT_NE(t.find("qel_fuse_callbacks_total{" + f + ",operation=\"removexattr\"} 0"),
              std::string::npos);
    // The ioctl series is the exception: it must be absent until an ioctl is counted.
    EXPECT_EQ(t.find("qel_fuse_callbacks_total{" + f + ",operation=\"ioctl\"}"), std::string::npos);
    EXPECT_EQ(lines_with(t, "qel_fuse_callback_size_bytes_count{" + f), 2u);
    EXPECT_EQ(lines_with(t, "qel_fuse_copy_file_range_duration_seconds_count{" + f), 2u);
    // Two write sources times two stages give 4 series.
    EXPECT_EQ(lines_with(t, "qel_fuse_write_duration_seconds_count{" + f), 4u);
    EXPECT_EQ(lines_with(t, "qel_fuse_front_write_admissions_total{" + f), 9u);
    EXPECT_NE(
        t.find("qel_fuse_front_write_admissions_total{" + f + ",outcome=\"rejected_control\"} 0"),
        std::string::npos);
  }
  EXPECT_NE(t.find("le=\"1048576\""), std::string::npos);
  EXPECT_NE(t.find("le=\"60\""), std::string::npos);
}

TEST(FuseRequestMetrics, MountsShareTheFamiliesAndIoctlAppearsOnFirstUse) {
  qel_metrics::Registry registry;
  auto a = registry.get_or_register<FuseRequestMetrics>();
  auto b = registry.get_or_register<FuseRequestMetrics>();
  ASSERT_TRUE(a && b);
  auto dfs = a->for_mount("dfs");
  auto again = b->for_mount("dfs");
  dfs->record_io(Op::Read, 5000);
  // With 5000 bytes from the first handle and 100 from the second, the sum is 5100. Only the
  // 100-byte read fits the 4096 bucket, so that bucket holds 1.
  again->record_io(Op::Read, 100);
  dfs->count(Op::Ioctl);
  again->count(Op::Ioctl);
  dfs->write_duration(WriteSource::PageCache, Stage::Execute, 0.5);
  b->record_io("ownerfs", Op::Write, 70000);
  std::string t = text(registry);
  EXPECT_NE(t.find("qel_fuse_callbacks_total{filesystem=\"dfs\",operation=\"read\"} 2"),
            std::string::npos);
  EXPECT_NE(t.find("qel_fuse_callbacks_total{filesystem=\"dfs\",operation=\"ioctl\"} 2"),
            std::string::npos);
  EXPECT_NE(t.find("qel_fuse_callback_size_bytes_bucket{filesystem=\"dfs\",operation=\"read\","
                   "le=\"4096\"} 1"),
            std::string::npos);
  EXPECT_NE(t.find("qel_fuse_callback_size_bytes_sum{filesystem=\"dfs\",operation=\"read\"} 5100"),
            std::string::npos);
  EXPECT_NE(t.find("qel_fuse_write_duration_seconds_count{filesystem=\"dfs\",source=\"page_cache\","
                   "stage=\"execute\"} 1"),
            std::string::npos);
  EXPECT_NE(t.find("qel_fuse_callbacks_total{filesystem=\"ownerfs\",operation=\"write\"} 1"),
            std::string::npos);
}

TEST(FuseRequestMetrics, ARefusedFamilyIsTheCallersError) {
  qel_metrics::Registry registry;
  // A counter without labels takes the name that the write duration histogram needs, so build
  // cannot register all its families.
  auto clash = qel_metrics::CounterFamily::create("qel_fuse_write_duration_seconds", "taken", {});
  ASSERT_TRUE(registry.register_family(clash).has_value());
  auto m = registry.get_or_register<FuseRequestMetrics>();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().variant(), qel_metrics::MetricsError::Variant::Prometheus);
}

}  // namespace
}  // namespace qel::node::fuse::metrics
