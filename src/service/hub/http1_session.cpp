#include "service/hub/http1_session.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/endpoint.hpp"
#include "service/hub/http2_session.hpp"
#include "service/hub/http_date.hpp"
#include "service/hub/preface.hpp"
#include "service/hub/request_guard.hpp"
#include "service/hub/routes.hpp"

namespace qarn {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// One read fills at most this much; a request head must fit into it whole.
constexpr std::size_t kBufferSize = 16384;
// Beast refuses a longer head on its own, before the buffer can fill up.
constexpr std::uint32_t kHeaderLimit = 8192;
// Larger output and body buffers are let go once used, so one big logs reply
// or start body does not stay with the connection.
constexpr std::size_t kKeepCapacity = 65536;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// What of one request head the session needs; the strings keep their
// capacity from request to request.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  std::string content_type;  // the first Content-Type's value, if any
  bool has_content_type = false;
  bool expect_continue = false;             // HTTP/1.1 and "Expect: 100-continue"
  RequestGuard guard;

  void clear() {
    method.clear();
    target.clear();
    version = 11;
    content_type.clear();
    has_content_type = false;
    expect_continue = false;
    guard = {};
  }
};

// Beast's parser with callbacks that keep only what RequestHead needs, so a
// request costs no allocation for header fields, and a body that no route
// reads is counted and dropped rather than stored. A new parser serves each
// request; it is small and allocates nothing.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {
    header_limit(kHeaderLimit);
    // No limit: a start body may be of any size, and other bodies are dropped.
    // Not boost::none: Beast 1.74 compares a Content-Length with the empty
    // optional and then refuses every body.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // From now on the body goes to `sink`; nullptr drops it.
  void collect_body(std::string* sink) { sink_ = sink; }

 private:
  void on_request_impl(http::verb, std::string_view method, std::string_view target, int version,
                       error_code&) override {
    head_.method.assign(method);
    head_.target.assign(target);
    head_.version = version;
  }
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, std::string_view name_string, std::string_view value, error_code&) override {
    head_.guard.observe(name_string, value);
    if (name == http::field::content_type) {
      if (!head_.has_content_type) head_.content_type.assign(value);
      head_.has_content_type = true;
    } else if (name == http::field::expect) {
      head_.expect_continue = head_.version >= 11 && iequals(value, "100-continue");
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(std::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view body) {
    if (sink_) sink_->append(body);
    return body.size();
  }

  RequestHead& head_;
  std::string* sink_ = nullptr;
};

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "";
  }
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

enum class ConnectionHeader : std::uint8_t { kNone, kKeepAlive, kClose };

// The status line, content-type (unless the reply has none), content-length,
// date, the connection header where the protocol needs one, and the body
// (not for HEAD, whose reply tells the length the body would have).
void append_reply(std::string& out, const Reply& reply, bool head_only, ConnectionHeader connection) {
  out += "HTTP/1.1 ";
  append_number(out, reply.status);
  out += ' ';
  out += reason_phrase(reply.status);
  out += "\r\n";
  if (!reply.content_type.empty()) {
    out += "content-type: ";
    out += reply.content_type;
    out += "\r\n";
  }
  out += "content-length: ";
  append_number(out, reply.body.size());
  out += "\r\ndate: ";
  out += http_date_now();
  out += "\r\n";
  if (connection == ConnectionHeader::kKeepAlive) out += "connection: keep-alive\r\n";
  if (connection == ConnectionHeader::kClose) out += "connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += reply.body;
}

// An absolute-form target ("http://127.0.0.1:47890/ping?x") names its host
// in the target itself; routing needs the path, and the guard the host.
struct Target {
  std::string_view authority;  // empty for the usual origin form
  std::string_view path;
};

