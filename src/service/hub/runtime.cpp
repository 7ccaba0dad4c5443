#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/endpoint.hpp"
#include "service/hub/fatal.hpp"

namespace qarn {

// One workers context shared by all worker threads, rather than one per
// thread: a start or stop handler blocks its thread for as long as the child
// takes, and with a shared context the connections that thread would have
// served are picked up by the others meanwhile.
struct Runtime::Impl {
  // Run by the one thread that drives the host: a hint that lets asio
  // skip waking other threads.
  boost::asio::io_context host{1};
  boost::asio::io_context workers;
  // Keeps the workers running while no connection is open.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_alive{workers.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  impl_->threads.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      impl_->threads.emplace_back([ctx = &impl_->workers] { ctx->run(); });
    } catch (const std::system_error&) {
      fatal_error("failed to spawn thread");
    }
  }
}

Runtime::~Runtime() {
  impl_->keep_alive.reset();
  impl_->workers.stop();
  for (std::thread& t : impl_->threads) t.join();
}

boost::asio::io_context& Runtime::host() { return impl_->host; }
boost::asio::io_context& Runtime::workers() { return impl_->workers; }

}  // namespace qarn
