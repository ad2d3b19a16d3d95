#include "semaphore.hpp"

#include "runtime.hpp"

namespace wexmap {

template <class Handler>
struct Semaphore::HandlerWaiter final : Semaphore::Waiter {
  explicit HandlerWaiter(Handler handler) : pending(std::move(handler)) {}
  void grant(Permit permit) override { pending.complete(std::move(permit)); }
  PendingHandler<Handler> pending;
};

struct Semaphore::Initiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Semaphore> self) const {
    std::unique_lock lock(self->mutex_);
    if (self->available_ > 0) {
      --self->available_;
      lock.unlock();
      HandlerWaiter<Handler>(std::move(handler)).grant(Permit(std::move(self)));
      return;
    }
    self->waiters_.push_back(std::make_unique<HandlerWaiter<Handler>>(std::move(handler)));
  }
};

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
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Permit)>(
      Initiation{}, asio::use_awaitable, shared_from_this());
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
  std::unique_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next->grant(Permit(shared_from_this()));
}

}  // namespace wexmap
