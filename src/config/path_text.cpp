/*
 * Splits paths into components and answers the comparison questions on those lists, so repeated
 * and trailing slashes make no difference. The leading slash leaves no component behind, which is
 * why the comparisons also check `is_absolute`.
 */
#include "src/config/path_text.h"

#include <algorithm>

namespace qel::config::path_text {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  bool first = true;
  // After a trailing slash `pos` equals the size; that last round yields an empty part, which is
  // dropped.
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    // A "." that begins a relative path names the current directory and is
    // kept; every other "." is a no-op.
    if (!part.empty() && (part != "." || (first && !is_absolute(path)))) out.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

bool inside(std::string_view path, std::string_view base) {
  if (is_absolute(path) != is_absolute(base)) return false;
  const auto p = components(path);
  const auto b = components(base);
  // The size test must come first: `std::equal` reads as many elements from `p` as `b` has.
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool overlap(std::string_view a, std::string_view b) { return inside(a, b) || inside(b, a); }

bool has_parent_traversal(std::string_view path) {
  const auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

}  // namespace qel::config::path_text
