#pragma once
// A small, strict reader of URI texts for the endpoint checks.

#include <optional>
#include <string>
#include <string_view>

namespace qel::config::uri_text {

struct Uri {
  std::string scheme;  // empty for an authority-only text ("host:port")
  bool has_authority = false;
  bool has_userinfo = false;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};

// Parses `text` as an absolute URI ("scheme://authority/path?query") or a bare
// authority ("host:port"); nullopt when it is no URI at all (empty, spaces,
// control or non-ASCII bytes, bad percent escapes, bad port, empty host
// after "//").
std::optional<Uri> parse(std::string_view text);

}  // namespace qel::config::uri_text
