#pragma once
// One accepted connection: the first bytes decide between HTTP/2 with prior
// knowledge (handed to http2_session) and HTTP/1.0 or 1.1, served here.

#include <boost/asio/ip/tcp.hpp>

namespace qarn {

// Starts serving `socket` (on the workers' context); the session keeps
// itself alive through its pending operations and closes the socket when it
// ends.
void start_connection(boost::asio::ip::tcp::socket socket);

}  // namespace qarn
