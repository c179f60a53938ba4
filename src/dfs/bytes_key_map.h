// Maps from byte strings to byte strings (the extended attributes of an
// inode). In the store encoding each key is the text of its lower-case
// hexadecimal form and each value a byte string, entries in ascending order
// (bytewise order of the keys equals the order of their hex texts). The map
// has a store encoding and a digest form (see codec_walk.h), never a JSON form.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "src/dfs/types.h"

namespace qel::dfs::bytes_key_map {

using Map = std::map<Bytes, Bytes>;

// Two digits per byte from "0123456789abcdef", high nibble first.
std::string hex_encode(std::span<const std::uint8_t> key);

// Reads a hex key; both cases are accepted. Fails with "hex key length must
// be even" or "hex key contains a non-hex character"
// (META_CATALOG_INVALID_REQUEST). Inside the store encoding both surface as
// the generic invalid value failure.
qel_error::Result<Bytes> hex_decode(std::string_view hex);

}  // namespace qel::dfs::bytes_key_map
