#pragma once
// Persistent ordered map: a weight-balanced binary tree with path copying.
//
// Copying a Map is O(1) (one atomic increment) and yields an independent
// value: a later change to either copy copies only the path from the root to
// the changed entry, and every untouched subtree and every value stays
// shared. Nodes and entries are reference counted atomically, so copies may
// be read and changed on different threads; one Map object itself is not
// synchronised (as with std::map). A node that is held only by the map being
// changed is updated in place.
//
// Every node carries the size of its subtree, so rank and nth are O(log n).
// Iterators stay valid while the Map they came from (or any copy of it) is
// neither changed nor destroyed.

#include <cassert>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <type_traits>
#include <utility>

#include "lib/pmap/pool.h"
#include "lib/pmap/ref.h"

namespace qel::pmap {

template <class K, class V, class Compare = std::less<>>
class Map {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;
  using key_compare = Compare;

 private:
  // Nodes and entries come from the block pool (lib/pmap/pool.h).
  struct Entry {
    template <class KK, class VV>
    Entry(KK&& k, VV&& v) : kv(std::forward<KK>(k), std::forward<VV>(v)) {}
    static void* operator new(std::size_t n) { return detail::pool_allocate(n); }
    static void operator delete(void* p, std::size_t n) noexcept { detail::pool_free(p, n); }
    std::atomic<std::uint64_t> refs{1};
    value_type kv;
  };
  struct Node;
  using NodeRef = detail::Ref<Node>;
  using EntryRef = detail::Ref<Entry>;
  // 32 bytes, so that a node never straddles two cache lines. The counts
  // are 32-bit: a node is referenced once per tree node or map above it,
  // and a tree of 2^32 entries would need hundreds of gigabytes.
  struct Node {
    static void* operator new(std::size_t n) { return detail::pool_allocate(n); }
    static void operator delete(void* p, std::size_t n) noexcept { detail::pool_free(p, n); }
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // A freed node releases its entry and both children. Those are three
    // unrelated, often uncached lines, and each release is an atomic
    // read-modify-write that later loads cannot pass: start loading all
    // three first so their misses overlap instead of queueing.
    ~Node() {
      detail::prefetch_for_write(entry.get());
      detail::prefetch_for_write(right.get());
      detail::prefetch_for_write(left.get());
    }
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t size = 1;
    NodeRef left;
    NodeRef right;
    EntryRef entry;
  };
  static_assert(sizeof(std::atomic<std::uint32_t>) == 4);

  // Balance parameters of the weight-balanced tree (delta, ratio) = (3, 2):
  // a subtree may be at most three times the size of its sibling.
  static constexpr std::size_t kDelta = 3;
  static constexpr std::size_t kRatio = 2;
  // Height bound: log base 4/3 of the size, well below this for any tree
  // that fits in memory.
  static constexpr int kMaxDepth = 128;

 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Map::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const_iterator(const const_iterator& o) : root_(o.root_), depth_(o.depth_) {
      for (int i = 0; i < depth_; ++i) path_[i] = o.path_[i];
    }
    const_iterator& operator=(const const_iterator& o) {
      root_ = o.root_;
      depth_ = o.depth_;
      for (int i = 0; i < depth_; ++i) path_[i] = o.path_[i];
      return *this;
    }

    reference operator*() const { return path_[depth_ - 1]->entry->kv; }
    pointer operator->() const { return &path_[depth_ - 1]->entry->kv; }

    const_iterator& operator++() {
      const Node* n = path_[depth_ - 1];
      if (n->right) {
        push(n->right.get());
        descend_left();
        return *this;
      }
      while (true) {
        const Node* child = path_[--depth_];
        if (depth_ == 0) return *this;  // past the end
        if (path_[depth_ - 1]->left.get() == child) return *this;
      }
    }
    const_iterator operator++(int) {
      const_iterator t(*this);
      ++*this;
      return t;
    }
    const_iterator& operator--() {
      if (depth_ == 0) {
        if (root_ != nullptr) {
          push(root_);
          descend_right();
        }
        return *this;
      }
      const Node* n = path_[depth_ - 1];
      if (n->left) {
        push(n->left.get());
        descend_right();
        return *this;
      }
      while (true) {
        const Node* child = path_[--depth_];
        if (depth_ == 0) return *this;  // before the beginning: undefined use
        if (path_[depth_ - 1]->right.get() == child) return *this;
      }
    }
    const_iterator operator--(int) {
      const_iterator t(*this);
      --*this;
      return t;
    }

    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
      return a.path_[a.depth_ - 1] == b.path_[b.depth_ - 1];
    }

