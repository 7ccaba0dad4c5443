#pragma once
// The control endpoint: the runtime it runs on, and the entry the service
// hosts call. Implemented by the HTTP layer (endpoint.cpp, listener.cpp, the
// two session files).

#include <memory>
#include <optional>
#include <string_view>

#include "service/hub/routes.hpp"

namespace boost::asio {
class io_context;
}

namespace qarn {

// The asynchronous runtime: one context driven by the thread that runs the
// host (the accept loop and its timers), and a multi-threaded context with
// one worker thread per logical processor (at least one) that serves the
// connections and runs the handlers.
class Runtime {
 public:
  Runtime();   // starts the worker threads
  ~Runtime();  // cancels the work and joins the worker threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& host();
  boost::asio::io_context& workers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:47890 and serves until the process ends. The accept loop
// runs on the calling thread. A failed bind writes "error binding to
// 127.0.0.1:47890: error creating server listener: <os text>" to standard
// error and ends the process; the function returns only when the listener
// ended with a failure (the local address of an accepted connection could
// not be read).
void run_endpoint(Runtime& runtime);

// --- The handlers, for the sessions ---------------------------------------------

// Runs the handler of a route that took the request without a step before it
// (ping, stop, logs). The logs reply is built while the ring is locked.
Reply run_handler(RouteId route);

// The start route's step before the body is read: a refusal (415) when the
// Content-Type is present and not JSON. `content_type` is the first
// Content-Type header's value, or nullopt when there is none.
std::optional<Refusal> check_start_content_type(std::optional<std::string_view> content_type);

// The start route once its whole body has arrived: a refusal (400) when the
// body does not decode, else the reply of start_child.
struct StartOutcome {
  std::optional<Refusal> refusal;
  Reply reply;
};
StartOutcome run_start(std::string_view body);

// The refusal for a body the transport failed to deliver.
Refusal body_read_error(std::string_view transport_description);

}  // namespace qarn
