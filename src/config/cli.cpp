/*
 * Turns the command line into a `Cli` and renders the help, version and usage error texts. The
 * settings table is included twice under different macros: `kFlags` describes each flag and
 * `kAssign` holds the function that stores its value, and both share one index.
 * `parse_command_line` looks up a flag, finds its value, calls the assigner at that index and
 * returns an outcome without printing or exiting. `parse_or_exit` acts on the outcome: it returns
 * the `Cli`, or prints the text and ends the process.
 */
#include "src/config/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "lib/text/utf8.h"

namespace qel::config {

namespace {

// The Flag and Cli rows of the key table, in its order (also the order of
// the help output).
#define QEL_CFG_FLAG_Flag(name, kind, help, long_help) {#name, ValueKind::kind, help, long_help},
#define QEL_CFG_FLAG_Cli(name, kind, help, long_help) {#name, ValueKind::kind, help, long_help},
// File and Computed rows expand to nothing, so those settings have no command-line flag and do not
// appear in the help.
#define QEL_CFG_FLAG_File(name, kind, help, long_help)
#define QEL_CFG_FLAG_Computed(name, kind, help, long_help)
// The `where` column is pasted onto the macro name to choose one of the four macros above. A new
// word in that column needs a macro both here and for `kAssign`.
constexpr FlagInfo kFlags[] = {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_FLAG_##where(name, kind, help, long_help)
#include "src/config/settings_table.h"
};

constexpr std::string_view kAbout = "QEL process foundation";
constexpr std::string_view kName = "qel";
constexpr std::string_view kVersion = "0.1.0";

// Turns a table key into its option, for example `log_level` into `--log-level`.
std::string flag_name(std::string_view key) {
  std::string out = "--";
  for (char c : key) out.push_back(c == '_' ? '-' : c);
  return out;
}

// Changes ASCII letters only, independent of the locale, and keeps underscores: `log_level`
// becomes `LOG_LEVEL`.
std::string value_name(std::string_view key) {
  std::string out;
  for (char c : key) out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return out;
}

std::string flag_display(const FlagInfo& f) {
  if (f.kind == ValueKind::Switch) return flag_name(f.key);
  return flag_name(f.key) + " <" + value_name(f.key) + ">";
}

// Accepted words of a bool or word-valued flag; empty for other kinds.
std::vector<std::string_view> possible_values(ValueKind kind) {
  auto list = [](const auto& words) {
    return std::vector<std::string_view>(words.begin(), words.end());
  };
  switch (kind) {
    case ValueKind::Bool:
      return {"true", "false"};
    case ValueKind::MetaStoreBackend:
      return list(EnumWords<MetaStoreBackend>::words);
    case ValueKind::DataMode:
      return list(EnumWords<DataMode>::words);
    case ValueKind::DfsLocalCopy:
      return list(EnumWords<DfsLocalCopy>::words);
    case ValueKind::DfsReplicaFailurePolicy:
      return list(EnumWords<DfsReplicaFailurePolicy>::words);
    case ValueKind::DfsReadCrcMode:
      return list(EnumWords<DfsReadCrcMode>::words);
    default:
      return {};
  }
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

// A flag without a long text falls back to its short one in the long form.
std::string help_text(bool long_form) {
  std::string out;
  out += kAbout;
  out += "\n\nUsage: ";
  out += kName;
  out += " [OPTIONS]\n\nOptions:\n";
  for (const FlagInfo& f : kFlags) {
    out += "      " + flag_display(f) + "\n";
    std::string_view text = long_form && !f.long_help.empty() ? f.long_help : f.help;
    if (!text.empty()) {
      std::size_t pos = 0;
      // `pos` may equal the size, so a text ending in a newline yields a last empty line: `a\n`
      // prints `a` and then a blank line. Empty lines get no indentation.
      while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        out += line.empty() ? "\n" : "          " + std::string(line) + "\n";
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    const auto words = possible_values(f.kind);
    if (words.empty()) continue;
    // These descriptions are written by hand and do not come from `EnumWords`, so they have to be
    // changed together with the words of this enum.
    if (long_form && f.kind == ValueKind::DfsReplicaFailurePolicy) {
      out += "          Possible values:\n";
      out +=
          "          - degrade: Commit with at least `dfs_min_degraded_copies` copies and "
          "repair the rest\n";
      out += "          - strict:  Fail the write unless every synchronous copy persists\n";
    } else {
      out += "          [possible values: " + joined(words) + "]\n";
    }
  }
  out += "  -h, --help\n          Print help";
  out += long_form ? "\n" : " (see more with '--help')\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

std::string usage_error(std::string message) {
  return "error: " + message + "\n\nUsage: " + std::string(kName) +
         " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Decimal digits with an optional leading "+", within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one plus is removed, so `++5` still fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number beyond 64 bits fails through `ec`, one beyond the field's type through `max`: with a
  // `max` of 65535, 65535 passes and 65536 is refused.
  if (ec != std::errc() || ptr != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

// Decimal floating point with optional sign and exponent, or inf/infinity/nan.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  // `from_chars` does not accept a leading plus, so one is removed here.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  // Refuses a second plus, the `nan(...)` form that `from_chars` would read, and hexadecimal
  // notation.
  if (body.empty() || body.front() == '+' ||
      body.find_first_of("(xXpP") != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be consumed: `0.5s` stops before the `s` and is refused.
  if (ptr != body.data() + body.size()) return std::nullopt;
  // Out-of-range magnitudes round to infinity or zero, as a decimal reader does.
  if (ec == std::errc::result_out_of_range) {
    // `from_chars` leaves `v` unchanged when the result is out of range, so the sign of the
    // exponent decides: `1e-400` gives 0 and `-1e400` gives minus infinity.
    const bool neg = body.front() == '-';
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
    v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

template <typename E>
bool parse_enum_into(std::optional<E>& field, std::string_view text) {
  const auto v = parse_word<E>(text);
  if (!v) return false;
  field = *v;
  return true;
}

// Converts `text` into the flag's field of `cli`; false when the form is
// refused. A switch is set.
template <auto Member>
bool assign(Cli& cli, const FlagInfo& flag, std::string_view text, std::string& reason) {
  // The member's type picks the branch at compile time. A plain `bool` is a switch; other members
  // are optionals, which stay empty until their flag is given. An optional `bool` therefore needs
  // an explicit `true` or `false`.
  auto& field = cli.*Member;
  using F = std::remove_reference_t<decltype(field)>;
  if constexpr (std::is_same_v<F, bool>) {
    field = true;
    return true;
  } else {
    using T = typename F::value_type;
    if constexpr (std::is_same_v<T, std::string>) {
      // A path may hold bytes that are not UTF-8 but must not be empty. For other strings it is
      // the reverse: empty is accepted, invalid UTF-8 is not.
      if (flag.kind == ValueKind::Path) {
        if (text.empty()) {
          reason = "a value is required but none was supplied";
          return false;
        }
      } else if (!qel::text::valid_utf8(text)) {
        reason = "invalid UTF-8";
        return false;
      }
      field = std::string(text);
      return true;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!qel::text::valid_utf8(text)) {
        reason = "invalid UTF-8";
        return false;
      }
      // The first occurrence creates the list and later ones append to it.
      if (!field) field.emplace();
      field->emplace_back(text);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (text == "true")
        field = true;
      else if (text == "false")
        field = false;
      else
        return false;
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      const auto v = parse_float(text);
      if (!v) {
        reason = "invalid float literal";
        return false;
      }
      field = *v;
      return true;
    } else if constexpr (std::is_same_v<T, SocketAddress>) {
      const auto v = SocketAddress::parse(text);
      if (!v) {
        reason = "invalid socket address syntax";
        return false;
      }
      field = *v;
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      // The limit comes from the field's own type, so the cast below cannot lose digits. `bool`
      // counts as integral too, which is why its branch stands before this one.
      const auto v = parse_unsigned(text, std::numeric_limits<T>::max());
      if (!v) {
        reason = fmt::format("not a decimal number in 0..={}", std::numeric_limits<T>::max());
        return false;
      }
      field = static_cast<T>(*v);
      return true;
    } else {
      // An unknown word sets no `reason`, as with a bad bool above; the caller explains the
      // refusal by appending the possible values.
      return parse_enum_into(field, text);
    }
  }
}

using Assign = bool (*)(Cli&, const FlagInfo&, std::string_view, std::string&);

// Where each flag's value lands, in the order of kFlags.
#define QEL_CFG_ASSIGN_Flag(name) &assign<&Cli::name>,
#define QEL_CFG_ASSIGN_Cli(name) &assign<&Cli::name>,
// File and Computed must stay empty here as they are for `kFlags`, or the indexes of the two
// arrays would no longer match.
#define QEL_CFG_ASSIGN_File(name)
#define QEL_CFG_ASSIGN_Computed(name)
constexpr Assign kAssign[] = {
#define QEL_SETTING(name, kind, where, rule, print, def, help, long_help) \
  QEL_CFG_ASSIGN_##where(name)
#include "src/config/settings_table.h"
};

// Compares only the lengths; the equal order follows from both arrays including the same table.
static_assert(std::size(kFlags) == std::size(kAssign));

}  // namespace

std::span<const FlagInfo> flags() { return kFlags; }

// `args` must not contain the program name. Arguments are read from left to right and the first
// help, version or error ends the parse, so `--help` wins over a mistake after it but not over one
// before it.
ParseOutcome parse_command_line(std::span<const std::string_view> args) {
  ParseOutcome out;
  std::vector<bool> seen(std::size(kFlags), false);
  // The returned outcome still carries the fields stored so far, so `action` has to be checked
  // before `cli` is used.
  auto fail = [&](std::string message) {
    out.action = ParseOutcome::Action::UsageError;
    out.text = usage_error(std::move(message));
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      out.action = ParseOutcome::Action::PrintText;
      out.text = help_text(arg == "--help");
      return out;
    }
    if (arg == "-V" || arg == "--version") {
      out.action = ParseOutcome::Action::PrintText;
      out.text = fmt::format("{} {}\n", kName, kVersion);
      return out;
    }
    const std::string shown = qel::text::valid_utf8(arg) ? std::string(arg) : "<invalid UTF-8>";
    // Positional arguments, single-dash forms and a bare `--` are refused alike.
    if (!arg.starts_with("--") || arg.size() == 2) {
      return fail(fmt::format("unexpected argument '{}' found", shown));
    }
    // Only the first `=` splits, so `--key=a=b` has the value `a=b`. Without one, `eq` is npos and
    // the name is the whole argument.
    const std::size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    // The array size serves as the mark for "not found".
    std::size_t index = std::size(kFlags);
    for (std::size_t k = 0; k < std::size(kFlags); ++k) {
      if (flag_name(kFlags[k].key) == name) {
        index = k;
        break;
      }
    }
    if (index == std::size(kFlags) || !qel::text::valid_utf8(name)) {
      return fail(fmt::format("unexpected argument '{}' found",
                              qel::text::valid_utf8(name) ? std::string(name) : shown));
    }
    const FlagInfo& flag = kFlags[index];
    if (seen[index] && flag.kind != ValueKind::StringList) {
      return fail(
          fmt::format("the argument '{}' cannot be used multiple times", flag_display(flag)));
    }
    seen[index] = true;
    if (flag.kind == ValueKind::Switch) {
      // `--flag=` is refused for a switch as well, even with nothing after the sign.
      if (eq != std::string_view::npos) {
        return fail(fmt::format(
            "unexpected value '{}' for '{}' found; no more were expected",
            qel::text::valid_utf8(arg.substr(eq + 1)) ? arg.substr(eq + 1) : "<invalid UTF-8>",
            flag_display(flag)));
      }
      std::string unused;
      (void)kAssign[index](out.cli, flag, {}, unused);
      continue;
    }
    std::string_view value;
    // A value after `=` is taken as it stands, even if empty or starting with a dash. A separate
    // argument is taken only if it does not look like an option: `-` alone passes, while `-5` has
    // to be written as `--flag=-5`.
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
      // Advancing `i` keeps the loop from reading the value as an option of its own.
      value = args[++i];
    } else {
      return fail(
          fmt::format("a value is required for '{}' but none was supplied", flag_display(flag)));
    }
    std::string reason;
    if (!kAssign[index](out.cli, flag, value, reason)) {
      const std::string v = qel::text::valid_utf8(value) ? std::string(value) : "<invalid UTF-8>";
      std::string message = fmt::format("invalid value '{}' for '{}'", v, flag_display(flag));
      if (!reason.empty()) message += ": " + reason;
      const auto words = possible_values(flag.kind);
      if (!words.empty()) message += "\n  [possible values: " + joined(words) + "]";
      return fail(std::move(message));
    }
  }
  return out;
}

// Returns only after a successful parse; help and version end the process with status 0, usage
// errors with 2. The views point into `argv`, which outlives them.
Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse_command_line(args);
  switch (outcome.action) {
    case ParseOutcome::Action::Run:
      return std::move(outcome.cli);
    case ParseOutcome::Action::PrintText:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case ParseOutcome::Action::UsageError:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stderr);
      std::exit(2);
  }
  // Each case above returns or exits, so this is reached only if `action` holds none of the listed
  // values.
  std::exit(2);
}

}  // namespace qel::config