   private:
    friend class Map;
    explicit const_iterator(const Node* root) : root_(root) {}
    void push(const Node* n) {
      assert(depth_ < kMaxDepth);
      path_[depth_++] = n;
    }
    void descend_left() {
      while (path_[depth_ - 1]->left) push(path_[depth_ - 1]->left.get());
    }
    void descend_right() {
      while (path_[depth_ - 1]->right) push(path_[depth_ - 1]->right.get());
    }

    const Node* root_ = nullptr;
    int depth_ = 0;
    const Node* path_[kMaxDepth];
  };
  using iterator = const_iterator;

  // A half-open run of entries, for range-for over a scan.
  struct Range {
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
  };

  Map() = default;
  explicit Map(Compare cmp) : cmp_(std::move(cmp)) {}
  Map(const Map&) = default;
  Map(Map&&) noexcept = default;
  Map& operator=(const Map&) = default;
  Map& operator=(Map&&) noexcept = default;

  // Same as copying; spelled out where the intent is a snapshot.
  Map clone() const { return *this; }

  size_type size() const { return root_ ? root_->size : 0; }
  bool empty() const { return !root_; }

  // Pointer to the value of `key`, or nullptr.
  template <class Q>
  const V* get(const Q& key) const {
    const Node* n = root_.get();
    while (n != nullptr) {
      prefetch_below<false>(n);
      const K& nk = n->entry->kv.first;
      const int c = order(key, nk);
      if (c < 0) {
        n = n->left.get();
      } else if (c > 0) {
        n = n->right.get();
      } else {
        return &n->entry->kv.second;
      }
    }
    return nullptr;
  }
  template <class Q>
  bool contains(const Q& key) const {
    return get(key) != nullptr;
  }

  template <class Q>
  const_iterator find(const Q& key) const {
    const_iterator it(root_.get());
    const Node* n = root_.get();
    while (n != nullptr) {
      it.push(n);
      const int c = order(key, n->entry->kv.first);
      if (c < 0) {
        n = n->left.get();
      } else if (c > 0) {
        n = n->right.get();
      } else {
        return it;
      }
    }
    return end();
  }

  // First entry whose key is not less than `key`.
  template <class Q>
  const_iterator lower_bound(const Q& key) const {
    return bound(key, [this](const K& nk, const Q& q) { return !cmp_(nk, q); });
  }
  // First entry whose key is greater than `key`.
  template <class Q>
  const_iterator upper_bound(const Q& key) const {
    return bound(key, [this](const K& nk, const Q& q) { return cmp_(q, nk); });
  }
  // Entries from the first key not less than `from` to the end.
  template <class Q>
  Range scan_from(const Q& from) const {
    return Range{lower_bound(from), end()};
  }
  // Entries with keys in [from, to).
  template <class Q1, class Q2>
  Range scan(const Q1& from, const Q2& to) const {
    return Range{lower_bound(from), lower_bound(to)};
  }

  // Number of keys less than `key`.
  template <class Q>
  size_type rank(const Q& key) const {
    size_type r = 0;
    const Node* n = root_.get();
    while (n != nullptr) {
      if (cmp_(n->entry->kv.first, key)) {
        r += size_of(n->left.get()) + 1;
        n = n->right.get();
      } else {
        n = n->left.get();
      }
    }
    return r;
  }
  // Iterator to the entry at position `i` in key order, or end().
  const_iterator nth(size_type i) const {
    if (i >= size()) return end();
    const_iterator it(root_.get());
    const Node* n = root_.get();
    while (true) {
      it.push(n);
      size_type ls = size_of(n->left.get());
      if (i < ls) {
        n = n->left.get();
      } else if (i == ls) {
        return it;
      } else {
        i -= ls + 1;
        n = n->right.get();
      }
    }
  }

  const_iterator begin() const {
    const_iterator it(root_.get());
    if (root_) {
      it.push(root_.get());
      it.descend_left();
    }
    return it;
  }
  const_iterator end() const { return const_iterator(root_.get()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // Inserts or replaces; returns true when the key was new.
  template <class KK, class VV>
  bool insert_or_assign(KK&& key, VV&& value) {
    return put(std::forward<KK>(key), std::forward<VV>(value), true, nullptr);
  }
  // The same, and a replaced value is copied to `*previous` (left as it
  // was when the key is new); one walk down the tree.
  template <class KK, class VV>
  bool insert_or_assign(KK&& key, VV&& value, V* previous) {
    return put(std::forward<KK>(key), std::forward<VV>(value), true, previous);
  }
  // Alias of insert_or_assign for callers that do not need the answer.
  template <class KK, class VV>
  void set(KK&& key, VV&& value) {
    insert_or_assign(std::forward<KK>(key), std::forward<VV>(value));
  }
  // Inserts only when the key is absent; returns true when it inserted.
  template <class KK, class VV>
  bool insert(KK&& key, VV&& value) {
    return put(std::forward<KK>(key), std::forward<VV>(value), false, nullptr);
  }

  // Removes `key`; returns true when it was present.
  template <class Q>
  bool erase(const Q& key) {
    if (!contains(key)) return false;
    root_ = erase_node(std::move(root_), key);
    return true;
  }

  void clear() { root_.reset(); }

  // True when both maps hold the very same tree (a cheap identity check).
  bool same_root(const Map& o) const { return root_.get() == o.root_.get(); }

  friend bool operator==(const Map& a, const Map& b) {
    if (a.same_root(b)) return true;
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (&*i == &*j) continue;  // a shared entry
      if (!(i->first == j->first) || !(i->second == j->second)) return false;
    }
    return true;
  }

  // Checks the tree's invariants (order, sizes, balance); for tests.
  bool check_invariants() const { return check(root_.get(), nullptr, nullptr) >= 0; }

 private:
  // -1, 0 or 1 as `a` orders before, with or after `b`. With the default
  // order and keys that define a total three-way comparison, one
  // comparison per node instead of two (keys here are mostly strings and
  // tuples of them, where each comparison is a memcmp).
  template <class A, class B>
  int order(const A& a, const B& b) const {
    if constexpr (std::is_same_v<Compare, std::less<>> &&
                  std::three_way_comparable_with<A, B, std::weak_ordering>) {
      const auto c = a <=> b;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      return cmp_(a, b) ? -1 : (cmp_(b, a) ? 1 : 0);
    }
  }

  // A walk down a large tree misses the cache at nearly every node and at
  // its entry, and each miss waits on the one before. While `n`'s key is
  // compared, start loading both children and, where a child has already
  // arrived, its entry and its children: the walk then waits about once
  // per level instead of twice.
  static void prefetch_entry(const Entry* e) {
    detail::prefetch_for_read(e);
    if constexpr (sizeof(Entry) > 64) {
      if (e != nullptr) detail::prefetch_for_read(reinterpret_cast<const char*>(e) + 64);
    }
  }
  // `for_change`: the walk will take references on (or change) the nodes,
  // so load them for writing; plain lookups load them shared.
  template <bool for_change>
  static void prefetch_below(const Node* n) {
    const auto node = [](const Node* p) {
      if constexpr (for_change) {
        detail::prefetch_for_write(p);
      } else {
        detail::prefetch_for_read(p);
      }
    };
    const Node* l = n->left.get();
    const Node* r = n->right.get();
    node(l);
    node(r);
    prefetch_entry(n->entry.get());
    for (const Node* c : {l, r}) {
      if (c == nullptr) continue;
      prefetch_entry(c->entry.get());
      node(c->left.get());
      node(c->right.get());
    }
  }

  static size_type size_of(const Node* n) { return n ? n->size : 0; }
  static size_type size_of(const NodeRef& n) { return size_of(n.get()); }
  static void fix(Node* n) {
    n->size = static_cast<std::uint32_t>(size_of(n->left) + size_of(n->right) + 1);
  }

  template <class Q, class Pred>
  const_iterator bound(const Q& key, Pred goes_left) const {
    // Walk down keeping the whole path; the answer is the last node at which
    // the walk turned left (or stopped).
    const_iterator it(root_.get());
    int answer_depth = 0;
    const Node* n = root_.get();
    while (n != nullptr) {
      it.push(n);
      prefetch_below<false>(n);
      if (goes_left(n->entry->kv.first, key)) {
        answer_depth = it.depth_;
        n = n->left.get();
      } else {
        n = n->right.get();
      }
    }
    it.depth_ = answer_depth;
    return it;
  }

  // A node that this map alone holds, so that it may be changed in place.
  static NodeRef own(NodeRef n) {
    if (n.unique()) return n;
    // The copy takes a reference on each of these: overlap their misses.
    detail::prefetch_for_write(n->left.get());
    detail::prefetch_for_write(n->right.get());
    detail::prefetch_for_write(n->entry.get());
    Node* c = new Node;
    c->size = n->size;
    c->left = n->left;
    c->right = n->right;
    c->entry = n->entry;
    return NodeRef::adopt(c);
  }
  static NodeRef make(EntryRef e, NodeRef l, NodeRef r) {
    Node* c = new Node;
    c->left = std::move(l);
    c->right = std::move(r);
    c->entry = std::move(e);
    fix(c);
    return NodeRef::adopt(c);
  }

  static NodeRef rotate_left(NodeRef t) {
    NodeRef r = own(std::move(t->right));
    t->right = std::move(r->left);
    fix(t.get());
    r->left = std::move(t);
    fix(r.get());
    return r;
  }
  static NodeRef rotate_right(NodeRef t) {
    NodeRef l = own(std::move(t->left));
    t->left = std::move(l->right);
    fix(t.get());
    l->right = std::move(t);
    fix(l.get());
    return l;
  }
  // Restores the balance of an owned node after one insertion or removal
  // below it.
  static NodeRef balance(NodeRef t) {
    size_type sl = size_of(t->left);
    size_type sr = size_of(t->right);
    if (sl + sr > 1) {
      if (sr > kDelta * sl) {
        const Node* r = t->right.get();
        if (size_of(r->left) >= kRatio * size_of(r->right)) {
          t->right = rotate_right(own(std::move(t->right)));
        }
        return rotate_left(std::move(t));
      }
      if (sl > kDelta * sr) {
        const Node* l = t->left.get();
        if (size_of(l->right) >= kRatio * size_of(l->left)) {
          t->left = rotate_left(own(std::move(t->left)));
        }
        return rotate_right(std::move(t));
      }
    }
    fix(t.get());
    return t;
  }

  template <class KK, class VV>
  bool put(KK&& key, VV&& value, bool replace, V* previous) {
    EntryRef e = EntryRef::adopt(new Entry(std::forward<KK>(key), std::forward<VV>(value)));
    bool existed = false;
    root_ = insert_node(std::move(root_), std::move(e), replace, previous, existed);
    return !existed;
  }

  // An existing entry is replaced only with `replace` (its value copied to
  // `*previous` when given); the path to it is owned either way.
  NodeRef insert_node(NodeRef t, EntryRef e, bool replace, V* previous, bool& existed) {
    if (!t) return make(std::move(e), NodeRef(), NodeRef());
    t = own(std::move(t));
    prefetch_below<true>(t.get());
    const int c = order(e->kv.first, t->entry->kv.first);
    if (c < 0) {
      t->left = insert_node(std::move(t->left), std::move(e), replace, previous, existed);
    } else if (c > 0) {
      t->right = insert_node(std::move(t->right), std::move(e), replace, previous, existed);
    } else {
      existed = true;
      if (replace) {
        if (previous != nullptr) *previous = t->entry->kv.second;
        t->entry = std::move(e);
      }
      return t;
    }
    return existed ? std::move(t) : balance(std::move(t));
  }

  // `key` is known to be present below `t`.
  template <class Q>
  NodeRef erase_node(NodeRef t, const Q& key) {
    t = own(std::move(t));
    const int c = order(key, t->entry->kv.first);
    if (c < 0) {
      t->left = erase_node(std::move(t->left), key);
      return balance(std::move(t));
    }
    if (c > 0) {
      t->right = erase_node(std::move(t->right), key);
      return balance(std::move(t));
    }
    return glue(std::move(t->left), std::move(t->right));
  }
  // Joins two balanced neighbours whose keys are all ordered l < r.
  static NodeRef glue(NodeRef l, NodeRef r) {
    if (!l) return r;
    if (!r) return l;
    EntryRef moved;
    if (size_of(l) > size_of(r)) {
      l = remove_max(std::move(l), moved);
    } else {
      r = remove_min(std::move(r), moved);
    }
    return balance(make(std::move(moved), std::move(l), std::move(r)));
  }
  static NodeRef remove_min(NodeRef t, EntryRef& out) {
    t = own(std::move(t));
    if (!t->left) {
      out = std::move(t->entry);
      return std::move(t->right);
    }
    t->left = remove_min(std::move(t->left), out);
    return balance(std::move(t));
  }
  static NodeRef remove_max(NodeRef t, EntryRef& out) {
    t = own(std::move(t));
    if (!t->right) {
      out = std::move(t->entry);
      return std::move(t->left);
    }
    t->right = remove_max(std::move(t->right), out);
    return balance(std::move(t));
  }

  // Returns the subtree size, or -1 when an invariant fails.
  long long check(const Node* n, const K* lo, const K* hi) const {
    if (n == nullptr) return 0;
    const K& k = n->entry->kv.first;
    if (lo != nullptr && !cmp_(*lo, k)) return -1;
    if (hi != nullptr && !cmp_(k, *hi)) return -1;
    long long l = check(n->left.get(), lo, &k);
    long long r = check(n->right.get(), &k, hi);
    if (l < 0 || r < 0) return -1;
    if (static_cast<size_type>(l + r + 1) != n->size) return -1;
    if (l + r > 1 && (static_cast<size_type>(l) > kDelta * static_cast<size_type>(r) ||
                      static_cast<size_type>(r) > kDelta * static_cast<size_type>(l))) {
      return -1;
    }
    return l + r + 1;
  }

  NodeRef root_;
  [[no_unique_address]] Compare cmp_{};
};

}  // namespace qel::pmap
