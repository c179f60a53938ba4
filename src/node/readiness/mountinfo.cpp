/*
 * Finds the mount visible at a path by walking mountinfo text from its last line backwards and
 * judging the first line whose mount point matches. The path is escaped the way the kernel writes
 * it, so fields compare byte for byte without decoding. That one line decides: if it is no FUSE
 * mount from the expected source, the answer is none, even when an earlier line would fit. Parsed
 * fields are views into the caller's text, and the id is copied out before it is returned.
 */
#include "src/node/readiness/mountinfo.h"

namespace qel::node::readiness {

QelMountIdentity QelMountIdentity::from_mounted(std::string canonical_path, std::uint64_t mount_id,
                                                std::string source) {
  // The braces follow the order of the struct's fields, which puts the source before the id,
  // unlike the parameters.
  return {std::move(canonical_path), std::move(source), std::to_string(mount_id), std::nullopt};
}

std::optional<MountinfoLine> parse_exact_mountinfo_line(std::string_view line,
                                                        std::string_view mount_point) {
  // The number of optional fields before the separator varies, so type and source are found from
  // the separator and not by counting.
  const auto sep = line.find(" - ");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view head = line.substr(0, sep);
  // Fields: id, parent, major:minor, root, mount point.
  std::size_t start = 0;
  std::string_view fields[5];
  for (int i = 0; i < 5; ++i) {
    const auto sp = head.find(' ', start);
    if (sp == std::string_view::npos) {
      // Only the fifth field may end the head; running out of spaces earlier means fields are
      // missing.
      if (i < 4) return std::nullopt;
      fields[i] = head.substr(start);
    } else {
      fields[i] = head.substr(start, sp - start);
      start = sp + 1;
    }
  }
  if (fields[4] != mount_point) return std::nullopt;
  const std::string_view tail = line.substr(sep + 3);
  const auto sp = tail.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view fstype = tail.substr(0, sp);
  std::string_view source = tail.substr(sp + 1);
  if (const auto end = source.find(' '); end != std::string_view::npos) {
    source = source.substr(0, end);
  }
  return MountinfoLine{fields[0], fstype, source};
}

namespace {

std::string escape_mount_point(std::string_view p) {
  std::string out;
  for (char c : p) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      // Escaped too, so that a literal backslash in a path is not taken for the start of an
      // escape.
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && n > 1) {
      // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x7F >> 3 = 0x0F.
      std::uint32_t cp = b & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, which is
      // below 0x80.
      ok = !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid sequence right after a bad byte is still kept.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> current_visible_qel_mount_id_in_mountinfo(
    std::string_view mountinfo, std::string_view mount_point, std::string_view expected_source) {
  const std::string escaped = escape_mount_point(mount_point);
  std::size_t end = mountinfo.size();
  // A text ending in a newline has no empty last line worth reading.
  if (end > 0 && mountinfo[end - 1] == '\n') --end;
  while (true) {
    // With end at 0, end - 1 would wrap around and search the whole text again.
    const auto nl = end == 0 ? std::string_view::npos : mountinfo.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = mountinfo.substr(begin, end - begin);
    if (auto m = parse_exact_mountinfo_line(line, escaped)) {
      const bool fuse = m->fstype == "fuse" || m->fstype.starts_with("fuse.");
      if (fuse && m->source == expected_source) return lossy_utf8(m->mount_id);
      return std::nullopt;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

}  // namespace qel::node::readiness
