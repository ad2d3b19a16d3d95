#pragma once

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime.hpp"

namespace wexmap {

/// An asynchronous counting semaphore whose permits are move-only values that
/// can be handed to a task; a permit returns to the semaphore when released or
/// destroyed, waking the oldest waiter. Holds any count up to 2^64 - 1.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    /// Gives the permit back now; a released permit does nothing further.
    void release();
    explicit operator bool() const noexcept { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Semaphore> owner_;
  };

  /// The only way to make one: permits hold a handle to their semaphore.
  static std::shared_ptr<Semaphore> create(std::uint64_t permits);

  /// A permit at once, or nothing when none is free.
  std::optional<Permit> try_acquire();

  /// Waits, without blocking the thread, until a permit is free. The calling
  /// coroutine resumes on its own executor.
  asio::awaitable<Permit> acquire();

  std::uint64_t available() const;

 private:
  // Lets `create` reach the constructor through make_shared, and nobody else.
  struct Key {
    explicit Key() = default;
  };

 public:
  Semaphore(Key, std::uint64_t permits) : available_(permits) {}

 private:
  void enqueue(Completion<Permit> waiter);
  void give_back();

  mutable std::mutex mutex_;
  std::uint64_t available_;
  std::deque<Completion<Permit>> waiters_;
};

}  // namespace wexmap
