// The Windows listening socket.
//
// Readiness comes from a plain select() on the host thread, not from asio's
// socket async_wait: that would start asio's select reactor, whose internal
// sockets are created inheritable and would leak into every child. The host
// thread runs nothing but the accept loop, so blocking it costs nothing.
// select() is level-triggered: a connection that is pending is always seen,
// where an edge-style FD_ACCEPT event (WSAEventSelect) can be lost under
// Wine, which left connections waiting in the backlog for good.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "service/hub/net.hpp"
#include "service/windows/inheritance.hpp"

namespace qarn {

std::shared_mutex& handle_inheritance_lock() {
  static std::shared_mutex* lock = new std::shared_mutex;  // never destroyed
  return *lock;
}

namespace net {
namespace {

// Closes a socket unless released; WSAGetLastError is read before it closes.
class unique_socket {
 public:
  explicit unique_socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  unique_socket(unique_socket&& o) noexcept : s_(o.release()) {}
  unique_socket& operator=(unique_socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.release();
    }
    return *this;
  }
  ~unique_socket() { reset(); }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(std::exchange(s_, INVALID_SOCKET));
  }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  [[nodiscard]] SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

class WinListenSocket final : public ListenSocket {
 public:
  WinListenSocket(SOCKET s, boost::asio::io_context& host) : socket_(s), host_(host) {}

  void async_wait_readable(std::function<void(bool)> ready) override {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_.get(), &readable);
    const bool failed = ::select(0, &readable, nullptr, nullptr, nullptr) != 1;
    // Posted, not called: the accept loop calls this again from `ready`.
    boost::asio::post(host_, [ready = std::move(ready), failed] { ready(failed); });
  }

  AcceptStatus accept(boost::asio::ip::tcp::socket& out) override {
    unique_socket s;
    {
      // Until its inherit flag is cleared the new socket would leak into a
      // child launched right now; see inheritance.hpp.
      std::shared_lock lock(handle_inheritance_lock());
      s = unique_socket(::accept(socket_.get(), nullptr, nullptr));
      if (!s) {
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) return AcceptStatus::kWouldBlock;
        if (err == WSAECONNABORTED || err == WSAECONNRESET || err == WSAECONNREFUSED) return AcceptStatus::kRetry;
        return AcceptStatus::kFailed;
      }
      if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0)) {
        return AcceptStatus::kFailed;
      }
    }
    // The accepted socket inherits the listener's non-blocking mode; the
    // connection uses overlapped I/O instead.
    u_long blocking = 0;
    (void)::ioctlsocket(s.get(), FIONBIO, &blocking);
    const BOOL one = TRUE;
    (void)::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return AcceptStatus::kNoLocalAddress;
    boost::system::error_code ec;
    out.assign(boost::asio::ip::tcp::v4(), s.get(), ec);
    if (ec) return AcceptStatus::kFailed;
    (void)s.release();  // the asio socket owns it now
    return AcceptStatus::kAccepted;
  }

 private:
  unique_socket socket_;
  boost::asio::io_context& host_;
};

// Starts Winsock once per process; its release belongs to the process exit.
int start_winsock() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

Result<SOCKET, std::uint32_t> create_socket() {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) return s;
  const int err = ::WSAGetLastError();
  // Systems before Windows 7 SP1 do not know the no-inherit flag.
  if (err != WSAEPROTOTYPE && err != WSAEINVAL) return unexpected(static_cast<std::uint32_t>(err));
  unique_socket fallback(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
  if (!fallback) return unexpected(static_cast<std::uint32_t>(::WSAGetLastError()));
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(fallback.get()), HANDLE_FLAG_INHERIT, 0)) {
    return unexpected(static_cast<std::uint32_t>(::GetLastError()));
  }
  return fallback.release();
}

}  // namespace

Result<std::unique_ptr<ListenSocket>, std::uint32_t> open_listen_socket(boost::asio::io_context& host) {
  const auto os_error = [] { return unexpected(static_cast<std::uint32_t>(::WSAGetLastError())); };
  if (const int err = start_winsock(); err != 0) return unexpected(static_cast<std::uint32_t>(err));
  Result<SOCKET, std::uint32_t> created = create_socket();
  if (!created) return unexpected(created.error());
  unique_socket s(created.value());

  // No SO_REUSEADDR and no SO_EXCLUSIVEADDRUSE: the defaults already refuse
  // a second listener on the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(kPort);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return os_error();
  if (::listen(s.get(), kBacklog) != 0) return os_error();
  u_long non_blocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) return os_error();

  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return os_error();
  return std::unique_ptr<ListenSocket>(std::make_unique<WinListenSocket>(s.release(), host));
}

}  // namespace net
}  // namespace qarn
