#include "src/node/rpc/data/call.h"

#include <cstring>

namespace qel::node::rpc::data {

Slice Slice::copy_of(std::span<const std::uint8_t> bytes) {
  auto storage = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  std::span<const std::uint8_t> view(storage->data(), storage->size());
  return Slice{std::move(storage), view};
}

Slice Slice::of(std::string bytes) {
  auto storage = std::make_shared<const std::string>(std::move(bytes));
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(storage->data()),
                                     storage->size());
  return Slice{std::move(storage), view};
}

std::size_t Message::size() const {
  std::size_t n = 0;
  for (const auto& s : slices) n += s.bytes.size();
  return n;
}

Slice Message::contiguous() const {
  if (slices.size() == 1) return slices.front();
  auto storage = std::make_shared<std::vector<std::uint8_t>>();
  storage->reserve(size());
  for (const auto& s : slices) storage->insert(storage->end(), s.bytes.begin(), s.bytes.end());
  std::span<const std::uint8_t> view(storage->data(), storage->size());
  return Slice{std::move(storage), view};
}

std::optional<std::string_view> CallInfo::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : metadata) {
    if (k == name) found = v;
  }
  return found;
}

}  // namespace qel::node::rpc::data
