#pragma once
// The optional TOML configuration file: one optional value per top-level
// key (the Flag and File rows of settings_table.h, in its order). Unknown
// keys are refused at every level.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"
#include "src/config/cli.h"
#include "src/config/types.h"

namespace qel::config {

struct FileConfig {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_FILE_FIELD_##where(name, kind)
#include "src/config/settings_table.h"
};

struct FileKeyInfo {
  std::string_view key;
  ValueKind kind;
  bool has_flag;
};

// The 101 top-level keys in declaration order.
std::span<const FileKeyInfo> file_keys();

// Parses TOML text into a FileConfig. Failures are CONFIG_INVALID with the
// reader's message (place, source line, caret run and reason).
qel_error::Result<FileConfig> parse_file_text(std::string_view text);

namespace common {

// Without a path, every key unset. Otherwise reads the whole file (I/O
// errors converted; non-UTF-8 content is IO_INVALID) and parses it.
qel_error::Result<FileConfig> read_file(const std::optional<std::string>& path);

}  // namespace common

}  // namespace qel::config
