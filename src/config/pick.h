#pragma once
// Precedence of every setting: the flag when given, else the file key when
// present, else the built-in default.

#include <optional>

namespace qel::config {

template <typename T, typename D>
T pick(const std::optional<T>& flag, const std::optional<T>& file, D&& fallback) {
  if (flag) return *flag;
  if (file) return *file;
  return T(std::forward<D>(fallback));
}

template <typename T>
std::optional<T> pick_optional(const std::optional<T>& flag, const std::optional<T>& file) {
  return flag ? flag : file;
}

}  // namespace qel::config
