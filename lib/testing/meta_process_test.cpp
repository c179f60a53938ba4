// Ports for servers that tests start in other processes: two test programs
// running side by side are never handed the same port, and no port lies in
// the kernel's ephemeral range, where outgoing connections take theirs.
#include "lib/testing/meta_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>

namespace {

TEST(FreeLoopbackPort, ProcessesSideBySideGetDistinctPortsOutsideTheEphemeralRange) {
  constexpr int kEach = 64;
  unsigned low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    for (int i = 0; i < kEach; ++i) {
      const std::uint16_t p = qel_testing::free_loopback_port();
      if (::write(pipe_fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
    }
    // Holds its claims until the parent has made its own and kills it.
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::set<std::uint16_t> theirs;
  for (int i = 0; i < kEach; ++i) {
    std::uint16_t p = 0;
    ASSERT_EQ(::read(pipe_fds[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
    theirs.insert(p);
  }
  std::set<std::uint16_t> ours;
  for (int i = 0; i < kEach; ++i) ours.insert(qel_testing::free_loopback_port());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);

  EXPECT_EQ(theirs.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(ours.size(), static_cast<std::size_t>(kEach));
  for (auto p : ours) {
    EXPECT_FALSE(theirs.count(p)) << "port " << p << " handed to both processes";
    EXPECT_TRUE(p < low || p > high) << "port " << p << " is in the ephemeral range";
  }
}

}  // namespace
