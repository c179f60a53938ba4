/*
 * Captures what a config logs about options that are not meant for product use and checks it entry
 * by entry. A helper swaps standard error for a temporary file, runs the process logger around one
 * call and hands back the text. The test then parses each line as JSON.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/logging/logging.h"
#include "src/config/config.h"

namespace qel::config {
namespace {

// Logs the enabled options with the process logger writing into a file in
// place of standard error; returns what was written.
std::string logged(const Config& c, qel_logging::Level level) {
  char path[] = "/tmp/qel-warnings-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  {
    // The guard ends with this block, before standard error is put back and the file is read, so
    // output from the logger's shutdown still lands in the file.
    qel_logging::config::LoggingConfig lc;
    lc.level = level;
    auto guard = qel_logging::init::init_process_logging(lc, {"qel-node", "n1"});
    EXPECT_TRUE(guard);
    c.warn_non_product_options();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  unlink(path);
  return s.str();
}

TEST(NonProductWarnings, OneWarningPerEnabledOptionAndNothingBelowWarn) {
  Config c;
  c.peer_endpoint = "http://peer:7500";
  c.allow_volatile_meta = true;
  const std::string out = logged(c, qel_logging::Level::Info);
  std::vector<std::pair<std::string, std::string>> seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["msg"], "config.test_only_option_enabled");
    EXPECT_EQ(j["level"], "WARN");
    seen.emplace_back(j["option"], j["category"]);
  }
  // Order counts here: allow_volatile_meta is reported first although the test sets it last.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"allow_volatile_meta", "test-only"}, {"peer_endpoint", "diagnostic"}}));
  const Config none;
  EXPECT_EQ(logged(none, qel_logging::Level::Info), "");
  // The same enabled options log nothing once the level is above WARN.
  EXPECT_EQ(logged(c, qel_logging::Level::Error), "");
}

}  // namespace
}  // namespace qel::config
