/*
 * Splits a URI or a bare "host:port" into its parts, refusing malformed text. Bytes and percent
 * escapes are checked over the whole text first, so the later steps only look for separators. The
 * scheme is then cut off, the authority is parsed, and the remainder is divided into path, query
 * and fragment. Of the query and fragment only their presence is recorded.
 */
#include "src/config/uri_text.h"

#include <cctype>

namespace qel::config::uri_text {

namespace {

// Refuses controls, space, DEL and non-ASCII bytes by range, then the listed punctuation.
bool allowed_byte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// authority = [userinfo "@"] host [":" port]
bool parse_authority(std::string_view a, Uri& out) {
  // The last '@' ends the userinfo, so "a@b@host" leaves "host".
  const std::size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    out.has_userinfo = true;
    a = a.substr(at + 1);
  }
  std::string_view host = a;
  if (!a.empty() && a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the stored host: "[::1]:80" gives "[::1]" and "80".
    host = a.substr(0, close + 1);
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !valid_port(rest.substr(1))) return false;
      out.port = std::string(rest.substr(1));
    }
  } else {
    // An empty port is refused, so "host:" fails.
    const std::size_t colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      if (!valid_port(a.substr(colon + 1))) return false;
      out.port = std::string(a.substr(colon + 1));
    }
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  out.host = std::string(host);
  return true;
}

}  // namespace

std::optional<Uri> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!allowed_byte(c)) return std::nullopt;
    // Both hex digits must lie within the text: "%4" fails on length and "%4g" on its second
    // digit. Escapes are checked but not decoded.
    if (c == '%' && (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))) {
      return std::nullopt;
    }
  }
  Uri out;
  std::string_view rest = text;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by "://"
  const std::size_t sep = text.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      std::isalpha(static_cast<unsigned char>(text[0]))) {
    bool ok = true;
    for (char c : text.substr(0, sep)) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (ok) {
      out.scheme = std::string(text.substr(0, sep));
      rest = text.substr(sep + 3);
    }
  }
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (out.scheme.empty() && authority.find('@') != std::string_view::npos) return std::nullopt;
  if (!parse_authority(authority, out)) return std::nullopt;
  out.has_authority = true;
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The fragment is cut first because a '?' after '#' belongs to it: "/a#b?c" has no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.has_query = true;
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  // A bare authority carries nothing else.
  if (out.scheme.empty() && (!out.path.empty() || out.has_query || out.has_fragment)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace qel::config::uri_text