Target split_target(std::string_view target) {
  std::size_t scheme = 0;
  if (istarts_with(target, "http://")) scheme = 7;
  if (istarts_with(target, "https://")) scheme = 8;
  if (scheme == 0) return {{}, target};
  const std::string_view rest = target.substr(scheme);
  const std::size_t end = rest.find_first_of("/?");
  if (end == std::string_view::npos) return {rest, "/"};
  if (rest[end] == '?') return {rest.substr(0, end), "/"};
  return {rest.substr(0, end), rest.substr(end)};
}

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  explicit Http1Session(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void start() {
    // Sends never block the worker: see flush_then.
    error_code ec;
    socket_.non_blocking(true, ec);
    send_at_once_ = !ec;
    do_read();
  }

 private:
  enum class Phase : std::uint8_t {
    kSniff,     // the protocol is not decided yet
    kHead,      // reading a request head
    kCollect,   // reading the start route's body into body_
    kDiscard,   // dropping a body that no route reads
    kRunStart,  // the start body is complete: run the handler
    kRunStop,   // run the stop handler
    kClosing,   // send what is left, then close
    kDrain,     // the write side is shut: read until the peer closes
  };

  // What the session does after one step of process().
  enum class Next : std::uint8_t {
    kStep,   // go on with the current phase
    kRead,   // write any replies that are ready, then read more
    kFlush,  // write any replies that are ready, then go on
  };

  // Runs on a worker thread, as do all members. Requests on one connection
  // are handled one at a time: a new read or write starts only when the
  // previous one has finished, so no strand is needed.
  void process() {
    for (;;) {
      Next next = Next::kStep;
      switch (phase_) {
        case Phase::kSniff:
        case Phase::kHead:
          next = on_head_bytes();
          break;
        case Phase::kCollect:
        case Phase::kDiscard:
          next = on_body_bytes();
          break;
        case Phase::kRunStart:
        case Phase::kRunStop:
          // The handler blocks this thread; replies already made go out first.
          if (!out_.empty()) {
            next = Next::kFlush;
            break;
          }
          next = phase_ == Phase::kRunStart ? run_start_handler() : finish(run_handler(RouteId::kStop));
          break;
        case Phase::kClosing:
          close_after_flush();
          return;
        case Phase::kDrain:
          return;
      }
      if (next == Next::kRead) return flush_then(&Http1Session::do_read);
      if (next == Next::kFlush) return flush_then(&Http1Session::process);
    }
  }

  Next on_head_bytes() {
    if (begin_ == end_) return Next::kRead;
    if (!parser_) {
      head_.clear();
      parser_.emplace(head_);
    }
    error_code ec;
    begin_ += parser_->put(asio::const_buffer(buf_.data() + begin_, end_ - begin_), ec);
    if (ec == http::error::need_more) {
      if (begin_ == 0 && end_ == buf_.size()) return refuse_head(http::error::header_limit);
      return Next::kRead;
    }
    if (ec) return refuse_head(ec);
    if (!parser_->is_header_done()) return Next::kStep;
    return dispatch();
  }

  // A head that cannot be parsed leaves the connection without framing: the
  // reply is the last thing sent on it.
  Next refuse_head(const error_code& ec) {
    keep_alive_ = false;
    const Reply reply = ec == http::error::header_limit
                            ? Reply{431, kTextPlainUtf8, "Request header fields too large"}
                            : Reply{400, kTextPlainUtf8, "Malformed HTTP request: " + ec.message()};
    append_reply(out_, reply, false, ConnectionHeader::kClose);
    phase_ = Phase::kClosing;
    return Next::kStep;
  }

  Next dispatch() {
    client_keep_alive_ = parser_->keep_alive();
    keep_alive_ = client_keep_alive_;
    head_only_ = head_.method == "HEAD";
    const Target target = split_target(head_.target);
    if (!target.authority.empty()) head_.guard.observe("host", target.authority);
    // Before any route: a request from a web page gets no further.
    if (!head_.guard.allowed()) return finish(forbidden_reply());
    matcher_.emplace(head_.method, target.path);
    return follow(matcher_->next());
  }

  Next follow(RouteMatcher::Outcome outcome) {
    for (;;) {
      switch (outcome.what) {
        case RouteMatcher::Outcome::What::kTake:
          if (outcome.route == RouteId::kStop) {
            phase_ = Phase::kRunStop;
            return Next::kStep;
          }
          return finish(run_handler(outcome.route));
        case RouteMatcher::Outcome::What::kRunStep: {
          // The Content-Type is judged before a byte of the body is read.
          const std::optional<std::string_view> content_type =
              head_.has_content_type ? std::optional<std::string_view>(head_.content_type) : std::nullopt;
          if (std::optional<Refusal> refused = check_start_content_type(content_type)) {
            outcome = matcher_->step_refused(std::move(*refused));
            continue;
          }
          body_.clear();
          if (parser_->is_done()) {
            phase_ = Phase::kRunStart;
            return Next::kStep;
          }
          if (head_.expect_continue) {
            out_ += "HTTP/1.1 100 Continue\r\n\r\n";
            head_.expect_continue = false;
          }
          parser_->collect_body(&body_);
          parser_->eager(true);
          phase_ = Phase::kCollect;
          return Next::kStep;
        }
        case RouteMatcher::Outcome::What::kRefuse:
          return finish(outcome.reply);
      }
    }
  }

  Next run_start_handler() {
    StartOutcome outcome = run_start(body_);
    if (body_.capacity() > kKeepCapacity) std::string().swap(body_);
    if (outcome.refusal) return follow(matcher_->step_refused(std::move(*outcome.refusal)));
    return finish(outcome.reply);
  }

  Next on_body_bytes() {
    if (parser_->is_done()) {
      if (phase_ == Phase::kCollect) {
        phase_ = Phase::kRunStart;
        return Next::kStep;
      }
      return next_request();
    }
    if (begin_ == end_) return Next::kRead;
    error_code ec;
    const std::size_t used = parser_->put(asio::const_buffer(buf_.data() + begin_, end_ - begin_), ec);
    begin_ += used;
    if (ec && ec != http::error::need_more) return body_failed(ec);
    if (parser_->is_done()) return Next::kStep;
    if (used == 0) {
      // Only a chunk header can hold the parser back; one that fills the
      // whole buffer is not a chunk header anyone sends.
      if (begin_ == 0 && end_ == buf_.size()) return body_failed(http::error::bad_chunk);
      return Next::kRead;
    }
    return Next::kStep;
  }

  // The body broke off or is malformed: the start route refuses with the
  // transport's description; a dropped body's reply is already out. Either
  // way the message framing is lost and the connection ends.
  Next body_failed(const error_code& ec) {
    keep_alive_ = false;
    if (phase_ != Phase::kCollect) {
      phase_ = Phase::kClosing;
      return Next::kStep;
    }
    parser_->collect_body(nullptr);
    return follow(matcher_->step_refused(body_read_error(ec.message())));
  }

  // Sends `reply` and decides what becomes of the rest of the request.
  Next finish(const Reply& reply) {
    const bool body_left = !parser_->is_done();
    // A client that waits for "100 Continue" sends no body after a final
    // reply, so the next bytes could be the body or the next request: close.
    if (body_left && head_.expect_continue) keep_alive_ = false;
    ConnectionHeader connection = ConnectionHeader::kNone;
    if (keep_alive_ && head_.version == 10) connection = ConnectionHeader::kKeepAlive;
    if (!keep_alive_ && client_keep_alive_) connection = ConnectionHeader::kClose;
    append_reply(out_, reply, head_only_, connection);
    if (!body_left) return next_request();
    if (!keep_alive_) {
      phase_ = Phase::kClosing;
      return Next::kStep;
    }
    parser_->collect_body(nullptr);
    parser_->eager(true);
    phase_ = Phase::kDiscard;
    return Next::kStep;
  }

  Next next_request() {
    parser_.reset();
    matcher_.reset();
    phase_ = keep_alive_ ? Phase::kHead : Phase::kClosing;
    return Next::kStep;
  }

  void do_read() {
    // Keep the unread bytes (a partial head, a pipelined request) and make
    // room behind them.
    if (begin_ != 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    socket_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (ec) return on_read_failed(ec);
    const std::string_view received(buf_.data() + end_, n);
    end_ += n;
    if (phase_ == Phase::kDrain) {
      begin_ = end_ = 0;
      return do_read();
    }
    if (phase_ == Phase::kSniff) {
      switch (sniffer_.feed(received)) {
        case PrefaceSniffer::Verdict::kNeedMore:
          return do_read();
        case PrefaceSniffer::Verdict::kHttp2:
          // This session ends here; the bytes read so far go to HTTP/2.
          return start_http2_session(std::move(socket_), std::string_view(buf_.data(), end_));
        case PrefaceSniffer::Verdict::kHttp1:
          phase_ = Phase::kHead;
          break;
      }
    }
    process();
  }

  // The peer closed or the connection failed. Only a start body that broke
  // off still gets a reply (the peer may have shut only its sending side).
  void on_read_failed(const error_code& ec) {
    if (phase_ != Phase::kCollect) return close();
    error_code why = ec;
    if (ec == asio::error::eof) parser_->put_eof(why);
    if (!why) why = http::error::partial_message;
    if (body_failed(why) == Next::kStep) process();
  }

  // Writes out_ (if anything is in it), then calls `then`.
  void flush_then(void (Http1Session::*then)()) {
    if (out_.empty()) return (this->*then)();
    // A reply almost always fits the socket's send buffer: send it at once
    // and go on without a completion round trip (on Windows each one passes
    // the completion port). Whatever does not fit goes out asynchronously.
    std::size_t sent = 0;
    if (send_at_once_) {
      error_code ec;
      sent = socket_.write_some(asio::buffer(out_), ec);
      if (ec && ec != asio::error::would_block) return close();
      if (sent == out_.size()) return wrote_then(then);
    }
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this(), then](const error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        self->wrote_then(then);
                      });
  }

  void wrote_then(void (Http1Session::*then)()) {
    out_.clear();
    if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
    (this->*then)();
  }

  // Sends the last replies, then shuts the sending side and reads until the
  // peer closes: closing with unread input would reset the connection and
  // could destroy the reply before the client has read it.
  void close_after_flush() {
    flush_then(&Http1Session::drain);
  }

  void drain() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    phase_ = Phase::kDrain;
    begin_ = end_ = 0;
    do_read();
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  asio::ip::tcp::socket socket_;
  Phase phase_ = Phase::kSniff;
  PrefaceSniffer sniffer_;
  RequestHead head_;
  std::optional<RequestParser> parser_;   // the current request's
  std::optional<RouteMatcher> matcher_;   // views into head_; the current request's
  bool client_keep_alive_ = false;        // what the request asked for
  bool keep_alive_ = false;               // what the session will do
  bool head_only_ = false;                // a HEAD request: no reply body
  bool send_at_once_ = false;             // the socket is non-blocking: try a send first
  std::string body_;                      // the start route's body
  std::string out_;                       // replies not yet written
  std::size_t begin_ = 0;                 // buf_[begin_, end_) is read, not yet parsed
  std::size_t end_ = 0;
  std::array<char, kBufferSize> buf_;
};

}  // namespace

void start_connection(asio::ip::tcp::socket socket) {
  std::make_shared<Http1Session>(std::move(socket))->start();
}

}  // namespace qarn
