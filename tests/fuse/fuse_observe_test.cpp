// What a live mount shows about itself: its request metrics, its tracing
// spans, the QEL_FUSE_TRACE records, the caller's groups and the kernel
// read-ahead it sets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/testing/log_capture.h"
#include "lib/tracing/test_support.h"
#include "lib/tracing/tracer.h"
#include "tests/fuse/fixture.h"

namespace qel::node::fuse::testing {
namespace {

// The value of one series line of the text exposition, or -1.
double series(const std::string& text, const std::string& name) {
  // A match counts only where a line begins and a space follows the name, so a longer name that
  // ends in the wanted one is passed over: searching for "x_sum" skips "qel_x_sum 5" and goes on
  // behind it. The labels are part of the name and must be written as the exposition prints them.
  std::size_t p = 0;
  while ((p = text.find(name + " ", p)) != std::string::npos) {
    if (p == 0 || text[p - 1] == '\n') return std::stod(text.substr(p + name.size() + 1));
    p += name.size();
  }
  // Distinct from a series that exists with the value 0, which the check of destroy relies on.
  return -1;
}

std::string dfs_op(const char* op) {
  return std::string("qel_fuse_callbacks_total{filesystem=\"dfs\",operation=\"") + op + "\"}";
}

// Writes a file and forces the data through the mount: fsync drains queued writes before the
// checks run, and adds one fsync per call to the counters. The ASSERTs leave only this function,
// so a caller carries on after a failure.
void put(const std::string& path, const std::string& data, int flags) {
  int fd = ::open(path.c_str(), flags, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
}

// Reads 4 KiB with O_DIRECT, so that the read reaches the mount.
std::string read_direct(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  void* buf = nullptr;
  EXPECT_EQ(::posix_memalign(&buf, 4096, 4096), 0);
  ssize_t n = ::pread(fd, buf, 4096, 0);
  // A failed read gives an empty string, by which the diagnostics test recognises its injected
  // error.
  std::string out(static_cast<char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
  std::free(buf);
  ::close(fd);
  return out;
}

// Runs a fixed list of file operations and compares the counters with it. Exact values are asked
// where one call makes one request, lower bounds where the kernel decides, as for lookups, or
// where a release may still be on its way after close.
TEST(FuseObserve, RequestMetricsCountMountedOperationsUnderTheMountLabel) {
  qel_metrics::Registry registry;
  auto families = registry.get_or_register<metrics::FuseRequestMetrics>();
  ASSERT_TRUE(families.has_value());
  auto setup = dfs_setup();
  setup.metrics = *families;
  std::string text;
  {
    // The inner scope ends the mount before the second encoding, so destroy reads 0 inside and 1
    // after it.
    MountFixture m(setup);
    ASSERT_TRUE(m.mounted) << m.error;
    std::string data(70000, 'q');
    put(m.path("f"), data, O_WRONLY | O_CREAT);     // queued writes
    put(m.path("f"), "tail", O_WRONLY | O_APPEND);  // a direct write
    EXPECT_EQ(read_direct(m.path("f")).size(), 4096u);
    struct stat st {};
    EXPECT_EQ(::stat(m.path("missing").c_str(), &st), -1);
    int fd = ::open(m.path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, 0x5401, nullptr), -1);  // an unknown ioctl still counts
    ::close(fd);
    text = *qel_metrics::encode_text(registry);
    EXPECT_EQ(series(text, dfs_op("init")), 1);
    EXPECT_EQ(series(text, dfs_op("destroy")), 0);
    // The second put opens the existing file, so only the first one creates.
    EXPECT_EQ(series(text, dfs_op("create")), 1);
    EXPECT_GE(series(text, dfs_op("lookup")), 2);  // "missing" and the reopen at least
    EXPECT_GE(series(text, dfs_op("write")), 2);
    EXPECT_GE(series(text, dfs_op("read")), 1);
    EXPECT_EQ(series(text, dfs_op("fsync")), 2);
    EXPECT_EQ(series(text, dfs_op("ioctl")), 1);
    EXPECT_GE(series(text, dfs_op("release")), 2);
    EXPECT_GE(series(text, dfs_op("flush")), 2);
    // Bytes at entry: 70000 supplied in one or more writes, 4 more appended.
    EXPECT_EQ(
        series(text, "qel_fuse_callback_size_bytes_sum{filesystem=\"dfs\",operation=\"write\"}"),
        70004);
    EXPECT_EQ(
        series(text, "qel_fuse_callback_size_bytes_sum{filesystem=\"dfs\",operation=\"read\"}"),
        4096);
    double admitted = series(
        text, "qel_fuse_front_write_admissions_total{filesystem=\"dfs\",outcome=\"admitted\"}");
    EXPECT_GE(admitted, 1);
    // Every queued write is timed in both stages, the direct one as well.
    for (const char* stage : {"queue", "execute"}) {
      // The direct append is the one extra: if the 70000 bytes came in as a single write, admitted
      // is 1 and each stage counts 2.
      EXPECT_EQ(series(text, std::string("qel_fuse_write_duration_seconds_count{filesystem=\"dfs\","
                                         "source=\"write_call\",stage=\"") +
                                 stage + "\"}"),
                admitted + 1)
          << stage;
    }
  }
  // The session's end counts destroy once.
  text = *qel_metrics::encode_text(registry);
  EXPECT_EQ(series(text, dfs_op("destroy")), 1);
}

using Collecting = qel_tracing::testing::CollectedSpans;

// Empty when the key is absent or holds another type, so the tests can compare the result with a
// plain number.
std::optional<std::int64_t> int_attr(const qel_tracing::SpanData& s, const std::string& key) {
  for (const auto& [k, v] : s.attributes) {
    if (k == key) {
      if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    }
  }
  return std::nullopt;
}

std::optional<std::string> text_attr(const qel_tracing::SpanData& s, const std::string& key) {
  for (const auto& [k, v] : s.attributes) {
    if (k == key) {
      if (auto* t = std::get_if<std::string>(&v)) return *t;
    }
  }
  return std::nullopt;
}

// Records the spans of one appending write and one direct read, then checks parents by identifier:
// each request span holds the operation span, which holds the spans of its stages. The dispatcher
// outlives the mount and is therefore cleared again at the end of the recording.
TEST(FuseObserve, OpenReadAndWriteSpansNestUnderTheirRequests) {
  auto owned = std::make_unique<Collecting>();
  // The provider takes ownership below; this pointer stays good while provider lives.
  Collecting* collected = owned.get();
  auto provider = std::make_shared<qel_tracing::TracerProvider>(
      qel_tracing::Sampler(1.0), qel_tracing::Resource{}, std::move(owned));
  ASSERT_TRUE(qel_tracing::install_dispatcher(provider));
  qel_metrics::Registry registry;
  auto setup = dfs_setup();
  setup.metrics = *registry.get_or_register<metrics::FuseRequestMetrics>();
  std::vector<qel_tracing::SpanData> spans;
  {
    MountFixture m(setup);
    ASSERT_TRUE(m.mounted) << m.error;
    put(m.path("f"), std::string(8192, 'x'), O_WRONLY | O_CREAT | O_APPEND);
    EXPECT_EQ(read_direct(m.path("f")).size(), 4096u);
    // Taken while still mounted, so the spans of the teardown are left out.
    spans = collected->take();
  }
  qel_tracing::clear_dispatcher_provider();
  // Points into spans, which must stay unchanged from here on.
  std::multimap<std::string, const qel_tracing::SpanData*> by_name;
  for (const auto& s : spans) by_name.emplace(s.name, &s);
  auto one = [&](const std::string& name) -> const qel_tracing::SpanData* {
    auto it = by_name.find(name);
    EXPECT_NE(it, by_name.end()) << name;
    // A missing span is reported here and returned as null; child_of then leaves only itself, so
    // the test asserts the pointers again before it dereferences them.
    return it == by_name.end() ? nullptr : it->second;
  };
  auto child_of = [&](const qel_tracing::SpanData* c, const qel_tracing::SpanData* p) {
    ASSERT_TRUE(c && p);
    EXPECT_EQ(c->context.trace_id, p->context.trace_id) << c->name;
    EXPECT_EQ(c->parent_span_id, p->context.span_id) << c->name << " under " << p->name;
  };
  auto* open = one("node.fuse.open");
  child_of(one("node.fuse.open.backend"), open);
  ASSERT_TRUE(open);
  EXPECT_TRUE(int_attr(*open, "queue_wait_us").has_value());
  EXPECT_TRUE(int_attr(*open, "flags").has_value());

  // The appended write takes the direct path: every stage has its span.
  auto* wreq = one("node.fuse.write.request");
  auto* write = one("node.fuse.write");
  child_of(write, wreq);
  for (const char* c :
       {"node.fuse.write.input_copy", "node.fuse.write.execute", "node.fuse.write.reply"}) {
    child_of(one(c), write);
  }
  ASSERT_TRUE(write && wreq);
  EXPECT_EQ(text_attr(*write, "filesystem"), "dfs");
  EXPECT_EQ(int_attr(*write, "requested_bytes"), int_attr(*write, "returned_bytes"));
  EXPECT_EQ(int_attr(*wreq, "offset"), 0);
  EXPECT_TRUE(int_attr(*write, "queue_wait_us").has_value());

  auto* rreq = one("node.fuse.read.request");
  auto* read = one("node.fuse.read");
  child_of(read, rreq);
  child_of(one("node.fuse.read.execute"), read);
  auto* rreply = one("node.fuse.read.reply");
  child_of(rreply, read);
  ASSERT_TRUE(read && rreply);
  EXPECT_EQ(int_attr(*read, "requested_bytes"), 4096);
  EXPECT_EQ(int_attr(*read, "returned_bytes"), 4096);
  EXPECT_EQ(int_attr(*rreply, "returned_bytes"), 4096);
  EXPECT_EQ(text_attr(*read, "filesystem"), "dfs");
  for (const auto& s : spans) EXPECT_EQ(s.target, "qel::node::fuse") << s.name;
}

std::vector<qel_testing::LogEvent> with_op(const char* msg, const char* op) {
  std::vector<qel_testing::LogEvent> out;
  for (auto& e : qel_testing::log_events_named(msg)) {
    if (e.field("op") == op) out.push_back(std::move(e));
  }
  return out;
}

// The trace switch is read once per process, on the first request of any
// mount: it is set before the first test runs, so that the trace test sees it
// whichever tests ran before it in this process.
const bool trace_switched_on = [] { return ::setenv("QEL_FUSE_TRACE", "TRUE", 1) == 0; }();

TEST(FuseObserve, TraceSwitchWritesRequestTimeAndTtlRecords) {
  ASSERT_TRUE(trace_switched_on);
  // Drops the records of earlier tests, as exactly one create is expected below.
  qel_testing::clear_log_events();
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  put(m.path("f"), "data", O_WRONLY | O_CREAT);
  struct stat st {};
  ASSERT_EQ(::stat(m.path("f").c_str(), &st), 0);
  EXPECT_EQ(::stat(m.path("nope").c_str(), &st), -1);

  auto lookups = with_op("fuse.trace", "lookup");
  bool named = false;
  for (const auto& e : lookups) named |= e.field("name") == "nope";
  EXPECT_TRUE(named);
  auto creates = with_op("fuse.trace", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].level, "WARN");
  EXPECT_EQ(creates[0].field("name"), "f");
  // The inode is that of the parent: f is created in the mount root, whose FUSE number is 1.
  EXPECT_EQ(creates[0].field("ino"), "1");
  for (const char* op : {"write", "flush", "release", "getattr"}) {
    EXPECT_FALSE(with_op("fuse.trace", op).empty()) << op;
  }
  // Queued writes are timed by the metrics only; the others log their time.
  for (const char* op : {"lookup", "create", "flush", "release", "getattr"}) {
    auto t = with_op("fuse.time", op);
    ASSERT_FALSE(t.empty()) << op;
    EXPECT_TRUE(t[0].field("us").has_value()) << op;
  }
  EXPECT_TRUE(with_op("fuse.time", "getattr")[0].field("q").has_value());
  EXPECT_TRUE(with_op("fuse.time", "release")[0].field("q").has_value());
  auto ttl = with_op("fuse.ttl", "getattr");
  ASSERT_FALSE(ttl.empty());
  // With a lifetime of 0 the kernel keeps no attributes, so the stat above had to ask the mount.
  EXPECT_EQ(ttl[0].field("ttl_ms"), "0");
  EXPECT_EQ(ttl[0].field("private"), "false");
}

// Has another process with a known group list call statfs and compares what the backend received.
// The list 20,4,20 must arrive as 4 and 20, sorted and without the repetition. Changing the user
// takes privileges, so the test needs to run with them.
TEST(FuseObserve, StatfsCarriesTheCallersSupplementaryGroups) {
  MountFixture m(dfs_setup());
  ASSERT_TRUE(m.mounted) << m.error;
  // Lets the unprivileged user reach the mount root; the mode is changed through the mount itself.
  ASSERT_EQ(::chmod(m.dir().c_str(), 0755), 0);
  std::string cmd =
      "setpriv --reuid=65534 --regid=65534 --groups=20,4,20 stat -f '" + m.dir() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(m.backend->statfs_groups(), (std::vector<std::uint32_t>{4, 20}));
}

// One good and one failing read must leave two finished records, in the order of the calls. The
// writes of put take none.
TEST(FuseObserve, EveryReadOfTheMountFinishesItsDiagnosticRecord) {
  auto setup = dfs_setup();
  auto diagnostics =
      std::make_shared<read_diagnostics::ReadDiagnostics>(qel::clock::system_clock());
  setup.features.read_diagnostics = diagnostics;
  MountFixture m(setup);
  ASSERT_TRUE(m.mounted) << m.error;
  put(m.path("f"), std::string(8192, 'd'), O_WRONLY | O_CREAT);
  EXPECT_EQ(read_direct(m.path("f")).size(), 4096u);
  m.backend->fail("read", qel_error::Error::from_errno(EIO));
  EXPECT_EQ(read_direct(m.path("f")).size(), 0u);
  ASSERT_EQ(diagnostics->taken(), 2u);
  auto ok = diagnostics->record(0), failed = diagnostics->record(1);
  ASSERT_TRUE(ok && failed);
  EXPECT_EQ(ok->state, read_diagnostics::State::Succeeded);
  EXPECT_EQ(failed->state, read_diagnostics::State::Failed);
  EXPECT_GE(ok->end_ns, ok->start_ns);
  EXPECT_GT(ok->start_ns, 0u);
}

// Finds the mount's backing device by its device number and reads the value the kernel really
// uses. On a failed stat the result is "?", which equals no expected number.
std::string bdi_read_ahead(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "?";
  std::ifstream f("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                  std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
  std::string v;
  f >> v;
  return v;
}

// Each case mounts anew with another limit in bytes, which is divided down to KiB: 524288 gives
// 512, 1000 gives 0, and 2049 * 1024 + 1023 gives 2049, its last 1023 bytes being dropped.
TEST(FuseObserve, PageCacheMountsSetTheKernelReadAheadInWholeKiB) {
  struct Case {
    std::uint32_t bytes;
    const char* kib;
  };
  // 2049 KiB is no whole number of pages: the kernel keeps 2048, which is
  // logged and does not fail the mount.
  for (const Case c : {Case{524288, "512"}, Case{1000, "0"}, Case{2049 * 1024 + 1023, "2048"}}) {
    qel_testing::clear_log_events();
    auto setup = dfs_setup();
    setup.options.max_readahead_bytes = c.bytes;
    MountFixture m(setup);
    ASSERT_TRUE(m.mounted) << m.error;
    EXPECT_EQ(bdi_read_ahead(m.dir()), c.kib) << c.bytes;
    auto events = qel_testing::log_events_named("dfs.fuse_readahead");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("requested_bytes"), std::to_string(c.bytes));
    // Holds for the values the kernel takes unchanged: 524288 is a multiple of 4096, and 1000
    // becomes 0. The third case, 2099199 bytes, is neither and must be logged as not applied, with
    // both figures in the error.
    if (c.bytes % 4096 == 0 || c.bytes < 1024) {
      EXPECT_EQ(events[0].level, "INFO");
      EXPECT_EQ(events[0].field("effective_kib"), c.kib);
    } else {
      EXPECT_EQ(events[0].level, "WARN");
      EXPECT_EQ(events[0].field("applied"), "false");
      EXPECT_EQ(events[0].field("error"), "BDI read-ahead requested 2049KiB but effective 2048KiB");
    }
  }
}

}  // namespace
}  // namespace qel::node::fuse::testing
