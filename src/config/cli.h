#pragma once
// The command line shared by both programs: one optional value per
// configuration key that has a flag, plus `--config`, `--print-config` and
// `--build-info` (the Flag and Cli rows of settings_table.h, in its order).
// The parser checks only the form of each value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/settings.h"

namespace qel::config {

struct Cli {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_CLI_FIELD_##where(name, kind)
#include "src/config/settings_table.h"

  // "qel 0.1.0 (<revision>, <os>/<arch>)", without a newline.
  // (Named apart from the `build_info` switch above.)
  static std::string build_identity();
};

struct FlagInfo {
  std::string_view key;
  ValueKind kind;
  std::string_view help;       // empty: no help text
  std::string_view long_help;  // empty: the short text serves --help too
};

// The flags in declaration order (also the order of the help output).
std::span<const FlagInfo> flags();

// The outcome of parsing the process arguments.
struct ParseOutcome {
  enum class Action { Run, PrintText, UsageError };
  Action action = Action::Run;
  Cli cli;
  // Help or version text for standard output, or the usage error for
  // standard error.
  std::string text;
};

// Parses the arguments after the program path. Never exits the process.
ParseOutcome parse_command_line(std::span<const std::string_view> args);
// Convenience for main(): prints help, version or usage errors itself and
// ends the process as the command line asks; returns the Cli otherwise.
Cli parse_or_exit(int argc, char** argv);

}  // namespace qel::config
