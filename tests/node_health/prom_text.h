/*
 * Turns exposition text into maps of sample values and family types, or into an error that quotes
 * the first bad line. parse walks the text once; valid_name judges metric and label names,
 * parse_value the numbers, and family_of puts a sample under its declared histogram or summary.
 * The ordering rules rest on two variables carried from line to line: the family being read and
 * the set of families already left. After an error the maps still hold what was read before it, so
 * error has to be looked at first.
 */
#pragma once
// A strict reader of the Prometheus text exposition format (version
// 0.0.4): HELP and TYPE lines, samples with escaped label values, and the
// rules a scraper enforces (valid names, one TYPE per family and before its
// samples, a family's samples together, no repeated series, numeric values).
// Any breach is reported with the offending line.

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace qel_testing::prom {

struct Parsed {
  // The key keeps the labels in the order of the input line, with label values unescaped, so a
  // lookup has to spell them the same way.
  std::map<std::string, double> samples;     // series text -> value
  std::map<std::string, std::string> types;  // family -> type
  std::string error;                         // empty when the text is valid
};

// Metric names are checked with colon true, label names with it false. A digit is refused in first
// place only: a1 passes and 1a fails.
inline bool name_char(char c, bool first, bool colon) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return alpha || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

inline bool valid_name(const std::string& s, bool colon) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!name_char(s[i], i == 0, colon)) return false;
  }
  return true;
}

// The family a sample belongs to, given the declared types.
inline std::string family_of(const std::string& name,
                             const std::map<std::string, std::string>& types) {
  // With lat declared as a histogram, lat_bucket, lat_sum and lat_count all belong to lat. If lat
  // is a counter or undeclared, lat_count stays a family of its own.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return name;
}

inline bool parse_value(const std::string& v, double& out) {
  if (v == "+Inf" || v == "Inf") return (out = INFINITY), true;
  if (v == "-Inf") return (out = -INFINITY), true;
  if (v == "NaN") return (out = NAN), true;
  if (v.empty()) return false;
  char* end = nullptr;
  out = std::strtod(v.c_str(), &end);
  // strtod stops at the first character it cannot use, so 3x fails the end test. It also accepts
  // hexadecimal floats such as 0x1p3, which the character search turns away.
  return end == v.c_str() + v.size() && v.find_first_of("xXpP") == std::string::npos;
}

inline Parsed parse(const std::string& text) {
  Parsed p;
  std::set<std::string> finished;  // families whose samples have ended
  std::string current;             // family of the last sample
  std::set<std::string> helped;
  std::istringstream lines(text);
  std::string line;
  // line is captured by reference, so the message quotes whatever line is current when fail is
  // called.
  auto fail = [&](const std::string& why) {
    p.error = why + ": " + line;
    return p;
  };
  // This has to be tested before the loop, because getline hands out an unterminated last line
  // like any other. For a text without a newline rfind gives npos, and npos + 1 wraps to 0, so the
  // whole text is quoted.
  if (!text.empty() && text.back() != '\n') {
    line = text.substr(text.rfind('\n') + 1);
    return fail("last line lacks its newline");
  }
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name;
      words >> hash >> kind >> name;
      if (hash != "#" || (kind != "HELP" && kind != "TYPE")) continue;  // a comment
      if (!valid_name(name, true)) return fail("bad metric name");
      if (kind == "HELP") {
        if (!helped.insert(name).second) return fail("second HELP");
        continue;
      }
      std::string type, extra;
      words >> type;
      if (words >> extra) return fail("junk after TYPE");
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
          type != "untyped") {
        return fail("unknown type");
      }
      if (p.types.count(name)) return fail("second TYPE");
      // The family being read enters finished only when another one starts, so both places have to
      // be asked.
      if (current == name || finished.count(name)) return fail("TYPE after samples");
      p.types[name] = type;
      continue;
    }
    // name{labels} value [timestamp]
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    const std::string name = line.substr(0, i);
    if (!valid_name(name, true)) return fail("bad metric name");
    std::string series = name;
    std::set<std::string> label_names;
    if (i < line.size() && line[i] == '{') {
      series += '{';
      ++i;
      bool first = true;
      while (i < line.size() && line[i] != '}') {
        if (!first) {
          if (line[i] != ',') return fail("labels not separated by commas");
          series += ',';
          ++i;
        }
        first = false;
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos) return fail("label without value");
        const std::string label = line.substr(i, eq - i);
        if (!valid_name(label, false) || label.rfind("__", 0) == 0) return fail("bad label name");
        if (!label_names.insert(label).second) return fail("repeated label");
        i = eq + 1;
        if (i >= line.size() || line[i] != '"') return fail("unquoted label value");
        ++i;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (i + 1 >= line.size()) return fail("dangling escape");
            const char e = line[i + 1];
            if (e != '\\' && e != '"' && e != 'n') return fail("bad escape");
            value += e == 'n' ? '\n' : e;
            i += 2;
          } else {
            value += line[i++];
          }
        }
        if (i >= line.size()) return fail("unterminated label value");
        ++i;
        series += label + "=\"" + value + "\"";
      }
      if (i >= line.size()) return fail("unterminated labels");
      series += '}';
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no value");
    std::istringstream rest(line.substr(i + 1));
    std::string value, timestamp, extra;
    // Words that are absent stay empty. An empty value is then refused by parse_value, while an
    // empty timestamp is allowed.
    rest >> value >> timestamp >> extra;
    double v = 0;
    if (!parse_value(value, v)) return fail("bad value");
    if (!timestamp.empty()) {
      char* end = nullptr;
      (void)std::strtoll(timestamp.c_str(), &end, 10);
      if (*end != '\0') return fail("bad timestamp");
    }
    if (!extra.empty()) return fail("junk after value");
    const std::string family = family_of(name, p.types);
    // For samples of a, b and a again, a enters finished when b starts, and the third line is
    // refused.
    if (family != current) {
      if (finished.count(family)) return fail("family samples not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    auto type = p.types.find(family);
    if (type != p.types.end() && type->second == "counter" && v < 0) {
      return fail("negative counter");
    }
    // emplace leaves an existing entry alone, so its false result marks the repeat.
    if (!p.samples.emplace(series, v).second) return fail("repeated series");
  }
  return p;
}

}  // namespace qel_testing::prom
