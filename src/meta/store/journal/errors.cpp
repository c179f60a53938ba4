/*
 * Builds the log's errors, each pairing a code with its text, so that callers can tell a full log,
 * an unavailable one and a fenced writer apart by code.
 */
#include "src/meta/store/journal/errors.h"

#include <fmt/format.h>

namespace qel::meta::store::journal {

using qel_error::Error;
namespace code = qel_error::code;

Error unavailable(std::string_view text) {
  return Error::coded(code::IO_UNAVAILABLE, std::string(text));
}

Error full(std::string_view text) { return Error::coded(code::IO_CAPACITY, std::string(text)); }

Error fenced(std::uint64_t found, std::uint64_t current) {
  return Error::coded(code::META_LOG_FENCED,
                      fmt::format("Meta operation log writer fenced: found term {}, current term "
                                  "{}; a newer writer owns the log and nothing was written",
                                  found, current));
}

Error log_context(Error error, std::string_view context) {
  // A format refusal keeps its code and kind here; any other error becomes an invalid_log, and its
  // own code survives just as text through display().
  if (error.code() == code::STORAGE_FORMAT_INCOMPATIBLE) {
    return Error(error.code(), error.kind(),
                 fmt::format("Meta operation log: {}: {}", context, error.message()));
  }
  return invalid_log(fmt::format("{}: {}", context, error.display()));
}

}  // namespace qel::meta::store::journal
