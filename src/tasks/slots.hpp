#pragma once
// A counting limit on concurrent jobs: take a slot at once or not at all, or wait for one
// within a context. A Lease gives its slot back when it is destroyed.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "errors/error.hpp"
#include "tasks/context.hpp"

namespace vorn::tasks {

class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) { release(); owner_ = o.owner_; o.owner_ = nullptr; }
      return *this;
    }
    ~Lease() { release(); }
    void release() { if (owner_) { owner_->give(); owner_ = nullptr; } }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Slots;
    explicit Lease(Slots* s) : owner_(s) {}
    Slots* owner_ = nullptr;
  };

  // A slot now, or nothing when all are taken.
  std::optional<Lease> tryTake();
  // Waits for a slot until the context ends; the error is the context's.
  Result<Lease> take(const Context& ctx);

 private:
  void give();
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

}  // namespace vorn::tasks
