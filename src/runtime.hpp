#pragma once

// The threads of a run, and what runs on each:
//
// - the main thread (`Runtime::block_on`): the main task, and in it the seed
//   run's walk over the tiles: range reads of rows, the skip, adopt and download
//   decisions, the console lines;
// - the worker threads (`Runtime::workers`, one per core): the tile tasks from
//   start to end: the fetch and its back-off waits, the tile's file (short
//   blocking work: a write and a rename), the wait for its row, the pause;
// - the HTTP client's I/O thread (`http::Client`): libcurl's transfers;
// - each layer's row writer thread (`db::RowWriter`): commits the rows that
//   wait at that moment in one transaction.
//
// A coroutine only ever resumes on its own executor: what completes on the
// I/O or writer thread is posted there (`PendingHandler`).

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <type_traits>
#include <utility>

namespace wexmap {

using PoolExecutor = asio::thread_pool::executor_type;

/// The process's asynchronous runtime: the worker threads of the tile tasks,
/// and the calling (main) thread, which runs the main task through `block_on`.
class Runtime {
 public:
  /// `workers` 0 means one worker thread per core. Throws std::system_error
  /// when a thread cannot be started.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  PoolExecutor workers() { return workers_.get_executor(); }

  /// Runs `task` on the calling thread until it completes and returns its
  /// value; an exception thrown by the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  void run_main(std::optional<asio::executor_work_guard<asio::io_context::executor_type>>& guard);

  asio::io_context main_;
  asio::thread_pool workers_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard(main_.get_executor());
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      result.emplace(true);
      guard.reset();
    });
  } else {
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      guard.reset();
    });
  }
  run_main(guard);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// A completion handler kept until an operation that runs on another thread
/// (the HTTP client's, a row writer's) ends. It counts as work on the
/// handler's executor, so that executor keeps running meanwhile, and
/// `complete` posts the call there: the waiting coroutine resumes on its own
/// executor. Completes at most once.
template <class Handler>
class PendingHandler {
 public:
  explicit PendingHandler(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  template <class... Args>
  void complete(Args... args) {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

/// A completion handler of any type behind one type, so that operations
/// finished on another thread (an HTTP transfer, a row commit, a permit, the
/// end of the last task) can keep their waiters in plain queues. `complete`
/// posts the call to the handler's own executor (`PendingHandler`). Move-only;
/// completes at most once; an empty one does nothing.
template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : held_(std::make_unique<Held<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return held_ != nullptr; }

  void complete(Args... args) {
    if (auto held = std::move(held_)) held->complete(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };
  template <class Handler>
  struct Held final : Base {
    explicit Held(Handler handler) : pending(std::move(handler)) {}
    void complete(Args... args) override { pending.complete(std::move(args)...); }
    PendingHandler<Handler> pending;
  };
  std::unique_ptr<Base> held_;
};

namespace detail {
template <class... Args>
struct AwaitResult {
  using type = void;
};
template <class Arg>
struct AwaitResult<Arg> {
  using type = Arg;
};
// Asio rethrows a leading exception_ptr that is not null.
template <>
struct AwaitResult<std::exception_ptr> {
  using type = void;
};

template <class... Args>
struct CompletionInitiation {
  template <class Handler, class Start>
  void operator()(Handler handler, Start start) const {
    std::move(start)(Completion<Args...>(std::move(handler)));
  }
};
}  // namespace detail

/// Suspends the calling coroutine and hands `start` the `Completion` that
/// resumes it, on its own executor, with the completion's value (nothing for
/// `Completion<>`; for `Completion<std::exception_ptr>` a non-null value is
/// rethrown in the caller). `start` runs before the suspension counts as complete and
/// may complete at once or hand the completion to another thread. Pass a
/// named callable, not a lambda written inside the `co_await` expression:
/// g++ 12 mishandles temporaries there.
template <class... Args, class Start>
asio::awaitable<typename detail::AwaitResult<Args...>::type> await_completion(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Args...)>(detail::CompletionInitiation<Args...>{},
                                                                           asio::use_awaitable, std::move(start));
}

/// Names `thread` as `top -H` and debuggers show it (at most 15 characters).
void name_thread(std::thread& thread, const char* name);

/// `duration` in the steady clock's own unit. A duration too long for the
/// clock (the clock counts nanoseconds, so beyond about 292 years) becomes the
/// longest it can count, never an overflowed short or negative one.
asio::steady_timer::duration timer_duration(std::chrono::milliseconds duration);

/// Waits `duration` on a timer of the calling coroutine's executor; a
/// duration too long for the clock waits as long as the clock can count.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

/// Timer waits that can all be ended early, such as the tile tasks' pauses,
/// which a stopping run cuts short.
class Pauses {
 public:
  /// Waits `duration` (saturated as `timer_duration` does) on a timer of the
  /// calling coroutine's executor, or until `end_all`; after `end_all` it
  /// does not wait at all. Resumes on the caller's executor.
  asio::awaitable<void> pause(std::chrono::milliseconds duration);

  /// Waits until `when`, or until `end_all`, as `pause` does.
  asio::awaitable<void> pause_until(asio::steady_timer::time_point when);

  /// Ends every pause under way and every later one. Any thread.
  void end_all();

  /// Whether `end_all` was called. Any thread.
  bool ended() const;

 private:
  struct Initiation;

  // Guards the list and every call on a listed timer: a timer is not safe
  // to use from two threads at once, and `end_all` runs on another thread
  // than the pauses.
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::list<std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace wexmap
