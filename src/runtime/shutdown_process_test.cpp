// The watchdog and signal handling seen from outside: a helper process is
// started, signalled, and its exit status checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock/clock.h"

extern char** environ;

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Owns one helper process and the read ends of its output pipes. `status_` is set once the process
// has been reaped; until then the destructor kills and reaps it, so a failing test leaves no
// process behind.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends themselves out of the helper; the copies that dup2 makes
    // on stdout and stderr lose that flag and survive the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The helper starts with no signal blocked, whatever mask the test thread has, so its own
    // blocking at startup is what gets tested.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    args.insert(args.begin(), QEL_SHUTDOWN_HELPER);
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, which must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Under ThreadSanitizer a process sleeps a second at exit by default,
    // which would shift every exit time measured here.
    std::vector<std::string> env_text;
    std::string tsan = "TSAN_OPTIONS=atexit_sleep_ms=0";
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
        tsan = entry + ":atexit_sleep_ms=0";
      } else {
        env_text.push_back(entry);
      }
    }
    env_text.push_back(tsan);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, QEL_SHUTDOWN_HELPER, &actions, &attr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, a read sees end of file once the helper is gone, which
    // ends the loops below.
    out_ = out[0];
    err_ = err[0];
  }
  ~Helper() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Blocks until the helper reports it listens.
  bool wait_ready() {
    // Reading single bytes takes nothing beyond the newline from the pipe. End of file before it
    // gives false.
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line == "ready";
      line.push_back(c);
    }
    return false;
  }

  void signal(int signo) { ASSERT_EQ(::kill(pid_, signo), 0); }

  // The wait status, or nothing if the helper is still running after `limit`.
  std::optional<int> wait_exit(milliseconds limit = 20s) {
    // WNOHANG makes waitpid return at once, so the limit is kept by polling every 2 ms; a measured
    // exit time can be late by about that much.
    const auto end = qel::clock::system_clock()->steady_now() + limit;
    while (qel::clock::system_clock()->steady_now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  // Reads to end of file, so it blocks while the helper still holds its stderr open; call it after
  // wait_exit.
  std::string standard_error() {
    std::string all;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

void expect_exit_code(std::optional<int> status, int code) {
  ASSERT_TRUE(status) << "helper still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), code);
}

TEST(ShutdownProcess, OverrunningTheDeadlineExitsWith124Silently) {
  // On its own the helper would return 3 after ten seconds, so 124 can come only from the 200 ms
  // deadline.
  Helper helper({"overrun", "200"});
  expect_exit_code(helper.wait_exit(), 124);
  EXPECT_EQ(helper.standard_error(), "");
}

TEST(ShutdownProcess, DeadlineRunsFromTheFirstOfTwoSigterms) {
  Helper helper({"signals", "1000"});
  ASSERT_TRUE(helper.wait_ready());
  // Taken before the signal is sent, so the elapsed time cannot come out shorter than the
  // deadline.
  const auto first = qel::clock::system_clock()->steady_now();
  helper.signal(SIGTERM);
  std::this_thread::sleep_for(900ms);
  helper.signal(SIGTERM);  // neither ends the process nor restarts the deadline
  auto status = helper.wait_exit();
  const auto elapsed =
      duration_cast<milliseconds>(qel::clock::system_clock()->steady_now() - first);
  expect_exit_code(status, 124);
  EXPECT_GE(elapsed, 1000ms);
  EXPECT_LT(elapsed, 1800ms) << "a restarted deadline would end after 1900 ms";
}

TEST(ShutdownProcess, SigintThenCompletionKeepsTheProgramsStatus) {
  Helper helper({"complete", "2000", "300"});
  ASSERT_TRUE(helper.wait_ready());
  helper.signal(SIGINT);
  expect_exit_code(helper.wait_exit(), 7);
}

TEST(ShutdownProcess, ServiceSetStopsOnSigterm) {
  Helper helper({"serve"});
  // The helper reports ready before its io threads run. It has blocked SIGTERM by then, so an
  // early signal stays pending instead of killing it.
  ASSERT_TRUE(helper.wait_ready());
  helper.signal(SIGTERM);
  expect_exit_code(helper.wait_exit(), 0);
  const std::string err = helper.standard_error();
  EXPECT_NE(err.find("\"msg\":\"services.stopped\""), std::string::npos) << err;
}

}  // namespace
