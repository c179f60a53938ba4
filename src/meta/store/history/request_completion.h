#pragma once
// When and at which revision a retained request completed. It lives with
// the retained history, which records it; the state holds it as
// RequestCompletion.

#include <cstdint>

#include "src/meta/store/model/request_key.h"

namespace qel::meta::store::history {

struct RequestCompletion {
  // Unix milliseconds of the record that completed the request (0 allowed).
  std::uint64_t completed_at_ms = 0;
  // Revision of that record; never 0 for a retained request.
  model::StoreRevision revision = 0;

  friend bool operator==(const RequestCompletion&, const RequestCompletion&) = default;
};

}  // namespace qel::meta::store::history
