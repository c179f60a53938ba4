#pragma once
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the one check behind every text field that is decoded or written.

#include <cstddef>
#include <string_view>

namespace qel::text {

// True when every byte of `bytes` belongs to a well-formed UTF-8 sequence.
bool valid_utf8(std::string_view bytes);

// The sequence that starts at one position of a text.
struct Utf8Sequence {
  // Length of the well-formed sequence there (1 to 4), or 0 when ill-formed.
  std::size_t valid = 0;
  // When ill-formed: length of the maximal ill-formed subpart, that is the
  // lead byte and the continuation bytes that still fitted it (at least 1).
  std::size_t invalid = 0;
  // When ill-formed: the text ended before the sequence was complete.
  bool truncated = false;
};

// Decodes the sequence that starts at `s[i]`; `i` must be below `s.size()`.
Utf8Sequence utf8_sequence(std::string_view s, std::size_t i);

}  // namespace qel::text
