/*
 * Checks that the start-up settings are taken from a configuration built by the real parser and
 * resolver, and that observability start-up works once per process and is refused the second time.
 */
#include "src/bin/process/process_init.h"

#include <gtest/gtest.h>

#include "src/config/cli.h"

namespace {

// `views` points into `args`, which stays alive until the function returns.
qel::config::Config resolved(std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  auto outcome = qel::config::parse_command_line(views);
  EXPECT_EQ(outcome.action, qel::config::ParseOutcome::Action::Run) << outcome.text;
  auto config = qel::config::Config::resolve(qel::config::Role::Node, std::move(outcome.cli),
                                             *qel::clock::system_clock());
  EXPECT_TRUE(config.has_value()) << config.error().display();
  return std::move(*config);
}

TEST(ProcessInit, SettingsComeFromTheConfiguration) {
  auto config = resolved({"--id", "node-7", "--log-level", "debug", "--trace-sample-ratio", "0.5"});
  auto s = qel::bin::process::init_settings(config);
  EXPECT_EQ(s.log_level, "debug");
  EXPECT_EQ(s.instance_id, "node-7");
  // No tracing flag was passed, so this pins the default to off.
  EXPECT_FALSE(s.trace_enabled);
  EXPECT_EQ(s.trace_endpoint, config.trace_endpoint);
  EXPECT_DOUBLE_EQ(s.trace_sample_ratio, 0.5);
  EXPECT_TRUE(static_cast<bool>(s.warn_non_product_options));
}

TEST(ProcessInit, StartsLoggingOnceAndRefusesASecondRedirect) {
  auto config = resolved({});
  auto obs = qel::runtime::Observability::create();
  ASSERT_TRUE(obs.has_value());
  {
    auto guards = qel::bin::process::initialize(config, "qel-node", *obs);
    ASSERT_TRUE(guards.has_value()) << guards.error().display();
    EXPECT_TRUE(qel_logging::level_enabled(qel_logging::Level::Info));
  }
  // The library log facade is taken for the life of the process.
  auto obs2 = qel::runtime::Observability::create();
  ASSERT_TRUE(obs2.has_value());
  // The first guards are already destroyed and `obs2` is fresh, so the refusal comes from state
  // that belongs to the process and not from either object.
  auto again = qel::bin::process::initialize(config, "qel-node", *obs2);
  EXPECT_FALSE(again.has_value());
}

}  // namespace
