#pragma once
// Persistent ordered map whose values sit in their own shared, immutable
// cells: copying the map or re-balancing its nodes never copies a value.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "lib/pmap/map.h"
#include "lib/pmap/pool.h"

namespace qel::meta::store::state {

template <class K, class V>
class SharedMap {
  using Tree = pmap::Map<K, std::shared_ptr<const V>>;

 public:
  using Cell = std::shared_ptr<const V>;
  using const_iterator = typename Tree::const_iterator;

  // The stored value, or nullptr; valid while this map (or a copy) lives
  // unchanged.
  template <class Q>
  const V* get(const Q& key) const {
    const Cell* c = tree_.get(key);
    return c != nullptr ? c->get() : nullptr;
  }
  // The stored value's shared cell, or an empty pointer.
  template <class Q>
  Cell get_shared(const Q& key) const {
    const Cell* c = tree_.get(key);
    return c != nullptr ? *c : Cell();
  }
  template <class Q>
  bool contains_key(const Q& key) const {
    return tree_.contains(key);
  }

  // Puts `value` in a new cell under `key`; returns the previous cell.
  Cell insert(K key, V value) {
    return insert_cell(std::move(key), std::allocate_shared<const V>(
                                           pmap::detail::PoolAllocator<V>(), std::move(value)));
  }
  Cell insert_cell(K key, Cell cell) {
    Cell previous;
    tree_.insert_or_assign(std::move(key), std::move(cell), &previous);
    return previous;
  }
  // Removes `key`; returns the removed cell, or an empty pointer.
  template <class Q>
  Cell remove(const Q& key) {
    Cell previous = get_shared(key);
    if (previous) tree_.erase(key);
    return previous;
  }

  std::size_t len() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }
  template <class Q>
  const_iterator lower_bound(const Q& key) const {
    return tree_.lower_bound(key);
  }
  template <class Q>
  typename Tree::Range scan_from(const Q& key) const {
    return tree_.scan_from(key);
  }

  // Same keys and equal values (cells shared by both compare without
  // looking at the values).
  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    if (a.tree_.same_root(b.tree_)) return true;
    if (a.len() != b.len()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (!(i->first == j->first)) return false;
      if (i->second != j->second && !(*i->second == *j->second)) return false;
    }
    return true;
  }

 private:
  Tree tree_;
};

}  // namespace qel::meta::store::state
