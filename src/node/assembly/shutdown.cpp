/*
 * Carries the node from readiness to its final status. serve_until_shutdown waits on the task that
 * shutdown_signal makes, lets the services stop, then walks the steps in the order DrainPlan gives
 * them. A FirstError seeded with the services' result collects failures on the way, so an error
 * from the services outranks one from a drain step.
 */
#include "src/node/assembly/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "lib/logging/logging.h"
#include "src/config/cli.h"
#include "src/runtime/signals.h"

namespace qel::node::assembly::shutdown {

using qel_logging::Level;

void DrainPlan::add(Phase phase, DrainStep step) { steps_.emplace_back(phase, std::move(step)); }

void DrainPlan::on_close_admission(std::function<void()> action) {
  admission_.push_back(std::move(action));
}

void DrainPlan::close_admission() const {
  for (const auto& a : admission_) a();
}

// The pointers lead into `steps_`, so they hold only while the plan lives and nothing is added to
// it.
std::vector<const DrainStep*> DrainPlan::ordered() const {
  std::vector<const std::pair<Phase, DrainStep>*> sorted;
  for (const auto& s : steps_) sorted.push_back(&s);
  // The sort must be stable to keep the order of adding within a phase: LocalApi, Dfs a, Dfs b
  // comes out as Dfs a, Dfs b, LocalApi.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<const DrainStep*> out;
  for (const auto* s : sorted) out.push_back(&s->second);
  return out;
}

FirstError::FirstError(qel_error::Status initial) {
  if (!initial) error_ = std::move(initial).error();
}

void FirstError::remember(const qel_error::Error& e) {
  if (!error_) error_ = e;
}

namespace {

std::string exe_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "0.1.0" and the nine-digit revision out of the build identity
// "qel 0.1.0 (<revision>, <os>/<arch>)".
std::pair<std::string, std::string> version_and_git() {
  const std::string id = qel::config::Cli::build_identity();
  std::string version, git;
  const auto sp = id.find(' ');
  const auto paren = id.find(" (");
  // In "qel 0.1.0 (123456789, linux/amd64)" `sp` is 3, `paren` 9 and `comma` 20, which gives 5
  // characters of version from 4 and 9 of revision from 11. With no version before the parenthesis
  // both finds hit the same space, and both strings stay empty.
  if (sp != std::string::npos && paren != std::string::npos && paren > sp) {
    version = id.substr(sp + 1, paren - sp - 1);
    const auto comma = id.find(',', paren);
    if (comma != std::string::npos) git = id.substr(paren + 2, comma - paren - 2);
  }
  return {version, git};
}

}  // namespace

asio::awaitable<qel_error::Status> serve_until_shutdown(
    qel::runtime::Services services, qel_error::Result<qel::runtime::Services::Task> shutdown,
    std::function<void()> hook, DrainPlan plan, ReadyInfo ready,
    qel::runtime::ShutdownTimings timings) {
  const auto [version, git] = version_and_git();
  QEL_LOG(Level::Info, "build.info", {"exe", exe_path()}, {"pkg_version", version}, {"git", git});
  QEL_LOG(Level::Info, "node.ready", {"dfs", ready.dfs}, {"ownerfs", ready.ownerfs},
          {"uds", ready.uds}, {"rest", ready.rest}, {"grpc", ready.grpc});

  qel_error::Status stopped;
  if (!shutdown) {
    { auto dropped = std::move(services); }
    stopped = std::unexpected(shutdown.error());
  } else {
    stopped = co_await qel::runtime::Services::run_with_shutdown(
        std::move(services), std::move(*shutdown), std::move(hook), std::move(timings));
  }
  FirstError slot(std::move(stopped));

  // The pointers stay valid across each co_await because `plan` is a parameter held in this
  // coroutine's frame.
  for (const DrainStep* step : plan.ordered()) {
    qel_error::Status r;
    try {
      // An exception is turned into an error that names the step, so the loop goes on to the
      // remaining steps instead of unwinding past them.
      r = co_await step->run();
    } catch (const std::exception& e) {
      r = qel_error::fail(qel_error::code::RUNTIME_INTERNAL,
                          step->name + " ended abnormally: " + e.what());
    }
    if (!r) slot.remember(r.error());
  }
  if (slot.error()) {
    QEL_LOG(Level::Error, "node.shutdown_failed", {"error", slot.error()->display()});
    co_return std::unexpected(*slot.error());
  }
  co_return qel_error::Status{};
}

qel_error::Result<qel::runtime::Services::Task> shutdown_signal() {
  auto listener = qel::runtime::SignalListener::listen({SIGTERM, SIGINT});
  if (!listener) return std::unexpected(listener.error());
  // The listener is a parameter and not a capture: parameters move into the coroutine's frame,
  // while captures would die with this local lambda when the function returns.
  auto wait = [](qel::runtime::SignalListener l) -> qel::runtime::Services::Task {
    co_await l.wait();
    co_return qel_error::Status{};
  };
  return wait(std::move(*listener));
}

}  // namespace qel::node::assembly::shutdown
