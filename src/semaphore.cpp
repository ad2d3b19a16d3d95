#include "semaphore.hpp"

#include "runtime.hpp"

namespace wexmap {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(std::uint64_t permits) {
  return std::make_shared<Semaphore>(Key{}, permits);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  const auto wait = [self = shared_from_this()](Completion<Permit> waiter) { self->enqueue(std::move(waiter)); };
  co_return co_await await_completion<Permit>(wait);
}

void Semaphore::enqueue(Completion<Permit> waiter) {
  std::unique_lock lock(mutex_);
  if (available_ > 0) {
    // Given back between the caller's try and now.
    --available_;
    lock.unlock();
    waiter.complete(Permit(shared_from_this()));
    return;
  }
  waiters_.push_back(std::move(waiter));
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  Completion<Permit> next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next.complete(Permit(shared_from_this()));
}

}  // namespace wexmap
