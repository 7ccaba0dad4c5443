#include "service/hub/listener.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/hub/endpoint.hpp"
#include "service/hub/http1_session.hpp"
#include "service/hub/net.hpp"
#include "service/hub/system_error.hpp"

namespace qarn {
namespace {

// Accept errors are never reported and never end the loop: a connection the
// peer already gave up is skipped, anything else (out of descriptors, say)
// waits a second and tries again.
class AcceptLoop {
 public:
  AcceptLoop(Runtime& runtime, std::unique_ptr<net::ListenSocket> socket)
      : workers_(runtime.workers()), socket_(std::move(socket)), pause_(runtime.host()) {}

  bool ended() const { return !socket_; }

  // Runs on the host thread, as do all members.
  void accept_all() {
    for (;;) {
      boost::asio::ip::tcp::socket connection(workers_);
      switch (socket_->accept(connection)) {
        case net::AcceptStatus::kAccepted:
          start_connection(std::move(connection));
          continue;
        case net::AcceptStatus::kRetry:
          continue;
        case net::AcceptStatus::kWouldBlock:
          socket_->async_wait_readable([this](bool failed) { failed ? pause() : accept_all(); });
          return;
        case net::AcceptStatus::kFailed:
          pause();
          return;
        case net::AcceptStatus::kNoLocalAddress:
          socket_.reset();  // closes the listening socket; sessions already started go on
          return;
      }
    }
  }

 private:
  void pause() {
    pause_.expires_after(std::chrono::seconds(1));
    pause_.async_wait([this](const boost::system::error_code&) { accept_all(); });
  }

  boost::asio::io_context& workers_;
  std::unique_ptr<net::ListenSocket> socket_;
  boost::asio::steady_timer pause_;
};

[[noreturn]] void exit_bind_failed(std::uint32_t code) {
  const std::string message = "error binding to 127.0.0.1:" + std::to_string(net::kPort) +
                              ": error creating server listener: " + system_error_text(code) + "\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  // No unwinding: the worker threads are running and own nothing to save.
  std::_Exit(1);
}

}  // namespace

void run_listener(Runtime& runtime) {
  auto opened = net::open_listen_socket(runtime.host());
  if (!opened) exit_bind_failed(opened.error());
  AcceptLoop loop(runtime, std::move(opened.value()));
  loop.accept_all();
  // Not run(): the host may keep work of its own on this context.
  while (!loop.ended() && runtime.host().run_one() > 0) {
  }
}

}  // namespace qarn
