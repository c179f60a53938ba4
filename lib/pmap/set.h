/*
 * Keeps a sorted set of keys by storing them in a map whose values are an empty type, so there is
 * no tree code here. Calls forward to that tree, and iterators wrap the tree's iterators and
 * expose just the key of an entry. Order, balance and sharing between copies are therefore settled
 * by the map.
 */
#pragma once
// Persistent ordered set over the persistent map: O(1) copies, path-copying
// updates, rank and nth in O(log n). Same sharing and iterator rules as Map.

#include <cstddef>
#include <functional>
#include <iterator>

#include "lib/pmap/map.h"

namespace qel::pmap {

template <class K, class Compare = std::less<>>
class Set {
  // Any two units are equal, so comparing two trees comes down to comparing their keys.
  struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
  };
  using Tree = Map<K, Unit, Compare>;

 public:
  using key_type = K;
  using value_type = K;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using pointer = const K*;
    using reference = const K&;

    const_iterator() = default;
    // The key is handed out as const because its value fixes its place in the order, and changing
    // it there would break later searches.
    reference operator*() const { return it_->first; }
    pointer operator->() const { return &it_->first; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t(*this);
      ++it_;
      return t;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator t(*this);
      --it_;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.it_ == b.it_;
    }

   private:
    // Lets Set wrap tree iterators through the private constructor, which callers cannot use.
    friend class Set;
    explicit const_iterator(typename Tree::const_iterator it) : it_(it) {}
    typename Tree::const_iterator it_;
  };
  using iterator = const_iterator;

  // A pair of iterators with begin() and end(), so that a scan can be used directly in a
  // range-based for loop.
  struct Range {
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
  };

  Set() = default;
  explicit Set(Compare cmp) : tree_(std::move(cmp)) {}

  Set clone() const { return *this; }
  size_type size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }

  template <class Q>
  bool contains(const Q& key) const {
    return tree_.contains(key);
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    return const_iterator(tree_.find(key));
  }
  template <class Q>
  const_iterator lower_bound(const Q& key) const {
    return const_iterator(tree_.lower_bound(key));
  }
  template <class Q>
  const_iterator upper_bound(const Q& key) const {
    return const_iterator(tree_.upper_bound(key));
  }
  template <class Q>
  Range scan_from(const Q& from) const {
    return Range{lower_bound(from), end()};
  }
  template <class Q1, class Q2>
  Range scan(const Q1& from, const Q2& to) const {
    // Half open: with keys 1, 3 and 5, scanning from 1 to 5 gives 1 and 3. The bounds need not be
    // present, but from must not sort after to, or the walk could start beyond its end.
    return Range{lower_bound(from), lower_bound(to)};
  }
  template <class Q>
  size_type rank(const Q& key) const {
    return tree_.rank(key);
  }
  const_iterator nth(size_type i) const { return const_iterator(tree_.nth(i)); }

  const_iterator begin() const { return const_iterator(tree_.begin()); }
  const_iterator end() const { return const_iterator(tree_.end()); }

  // Returns true when the key was new.
  template <class KK>
  bool insert(KK&& key) {
    // Forwarding keeps a temporary key an rvalue on its way to the tree.
    return tree_.insert(std::forward<KK>(key), Unit{});
  }
  template <class Q>
  bool erase(const Q& key) {
    return tree_.erase(key);
  }
  void clear() { tree_.clear(); }

  // A shared root implies equal contents, but sets built separately can be equal without sharing
  // one.
  bool same_root(const Set& o) const { return tree_.same_root(o.tree_); }
  friend bool operator==(const Set& a, const Set& b) { return a.tree_ == b.tree_; }
  bool check_invariants() const { return tree_.check_invariants(); }

 private:
  Tree tree_;
};

}  // namespace qel::pmap
