// The garbage-collection fence a file-version commit presents. It has one
// kind, the write-generation fence; in the JSON form of a commit request it is
// the string of its variant name.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qel::dfs::gc {

enum class GcFence : std::uint8_t { WriteGeneration = 0 };
constexpr std::array<std::string_view, 1> variant_names(GcFence) { return {"WriteGeneration"}; }

}  // namespace qel::dfs::gc
