#pragma once
// Paths judged by their text only, never by touching the file system:
// absolute means beginning with "/"; components are the "/"-separated parts
// with empty and inner "." parts dropped.

#include <string>
#include <string_view>
#include <vector>

namespace qel::config::path_text {

bool is_absolute(std::string_view path);
// Components of `path`; a leading "." of a relative path is kept.
std::vector<std::string_view> components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// `path` equals `base` or lies below it, by whole components.
bool inside(std::string_view path, std::string_view base);
// Either path is inside the other.
bool overlap(std::string_view a, std::string_view b);
bool has_parent_traversal(std::string_view path);

}  // namespace qel::config::path_text
