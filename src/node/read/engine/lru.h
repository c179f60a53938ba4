// A least-recently-used map with an exact recency order: a hash map from key
// to (value, tick) and an ordered index from tick to key. Use is insertion
// or `get`. Single-threaded; each owner supplies its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::node::read::engine {

template <class K, class V, class Hash = std::hash<K>>
class BoundedLru {
 public:
  explicit BoundedLru(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // The value, made most recently used; null when absent.
  V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    touch(it);
    return &it->second.first;
  }
  bool contains(const K& key) const { return map_.contains(key); }

  // Replaces any value of the key; at capacity the least recently used
  // entry goes first. Capacity 0 stores nothing.
  void insert(K key, V value) {
    if (capacity_ == 0) return;
    if (auto it = map_.find(key); it != map_.end()) {
      order_.erase(it->second.second);
      map_.erase(it);
    }
    if (map_.size() >= capacity_) (void)pop_oldest();
    const std::uint64_t tick = next_tick();
    order_.emplace(tick, key);
    map_.emplace(std::move(key), std::make_pair(std::move(value), tick));
  }

  std::optional<V> remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    order_.erase(it->second.second);
    V out = std::move(it->second.first);
    map_.erase(it);
    return out;
  }

  std::optional<std::pair<K, V>> pop_oldest() {
    if (order_.empty()) return std::nullopt;
    auto first = order_.begin();
    K key = first->second;
    order_.erase(first);
    auto it = map_.find(key);
    V value = std::move(it->second.first);
    map_.erase(it);
    return std::make_pair(std::move(key), std::move(value));
  }

  // Removes every entry for which `drop(key, value)` holds; returns the
  // removed values.
  template <class Pred>
  std::vector<V> remove_if(Pred&& drop) {
    std::vector<V> out;
    for (auto it = order_.begin(); it != order_.end();) {
      auto m = map_.find(it->second);
      if (drop(m->first, m->second.first)) {
        out.push_back(std::move(m->second.first));
        map_.erase(m);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Visits every entry without changing recency.
  template <class F>
  void for_each(F&& visit) const {
    for (const auto& [key, entry] : map_) visit(key, entry.first);
  }

  // Keys from least to most recently used.
  std::vector<K> keys_by_recency() const {
    std::vector<K> out;
    for (const auto& [tick, key] : order_) out.push_back(key);
    return out;
  }

  // Sets the next tick; for tests of compaction.
  void set_next_tick_for_test(std::uint64_t t) { next_tick_ = t; }

 private:
  using Map = std::unordered_map<K, std::pair<V, std::uint64_t>, Hash>;

  // Moves the entry's index node to a new tick: no allocation, no key copy.
  void touch(typename Map::iterator it) {
    const std::uint64_t tick = next_tick();
    auto node = order_.extract(it->second.second);
    it->second.second = tick;
    node.key() = tick;
    order_.insert(std::move(node));
  }

  // Hands out the current tick; at the largest value the live ticks are
  // renumbered from 0 first, keeping their order.
  std::uint64_t next_tick() {
    if (next_tick_ == std::numeric_limits<std::uint64_t>::max()) {
      std::map<std::uint64_t, K> fresh;
      std::uint64_t t = 0;
      for (auto& [old, key] : order_) {
        auto m = map_.find(key);
        if (m == map_.end()) continue;
        m->second.second = t;
        fresh.emplace(t, key);
        ++t;
      }
      order_ = std::move(fresh);
      next_tick_ = t;
    }
    const std::uint64_t out = next_tick_;
    if (next_tick_ != std::numeric_limits<std::uint64_t>::max()) ++next_tick_;
    return out;
  }

  std::size_t capacity_;
  Map map_;
  std::map<std::uint64_t, K> order_;
  std::uint64_t next_tick_ = 0;
};

}  // namespace qel::node::read::engine
