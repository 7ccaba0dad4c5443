#pragma once
// HTTP/2 over cleartext with prior knowledge, served by an nghttp2 server
// session that sees only bytes: the socket code feeds it what arrives and
// writes what it produces.

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace qarn {

// Serves `socket` as HTTP/2. `received` holds the bytes already read while the
// protocol was sniffed, the client preface first; they are consumed before
// this returns.
void start_http2_session(boost::asio::ip::tcp::socket socket, std::string_view received);

}  // namespace qarn
