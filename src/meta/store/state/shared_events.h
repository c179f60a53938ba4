#pragma once
// Persistent sequence of shared, immutable events in append order: cheap
// append at the back, removal at the front, lookup by position. Events are
// appended in commit order, so their revisions never decrease.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/pmap/map.h"
#include "lib/pmap/pool.h"

namespace qel::meta::store::state {

template <class E>
class BasicSharedEvents {
 public:
  using Cell = std::shared_ptr<const E>;

  std::size_t len() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The event at `pos` (0..len-1).
  const E& get(std::size_t pos) const { return *cell(pos); }
  const Cell& cell(std::size_t pos) const {
    const Cell* c = items_.get(front_ + pos);
    assert(c != nullptr);
    return *c;
  }

  void append(E event) {
    append_cell(std::allocate_shared<const E>(pmap::detail::PoolAllocator<E>(), std::move(event)));
  }
  void append_cell(Cell event) {
    items_.insert_or_assign(front_ + items_.size(), std::move(event));
  }
  void drop_front() {
    assert(!items_.empty());
    items_.erase(front_);
    ++front_;
  }

  // Position of the first event whose revision is strictly above `r`.
  std::size_t since_position(std::uint64_t r) const {
    std::size_t lo = 0;
    std::size_t hi = len();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (r < get(mid).revision) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Iteration over shared cells, oldest first, from a position.
  class const_iterator {
   public:
    const E& operator*() const { return *it_->second; }
    const E* operator->() const { return it_->second.get(); }
    const Cell& cell() const { return it_->second; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.it_ == b.it_;
    }

   private:
    friend class BasicSharedEvents;
    using Inner = typename pmap::Map<std::uint64_t, Cell>::const_iterator;
    explicit const_iterator(Inner it) : it_(it) {}
    Inner it_;
  };
  struct Range {
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
  };

  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const_iterator at(std::size_t pos) const {
    return pos >= len() ? end() : const_iterator(items_.find(front_ + pos));
  }
  Range iter() const { return Range{begin(), end()}; }
  // The retained events whose revision is strictly greater than `r`.
  Range since(std::uint64_t r) const { return Range{at(since_position(r)), end()}; }

  // Full copies of the events at positions a..b-1 (a <= b <= len).
  std::vector<E> range_copy(std::size_t a, std::size_t b) const {
    assert(a <= b && b <= len());
    std::vector<E> out;
    out.reserve(b - a);
    for (auto it = at(a); a < b; ++a, ++it) out.push_back(*it);
    return out;
  }

  friend bool operator==(const BasicSharedEvents& a, const BasicSharedEvents& b) {
    if (a.len() != b.len()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.cell() != j.cell() && !(*i == *j)) return false;
    }
    return true;
  }

 private:
  // Keyed by a running ordinal, so appends go to the back and drops take the
  // front; `front_` is the ordinal of the first retained event.
  pmap::Map<std::uint64_t, Cell> items_;
  std::uint64_t front_ = 0;
};

}  // namespace qel::meta::store::state
