// The Windows listening socket.
//
// Readiness comes from WSAEventSelect and an asio object_handle, not from
// asio's socket async_wait: that would start asio's select reactor, whose
// internal sockets are created inheritable and would leak into every child.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/windows/object_handle.hpp>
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
  WinListenSocket(SOCKET s, boost::asio::windows::object_handle event) : socket_(s), event_(std::move(event)) {}

  void async_wait_readable(std::function<void(bool)> ready) override {
    event_.async_wait([this, ready = std::move(ready)](const boost::system::error_code& ec) {
      // Resets the manual-reset event. A connection that arrives from here on
      // signals it again (accept re-enables FD_ACCEPT), so none is missed.
      WSANETWORKEVENTS events;
      if (!ec) (void)::WSAEnumNetworkEvents(socket_.get(), event_.native_handle(), &events);
      ready(bool(ec));
    });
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
    // The accepted socket inherits the listener's event selection, which
    // also keeps it non-blocking; the connection uses overlapped I/O instead.
    (void)::WSAEventSelect(s.get(), nullptr, 0);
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
  boost::asio::windows::object_handle event_;  // on the host context; owns the event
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

  // WSACreateEvent gives a manual-reset, non-inheritable event.
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return os_error();
  boost::asio::windows::object_handle handle(host);
  boost::system::error_code ec;
  handle.assign(event, ec);
  if (ec) {
    ::WSACloseEvent(event);
    return unexpected(static_cast<std::uint32_t>(ec.value()));
  }
  if (::WSAEventSelect(s.get(), event, FD_ACCEPT) != 0) return os_error();

  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return os_error();
  return std::unique_ptr<ListenSocket>(std::make_unique<WinListenSocket>(s.release(), std::move(handle)));
}

}  // namespace net
}  // namespace qarn
