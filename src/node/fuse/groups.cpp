/*
 * Turns a process's stat and status text into the sorted supplementary groups of one request.
 * request_groups drives the work: it reads the files, then process_start and status_groups judge
 * the texts. A parser answers nullopt on malformed input, which request_groups turns into an empty
 * list. Nothing is kept between calls, and a caller can't tell a process without groups from a
 * failed check.
 */
#include "src/node/fuse/groups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace qel::node::fuse::groups {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // The views point into `s`, so its text must outlive them. Trailing blanks leave b equal to i
    // and add nothing.
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The rest of the line that begins with `key`, if any.
std::optional<std::string_view> line_after(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    pos = end + 1;
  }
  return std::nullopt;
}

bool fourth_is(std::string_view text, std::string_view key, std::uint32_t want) {
  auto rest = line_after(text, key);
  if (!rest) return false;
  auto f = fields(*rest);
  if (f.size() < 4) return false;
  auto v = parse_u32(f[3]);
  return v && *v == want;
}

}  // namespace

std::optional<std::string> process_start(std::string_view stat) {
  // The command name may itself hold spaces and parentheses, so only the last one is a sure end.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = fields(stat.substr(close + 1));
  // The first field after the name is field 3 of the line, so index 19 is field 22.
  if (f.size() < 20) return std::nullopt;
  return std::string(f[19]);
}

std::optional<std::vector<std::uint32_t>> status_groups(std::string_view status, std::uint32_t uid,
                                                        std::uint32_t gid) {
  if (!fourth_is(status, "Uid:", uid) || !fourth_is(status, "Gid:", gid)) return std::nullopt;
  auto rest = line_after(status, "Groups:");
  if (!rest) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (auto f : fields(*rest)) {
    auto v = parse_u32(f);
    // One bad entry voids the list, rather than giving a partial set of groups.
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  // One order without repeats lets request_groups compare two readings directly: 30 4 30 12
  // becomes 4 12 30.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::uint32_t> request_groups(std::uint32_t pid, std::uint32_t uid, std::uint32_t gid,
                                          const std::string& proc_root) {
  std::string dir = proc_root + "/" + std::to_string(pid) + "/";
  auto stat1 = read_file(dir + "stat");
  if (!stat1) return {};
  auto status1 = read_file(dir + "status");
  if (!status1) return {};
  // Both status reads lie between the two stat reads, so equal start times tie them to one
  // process; stat must stay outermost.
  auto status2 = read_file(dir + "status");
  if (!status2) return {};
  auto stat2 = read_file(dir + "stat");
  if (!stat2) return {};
  auto s1 = process_start(*stat1);
  auto s2 = process_start(*stat2);
  if (!s1 || !s2 || *s1 != *s2) return {};
  auto g1 = status_groups(*status1, uid, gid);
  auto g2 = status_groups(*status2, uid, gid);
  // Groups or ids that changed between the two status reads also give the empty list.
  if (!g1 || !g2 || *g1 != *g2) return {};
  return *g1;
}

}  // namespace qel::node::fuse::groups
