#pragma once
// A hash map split into 64 independently locked shards. The shard of a key is
// fixed in every process: the low 6 bits of SipHash-1-3 (both keys zero) over
// the key's hash input (a text's bytes and one 0xFF byte; a number's 8
// little-endian bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error/error.h"
#include "src/dfs/types.h"

namespace qel::node::vfs::common::sharded {

inline constexpr std::size_t kShards = 64;

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13_zero(std::span<const std::uint8_t> bytes);

std::size_t shard_of_text(std::string_view text);
std::size_t shard_of_number(std::uint64_t value);

template <class K>
std::size_t shard_of(const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return shard_of_number(static_cast<std::uint64_t>(key));
  } else if constexpr (qel::dfs::IsStringId<K>::value) {
    return shard_of_text(key.str());
  } else {
    return shard_of_text(std::string_view(key));
  }
}

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<K, V, Hash> map;
  };

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  static std::size_t shard(const K& key) { return shard_of(key); }

  Shard& shard_for(const K& key) { return shards_[shard(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard(key)]; }

  // The previous value, if any.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock guard(s.lock);
    auto [it, fresh] = s.map.try_emplace(std::move(key), std::move(value));
    if (fresh) return std::nullopt;
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }

  std::optional<V> get(const K& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock guard(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Shard by shard; not a snapshot of one instant.
  std::size_t len() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock guard(s.lock);
      n += s.map.size();
    }
    return n;
  }

  std::vector<K> keys_snapshot() const {
    std::vector<K> out;
    for (const Shard& s : shards_) {
      std::shared_lock guard(s.lock);
      for (const auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
  }

  // Shard 0 first, then 1 ... 63.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const Shard& s : shards_) {
      std::shared_lock guard(s.lock);
      for (const auto& [k, v] : s.map) out.emplace_back(k, v);
    }
    return out;
  }

  // Later entries with the same key replace earlier ones.
  void insert_all(std::vector<std::pair<K, V>> entries) {
    for (auto& [k, v] : entries) (void)insert(std::move(k), std::move(v));
  }

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace qel::node::vfs::common::sharded
