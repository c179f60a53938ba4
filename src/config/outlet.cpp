/*
 * Builds the outlet mirror's configuration, or none when the feature is not configured. The two
 * roots act as the switch: with both unset, `resolve` returns early and the other outlet settings
 * are not looked at. Otherwise it checks the settings one after another, stops at the first bad
 * one, and falls back to the gRPC listen address when no NFS host is given. White space is judged
 * by decoded code points, so a value made up of ideographic spaces counts as empty.
 */
#include "src/config/outlet.h"

#include <cstdint>

#include "src/config/file_config.h"
#include "src/config/path_text.h"
#include "src/config/pick.h"
#include "src/config/settings.h"

namespace qel::config::outlet {

namespace {

bool white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Decodes the code point starting at `i` (the text is valid UTF-8); returns
// its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  // Keeps a sequence cut off by the end of the text from reading past it.
  if (i + len > s.size()) len = s.size() - i;
  // The shift leaves the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
  // The bytes e3 80 80 give 3, then 0xc0, then 0x3000.
  cp = len == 1 ? c : c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading.
  while (!text.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, 0, cp);
    if (!white_space(cp)) break;
    text.remove_prefix(len);
  }
  // Trailing: step back to the start of the last code point.
  while (!text.empty()) {
    // Continuation bytes have the form 10xxxxxx; skipping back over them finds the lead byte that
    // `decode` needs.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::uint32_t cp = 0;
    decode(text, start, cp);
    if (!white_space(cp)) break;
    text = text.substr(0, start);
  }
  return text;
}

qel_error::Result<std::optional<OutletConfig>> resolve(const Cli& cli, const FileConfig& file,
                                                       const SocketAddress& grpc_listen) {
  const auto public_root = pick_optional(cli.outlet_public_root, file.outlet_public_root);
  const auto import_root = pick_optional(cli.outlet_import_root, file.outlet_import_root);
  if (!public_root && !import_root) return std::optional<OutletConfig>{};
  if (!public_root || !import_root) {
    return invalid("outlet_public_root and outlet_import_root must be set together");
  }
  if (!path_text::is_absolute(*public_root) || !path_text::is_absolute(*import_root)) {
    return invalid("outlet paths must be absolute");
  }
  // Compared by components, so "/srv/a" and "/srv/a/" count as the same root.
  if (path_text::same_path(*public_root, *import_root)) {
    return invalid("outlet public root and import root must differ");
  }
  OutletConfig out;
  out.public_root = *public_root;
  out.import_root = *import_root;
  out.mirror_interval_ms = pick(cli.outlet_mirror_interval_ms, file.outlet_mirror_interval_ms,
                                defaults::outlet_mirror_interval_ms);
  if (out.mirror_interval_ms < 10 || out.mirror_interval_ms > 60000) {
    return invalid("outlet mirror interval must be 10..=60000ms");
  }
  const auto users_root = pick_optional(cli.outlet_users_root, file.outlet_users_root);
  if (!users_root) return invalid("outlet_users_root is required");
  if (!path_text::is_absolute(*users_root)) return invalid("outlet_users_root must be absolute");
  out.users_root = *users_root;
  out.mount_options = pick(cli.outlet_import_mount_options, file.outlet_import_mount_options,
                           defaults::outlet_import_mount_options);
  // Trimmed for this test only; the stored options keep their outer white space.
  if (trim_white_space(out.mount_options).empty()) {
    return invalid("outlet_import_mount_options must not be empty");
  }
  // A host that is given but blank is an error and does not fall back to the listen address.
  // Unlike the mount options, the host is stored trimmed.
  if (const auto nfs = pick_optional(cli.outlet_nfs_addr, file.outlet_nfs_addr)) {
    const std::string_view host = trim_white_space(*nfs);
    if (host.empty() || host.find('/') != std::string_view::npos) {
      return invalid("outlet_nfs_addr must be a host, not a URL or path");
    }
    out.nfs_addr = std::string(host);
  } else {
    if (grpc_listen.is_unspecified()) {
      return invalid("outlet_nfs_addr is required when grpc_listen binds an unspecified address");
    }
    out.nfs_addr = grpc_listen.ip_text();
  }
  return std::optional<OutletConfig>(std::move(out));
}

}  // namespace qel::config::outlet
