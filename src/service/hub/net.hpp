#pragma once
// The narrow socket layer under the listener: opening the one listening
// socket, waiting until it may have a connection, and accepting one without
// blocking. net_win.cpp and net_posix.cpp implement it; the accept loop's
// policy (what to do after each outcome) lives in listener.cpp.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "service/hub/result.hpp"

namespace qarn::net {

inline constexpr std::uint16_t kPort = 47890;  // on 127.0.0.1 only
inline constexpr int kBacklog = 128;

// How one accept attempt ended.
enum class AcceptStatus : std::uint8_t {
  kAccepted,        // the connection is ready to serve
  kWouldBlock,      // nothing is waiting: wait until readable
  kRetry,           // the peer gave up before it was accepted: accept again at once
  kFailed,          // any other error: pause, then go on
  kNoLocalAddress,  // the accepted socket's local address could not be read
};

class ListenSocket {
 public:
  virtual ~ListenSocket() = default;  // closes the socket

  // Calls `ready` on the host context once a connection may be waiting;
  // `failed` is true when the wait itself failed.
  virtual void async_wait_readable(std::function<void(bool failed)> ready) = 0;

  // Accepts one connection without blocking. On kAccepted `out` (a closed
  // socket on the workers' context) holds it, with TCP_NODELAY on (if the
  // system allowed) and not inheritable by child processes; on every other
  // outcome no accepted socket is left open.
  virtual AcceptStatus accept(boost::asio::ip::tcp::socket& out) = 0;
};

// Creates, binds (127.0.0.1:kPort) and listens (kBacklog); readiness is
// reported on `host`. On failure nothing is left open and the
// error is the system's code (WSAGetLastError / errno) of the step that
// failed.
Result<std::unique_ptr<ListenSocket>, std::uint32_t> open_listen_socket(boost::asio::io_context& host);

}  // namespace qarn::net
