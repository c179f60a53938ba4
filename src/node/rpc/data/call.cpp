/*
 * Looks up a request header by walking the whole list, so later duplicates replace earlier ones.
 */
#include "src/node/rpc/data/call.h"

namespace qel::node::rpc::data {

std::optional<std::string_view> CallInfo::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : metadata) {
    if (k == name) found = v;
  }
  return found;
}

}  // namespace qel::node::rpc::data
