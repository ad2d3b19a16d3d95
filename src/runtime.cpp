#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace wexmap {
namespace {

std::size_t default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers ? workers : default_workers()),
      // File work is short; a few threads per core keep writes overlapping
      // without flooding the disk.
      blocking_(blocking_threads ? blocking_threads : std::max<std::size_t>(4, 2 * default_workers())) {}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

void Runtime::run_main(std::optional<asio::executor_work_guard<asio::io_context::executor_type>>& guard) {
  main_.restart();
  main_.run();
  guard.reset();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace wexmap
