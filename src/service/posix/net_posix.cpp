// The Linux port's listening socket. Every descriptor is close-on-exec from
// birth, so a child launched meanwhile never inherits one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <utility>

#include "service/hub/net.hpp"
#include "service/posix/unique_fd.hpp"

namespace qarn::net {
namespace {

class PosixListenSocket final : public ListenSocket {
 public:
  explicit PosixListenSocket(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  void async_wait_readable(std::function<void(bool)> ready) override {
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                         [ready = std::move(ready)](const boost::system::error_code& ec) { ready(bool(ec)); });
  }

  AcceptStatus accept(boost::asio::ip::tcp::socket& out) override {
    unique_fd fd(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return AcceptStatus::kWouldBlock;
      // EINTR is no error of the socket; the other three mean the peer
      // closed or reset the connection before we took it.
      if (err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED || err == EINTR) return AcceptStatus::kRetry;
      return AcceptStatus::kFailed;
    }
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // failure ignored
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return AcceptStatus::kNoLocalAddress;
    boost::system::error_code ec;
    out.assign(boost::asio::ip::tcp::v4(), fd.get(), ec);
    if (ec) return AcceptStatus::kFailed;
    (void)fd.release();  // the asio socket owns it now
    return AcceptStatus::kAccepted;
  }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;  // on the host context; owns the descriptor
};

}  // namespace

Result<std::unique_ptr<ListenSocket>, std::uint32_t> open_listen_socket(boost::asio::io_context& host) {
  const auto os_error = [] { return unexpected(static_cast<std::uint32_t>(errno)); };
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_error();
  // Linux servers set it so that a restart is not refused while connections
  // of the previous run linger in TIME_WAIT; it never lets a second listener
  // bind the port.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return os_error();
  if (::listen(fd.get(), kBacklog) != 0) return os_error();

  boost::asio::ip::tcp::acceptor acceptor(host);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::ip::tcp::v4(), fd.get(), ec);
  if (ec) return unexpected(static_cast<std::uint32_t>(ec.value()));
  (void)fd.release();  // the acceptor owns it now

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return os_error();
  return std::unique_ptr<ListenSocket>(std::make_unique<PosixListenSocket>(std::move(acceptor)));
}

}  // namespace qarn::net
