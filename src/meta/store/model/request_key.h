#pragma once
// Identity of one idempotent request, and the store's business revision.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel::meta::store::model {

// Business revision of the store: 0 in an empty state, +1 per committed
// transaction or registration (saturating). Displays as plain decimal.
using StoreRevision = std::uint64_t;

inline constexpr std::string_view kMetaCaller = "qel-meta";

// (caller id, request id). Ordered by caller id, then request id, each as
// unsigned bytes with a shorter prefix first. Construction checks nothing:
// empty texts are refused by the transaction check and node registration.
struct RequestKey {
  std::string caller_id;
  std::string request_id;

  RequestKey() = default;
  RequestKey(std::string_view caller, std::string_view request)
      : caller_id(caller), request_id(request) {}
  // Takes over a request id built at run time without copying it.
  static RequestKey with_request(std::string_view caller, std::string&& request) {
    RequestKey k;
    k.caller_id = caller;
    k.request_id = std::move(request);
    return k;
  }
  // The metadata server's own request under the caller "qel-meta".
  static RequestKey meta(std::string_view request) { return RequestKey(kMetaCaller, request); }

  bool valid() const { return !caller_id.empty() && !request_id.empty(); }

  friend bool operator==(const RequestKey&, const RequestKey&) = default;
  friend std::strong_ordering operator<=>(const RequestKey& a, const RequestKey& b) {
    if (auto c = a.caller_id.compare(b.caller_id); c != 0) return c <=> 0;
    return a.request_id.compare(b.request_id) <=> 0;
  }
};

}  // namespace qel::meta::store::model
