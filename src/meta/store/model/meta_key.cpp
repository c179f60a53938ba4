/*
 * Holds the out-of-line parts of MetaKey: its store forms, its comparisons and the count of bytes
 * its texts own.
 */
#include "src/meta/store/model/meta_key.h"

#include "src/dfs/codec_walk.h"
#include "src/dfs/heap.h"

namespace qel::meta::store::model {

QEL_DFS_DEFINE_STORE_FORMS(MetaKey)

void encode_to(qel::dfs::codec::Sizer& s, const MetaKey& key) { qel::dfs::codec::encode(s, key); }
void encode_to(qel::dfs::codec::Writer& s, const MetaKey& key) { qel::dfs::codec::encode(s, key); }
void encode_to(qel::dfs::codec::Hashing& s, const MetaKey& key) { qel::dfs::codec::encode(s, key); }

qel_error::Status heap(const MetaKey& key, std::uint64_t& total) {
  qel_error::Status result;
  std::visit(
      [&](const auto& k) {
        using K = std::remove_cvref_t<decltype(k)>;
        // A dentry key passes its whole DentryKey as one field, which the generic walk below could
        // not measure.
        if constexpr (std::is_same_v<K, key::DfsDentry>) {
          result = qel::dfs::heap(k.key, total);
        } else if constexpr (!std::is_empty_v<K>) {
          // Assumes that a field is either a std::string or an id type with str().
          K::fields(k, [&](std::string_view, const auto& field, auto...) {
            // The visitor cannot stop the walk, so after a failed addition the later fields are
            // skipped and the first error is kept.
            if (!result) return;
            using F = std::remove_cvref_t<decltype(field)>;
            if constexpr (std::is_same_v<F, std::string>) {
              result = qel::dfs::heap_add(total, field.size());
            } else {
              result = qel::dfs::heap_add(total, field.str().size());
            }
          });
        }
      },
      key.value);
  return result;
}

bool operator==(const MetaKey&, const MetaKey&) = default;
std::strong_ordering operator<=>(const MetaKey& a, const MetaKey& b) { return a.value <=> b.value; }

}  // namespace qel::meta::store::model
