/*
 * Appends JSON values to a caller's string and formats UTC timestamps by integer arithmetic alone.
 * The append functions only add to the buffer, so a line can be built from successive calls.
 */
#include "lib/logging/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/text/json.h"

namespace qel_logging::json {

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Valid runs are escaped as they are; each byte that does not start a
  // valid sequence becomes U+FFFD.
  std::size_t run = 0;
  // run marks the start of text not yet written. For "a\xffb" the bad byte at i = 1 flushes "a",
  // adds U+FFFD and sets run to 2; the call after the loop writes "b".
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = qel::text::utf8_sequence(text, i).valid;
    if (n != 0) {
      i += n;
      continue;
    }
    qel::text::append_json_escaped(out, text.substr(run, i - run));
    out.append("\xef\xbf\xbd");
    run = ++i;
  }
  qel::text::append_json_escaped(out, text.substr(run));
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void append_uint(std::string& out, std::uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

std::optional<std::string> format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  if (nanos >= 1000000000u) return std::nullopt;
  // 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z
  constexpr std::int64_t kMin = -62167219200;
  constexpr std::int64_t kMax = 253402300799;
  if (unix_seconds < kMin || unix_seconds > kMax) return std::nullopt;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a floor: -1 gives days 0 and rem -1,
  // corrected to day -1 and 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // Day 0 of z is 0000-03-01, and an era is 400 years or 146097 days. For 1970-01-01 z is 719468:
  // era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1 of month 1.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February belong to the next calendar year:
  // 1969 becomes 1970 in the example.
  if (month <= 2) year += 1;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 1500 gives "000001500", then "0000015". A
    // nonzero digit exists, so the trimming loop ends.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  out.push_back('Z');
  return out;
}

}  // namespace qel_logging::json
