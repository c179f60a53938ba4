#pragma once
// The retained requests: under each request key, the saved outcome and the
// completion (time and revision) of the record that saved it. Both live in
// one persistent tree, so a commit that saves an outcome walks and copies
// one path for them instead of one per collection; an outcome is never
// held without its completion, nor a completion without its outcome.

#include <cstddef>
#include <memory>
#include <utility>

#include "lib/pmap/map.h"
#include "lib/pmap/pool.h"
#include "src/meta/store/history/request_completion.h"
#include "src/meta/store/model/request_key.h"
#include "src/meta/store/txn/txn.h"

namespace qel::meta::store::state {

struct RetainedRequest {
  // Never null; shared, immutable, and never copied by tree changes.
  std::shared_ptr<const txn::RequestOutcome> outcome;
  history::RequestCompletion completion;

  // Equal outcomes (a shared cell compares without looking at the value)
  // and equal completions.
  friend bool operator==(const RetainedRequest& a, const RetainedRequest& b) {
    return a.completion == b.completion &&
           (a.outcome == b.outcome || (a.outcome && b.outcome && *a.outcome == *b.outcome));
  }
};

class RequestTable {
  using Tree = pmap::Map<model::RequestKey, RetainedRequest>;

 public:
  using Cell = std::shared_ptr<const txn::RequestOutcome>;
  using const_iterator = Tree::const_iterator;

  // The saved outcome, or nullptr; valid while this table (or a copy)
  // lives unchanged.
  const txn::RequestOutcome* get(const model::RequestKey& key) const {
    const RetainedRequest* r = tree_.get(key);
    return r != nullptr ? r->outcome.get() : nullptr;
  }
  Cell get_shared(const model::RequestKey& key) const {
    const RetainedRequest* r = tree_.get(key);
    return r != nullptr ? r->outcome : Cell();
  }
  // The outcome and completion saved under `key`, or nullptr.
  const RetainedRequest* find(const model::RequestKey& key) const { return tree_.get(key); }
  const history::RequestCompletion* completion(const model::RequestKey& key) const {
    const RetainedRequest* r = tree_.get(key);
    return r != nullptr ? &r->completion : nullptr;
  }
  bool contains_key(const model::RequestKey& key) const { return tree_.contains(key); }

  // Saves `outcome` under its key with `completion`, replacing what was
  // saved there; returns the replaced outcome, or an empty pointer. One
  // walk down the tree.
  Cell insert(txn::RequestOutcome outcome, history::RequestCompletion completion) {
    model::RequestKey key = outcome.key;
    RetainedRequest next{
        std::allocate_shared<const txn::RequestOutcome>(
            pmap::detail::PoolAllocator<txn::RequestOutcome>(), std::move(outcome)),
        completion};
    RetainedRequest previous;
    tree_.insert_or_assign(std::move(key), std::move(next), &previous);
    return std::move(previous.outcome);
  }
  // Keeps a shared outcome cell (a restored or copied state) under `key`.
  void insert_cell(model::RequestKey key, Cell outcome, history::RequestCompletion completion) {
    tree_.insert_or_assign(std::move(key), RetainedRequest{std::move(outcome), completion});
  }
  // Removes `key`; returns the removed outcome, or an empty pointer.
  Cell remove(const model::RequestKey& key) {
    Cell previous = get_shared(key);
    if (previous) tree_.erase(key);
    return previous;
  }

  std::size_t len() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }

  friend bool operator==(const RequestTable& a, const RequestTable& b) {
    return a.tree_ == b.tree_;
  }

 private:
  Tree tree_;
};

}  // namespace qel::meta::store::state
