#pragma once
// Element-by-element conversion of a message list, shared by both sides of
// the DFS protocol. Light: no protobuf header.

#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace qel::meta::rpc::dfs_wire {

// Converts `list` with `convert`; the first failing element's error is the
// result and nothing partial is returned.
template <class Out, class List, class Fn>
qel_error::Result<std::vector<Out>> domain_list(const List& list, Fn&& convert) {
  std::vector<Out> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& item : list) {
    auto converted = convert(item);
    if (!converted) return std::unexpected(std::move(converted).error());
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace qel::meta::rpc::dfs_wire
