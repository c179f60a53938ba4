#pragma once
// Intrusive, atomically counted reference used by the persistent maps. The
// pointee carries a `refs` member (an unsigned std::atomic) that starts at 1
// when the object is created with `new`.

#include <atomic>
#include <cstdint>
#include <utility>

namespace qel::pmap::detail {

// Cache hints for the tree walks; a null pointer is fine (no fault).
inline void prefetch_for_read(const void* p) noexcept { __builtin_prefetch(p, 0, 3); }
inline void prefetch_for_write(const void* p) noexcept { __builtin_prefetch(p, 1, 3); }

template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  // Adopts a freshly created object whose count is already 1.
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { acquire(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(const Ref& o) noexcept {
    if (p_ != o.p_) {
      Ref tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Ref tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Ref() { release(); }

  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  void reset() noexcept {
    release();
    p_ = nullptr;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // True when this is the only reference: the pointee may then be changed in
  // place, since no other holder (in any thread) can observe it.
  bool unique() const noexcept {
    return p_ != nullptr && p_->refs.load(std::memory_order_acquire) == 1;
  }

 private:
  void acquire() noexcept {
    if (p_ != nullptr) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (p_ != nullptr && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }

  T* p_ = nullptr;
};

}  // namespace qel::pmap::detail
