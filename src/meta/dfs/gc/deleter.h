#pragma once
// The deleter watch: with an external object store one deletion removes an
// object for every node, so a collection generation waits for one node, the
// deleter. The watch remembers in this process who holds the role for which
// generation and since when, hands the role to another live node after the
// holder kept it for the hand-over time without finishing, and avoids the
// displaced node until it reports that generation finished.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/clock/clock.h"
#include "src/dfs/gc_records.h"
#include "src/meta/store/engine/meta_store.h"

namespace qel::meta::dfs::gc::deleter {

inline constexpr std::chrono::seconds kHandOverTime{120};

class DeleterWatch {
 public:
  explicit DeleterWatch(std::shared_ptr<const clock::Clock> clock,
                        std::chrono::nanoseconds hand_over_time = kHandOverTime)
      : clock_(std::move(clock)), hand_over_time_(hand_over_time) {}

  // The deleter of a new generation: the first participant that is not the
  // displaced node (the displaced node when it is the only one).
  std::optional<std::string> choose(const std::set<std::string>& participants) const;
  // The node reports `completed` finished: clears its displacement once it
  // caught up with the generation it was displaced in.
  void finished(const std::string& node, std::uint64_t completed);
  // Hands the role of the state's one waiting node to `caller` when it held
  // it for the hand-over time; true when the state's waiting nodes were
  // replaced by the caller.
  bool hand_over(qel::dfs::gc::GcState& state, const std::string& caller,
                 const std::set<std::string>& participants);

 private:
  struct Holder {
    std::optional<std::string> node;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point since;
  };
  struct Displaced {
    std::optional<std::string> node;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<const clock::Clock> clock_;
  std::chrono::nanoseconds hand_over_time_;
  // Lock order: holder, then displaced.
  std::mutex holder_mu_;
  Holder holder_;
  mutable std::mutex displaced_mu_;
  Displaced displaced_;
};

}  // namespace qel::meta::dfs::gc::deleter
