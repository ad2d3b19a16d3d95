#pragma once

#include <asio.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace wexmap {

using PoolExecutor = asio::thread_pool::executor_type;

/// The process's asynchronous runtime: worker threads for the tile tasks, a
/// pool for blocking file work, and the calling (main) thread, which runs the
/// main task through `block_on`.
class Runtime {
 public:
  /// `workers` 0 means one worker thread per core. Throws std::system_error
  /// when a thread cannot be started.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  PoolExecutor workers() { return workers_.get_executor(); }
  PoolExecutor blocking() { return blocking_.get_executor(); }

  /// Runs `task` on the calling thread until it completes and returns its
  /// value; an exception thrown by the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task);

 private:
  void run_main(std::optional<asio::executor_work_guard<asio::io_context::executor_type>>& guard);

  asio::io_context main_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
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

/// A completion handler kept until an operation that runs elsewhere (another
/// thread, a C library) ends. It counts as work on the handler's executor, so
/// that executor keeps running meanwhile; `complete` posts the call to it, so
/// the waiting coroutine resumes where it belongs (`complete_on` and
/// `complete_here` resume it elsewhere, to save a hand-off between threads).
/// Completes at most once.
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

  /// Calls the handler on `executor` instead of its own: the waiting coroutine
  /// resumes there and runs until its next wait.
  template <class Executor, class... Args>
  void complete_on(const Executor& executor, Args... args) {
    // Work on `executor` until the post has returned: its pool must not run
    // out of work and be destroyed while this thread is still inside it.
    const auto posting = asio::make_work_guard(executor);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

  /// Calls the handler on the calling thread instead: the waiting coroutine
  /// resumes here and runs until its next wait.
  template <class... Args>
  void complete_here(Args... args) {
    std::move(handler_)(std::move(args)...);
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

namespace detail {

// Runs the job on the pool, then calls the handler right there.
struct BlockingInitiation {
  template <class Handler, class F>
  void operator()(Handler handler, PoolExecutor pool, F job) const {
    asio::post(pool, [pending = PendingHandler<Handler>(std::move(handler)), job = std::move(job)]() mutable {
      using R = std::invoke_result_t<F&>;
      // Results are moved all the way into the handler: the coroutine resumes
      // right here, and nothing of the job's result may be left behind on this
      // thread to be released after the coroutine has moved on.
      std::exception_ptr failure;
      if constexpr (std::is_void_v<R>) {
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
        pending.complete_here(std::move(failure));
      } else {
        R value{};
        try {
          value = job();
        } catch (...) {
          failure = std::current_exception();
        }
        pending.complete_here(std::move(failure), std::move(value));
      }
    });
  }
};

}  // namespace detail

/// Runs `job` on the blocking-work pool; the calling coroutine resumes on the
/// pool thread that ran it, with the job's result (an exception from the job
/// is rethrown in the coroutine), which saves a hand-off back to its own
/// executor. Only for a coroutine whose work up to its next wait is short; the
/// operations it waits for later complete on its own executor as usual. The
/// job owns everything it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_and_stay(PoolExecutor pool, F job) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        detail::BlockingInitiation{}, asio::use_awaitable, pool, std::move(job));
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        detail::BlockingInitiation{}, asio::use_awaitable, pool, std::move(job));
  }
}

/// Waits `duration` on a timer of the calling coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace wexmap
