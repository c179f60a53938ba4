/*
 * Runs the two probes against real temporary directories, and the one-sample-at-a-time rule
 * against a hand-driven clock. The RDMA probe takes its root as a parameter, so a small directory
 * tree stands for sysfs. The periodic coroutine is not started; the last test calls the record's
 * claim and release methods directly, in the order the coroutine would.
 */
#include "src/node/readiness/sampler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qel::node::readiness {
namespace {

using namespace std::chrono_literals;

std::string temp_dir() {
  // mkdtemp replaces the X's in place, so this must be a writable array; the result is copied into
  // the returned string before the array goes away.
  char tmpl[] = "/tmp/qel-sampler-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(ReadinessSampler, DataDeviceProbe) {
  const std::string d = temp_dir();
  // A missing data directory is created; the probe file is gone afterwards.
  auto ok = sample_data_device(d + "/missing/data");
  EXPECT_EQ(ok, Probe(true, std::nullopt));
  struct stat st {};
  EXPECT_EQ(::stat((d + "/missing/data/.qel-internal-health").c_str(), &st), 0);
  EXPECT_NE(::stat((d + "/missing/data/.qel-internal-health/probe").c_str(), &st), 0);
  // A data directory that is a file: the system's text, nothing added.
  std::ofstream(d + "/file") << "x";
  // Creating "file" itself yields EEXIST, which is accepted; the next component below it then
  // fails with ENOTDIR.
  EXPECT_EQ(sample_data_device(d + "/file"), Probe(false, std::string("Not a directory")));
}

// The data directory and the probe's directory are created owner-only,
// whatever the umask.
TEST(ReadinessSampler, CreatedDirectoriesAreOwnerOnlyUnderUmaskZero) {
  const std::string d = temp_dir();
  // With no bits masked, the directories get exactly the mode the probe asks for. The umask
  // belongs to the whole process, so it is put back before the first check can leave the test.
  const mode_t old = ::umask(0);
  auto ok = sample_data_device(d + "/missing/data");
  ::umask(old);
  EXPECT_EQ(ok, Probe(true, std::nullopt));
  for (const std::string& dir :
       {d + "/missing", d + "/missing/data", d + "/missing/data/.qel-internal-health"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(ReadinessSampler, RdmaPortStates) {
  const std::string root = temp_dir();
  ::mkdir((root + "/mlx5_0").c_str(), 0755);
  ::mkdir((root + "/mlx5_0/ports").c_str(), 0755);
  ::mkdir((root + "/mlx5_0/ports/1").c_str(), 0755);
  const std::string state = root + "/mlx5_0/ports/1/state";
  struct Case {
    const char* text;  // nullptr: no state file
    Probe expect;
  };
  const Case cases[] = {
      {"4: ACTIVE\n", {true, std::nullopt}},
      {"ACTIVE", {true, std::nullopt}},
      {"1: DOWN\n", {false, "RDMA device mlx5_0 accepted port 1 is not ACTIVE: 1: DOWN"}},
      {nullptr,
       {false, "RDMA device mlx5_0 accepted port 1 state is not readable at " + state +
                   ": No such file or directory"}},
  };
  // Each row starts without a state file; otherwise the nullptr row would read the text left by
  // the row before it.
  for (const Case& c : cases) {
    ::unlink(state.c_str());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the probe reads it.
    if (c.text) std::ofstream(state) << c.text;
    EXPECT_EQ(sample_rdma_sysfs_at(root, true, true, "mlx5_0"), c.expect) << (c.text ? c.text : "");
  }
  EXPECT_EQ(sample_rdma_sysfs_at(root, false, false, std::nullopt), Probe(false, std::nullopt));
  EXPECT_EQ(sample_rdma_sysfs_at(root, true, false, std::nullopt),
            Probe(false, std::string("rdma_device is not configured")));
}

TEST(ReadinessSampler, SampleInFlightIsNotDoubledAndTurnsBlockedAfterFifteenSeconds) {
  auto clock = std::make_shared<qel::clock::ManualClock>(std::chrono::system_clock::time_point{},
                                                         Instant{} + 1h);
  NodeReadiness r(Creation{}, clock);
  ASSERT_TRUE(r.try_begin_sample());
  // Exactly 15 s is not yet too long: the claim is refused, but the observations stay untouched.
  // One more millisecond makes the next refused claim write the failures.
  clock->advance(15s);
  EXPECT_FALSE(r.try_begin_sample());
  EXPECT_EQ(r.data_device_snapshot().error(clock->steady_now()),
            "no readiness observation has completed");
  clock->advance(1ms);
  EXPECT_FALSE(r.try_begin_sample());
  const auto now = clock->steady_now();
  EXPECT_EQ(r.data_device_snapshot().error(now), "readiness sampler is still running");
  // The blocked-sampler failure covers RDMA too, although this record has no device configured and
  // normally reports no error for it.
  EXPECT_EQ(r.rdma_available_snapshot().error(now), "readiness sampler is still running");
  EXPECT_EQ(r.rdma_available_snapshot().source, "RDMA sysfs sampler");
  r.finish_sample();
  EXPECT_TRUE(r.try_begin_sample());
}

}  // namespace
}  // namespace qel::node::readiness
