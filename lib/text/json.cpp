/*
 * Escapes text for JSON in one pass, appending to the caller's string and leaving what it already
 * holds in place.
 */
#include "lib/text/json.h"

namespace qel::text {

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that need no escape are appended in runs.
  std::size_t run = 0;
  // `run` marks the first byte not yet copied. For a"b the quote at i = 1 flushes "a", sets `run`
  // to 2 and adds the escape; the append after the loop adds "b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0a:
        out.append("\\n");
        break;
      case 0x0c:
        out.append("\\f");
        break;
      case 0x0d:
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(esc, sizeof(esc));
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

}  // namespace qel::text
