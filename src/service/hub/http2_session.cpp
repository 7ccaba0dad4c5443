#include "service/hub/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/endpoint.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/http_date.hpp"
#include "service/hub/request_guard.hpp"
#include "service/hub/routes.hpp"

namespace qarn {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kReadSize = 16384;
// Output is gathered up to about this much per write.
constexpr std::size_t kWriteBatch = 65536;
// Buffers larger than this are let go after use.
constexpr std::size_t kKeepCapacity = 65536;
// Finished streams kept for reuse, so a busy connection allocates none.
constexpr std::size_t kStreamPool = 32;

constexpr std::int32_t kWindowSize = 1048576;

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv header(std::string_view name, std::string_view value) {
  // Names and values outlive the frame: static texts or the stream's own.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// One request and its reply.
struct Stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::string content_type;  // the first content-type's value, if any
  bool has_content_type = false;
  RequestGuard guard;
  std::optional<RouteMatcher> matcher;  // views into method and path
  bool collect = false;                 // DATA goes to body: the start route reads it
  bool responded = false;
  std::string body;
  Reply reply;
  std::size_t sent = 0;  // bytes of reply.body handed to nghttp2
  // Header values nghttp2 reads when it sends the HEADERS frame.
  char status[3];
  char length[20];
  std::size_t length_size = 0;
  char date[kHttpDateSize];

  void clear() {
    method.clear();
    path.clear();
    content_type.clear();
    has_content_type = false;
    guard = {};
    matcher.reset();
    collect = false;
    responded = false;
    body.clear();
    if (body.capacity() > kKeepCapacity) std::string().swap(body);
    reply = {};
    sent = 0;
  }
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  explicit Http2Session(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~Http2Session() { nghttp2_session_del(session_); }
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  void start(std::string_view received) {
    error_code ec;
    socket_.non_blocking(true, ec);  // for write_now()
    send_at_once_ = !ec;
    if (nghttp2_session_server_new(&session_, callbacks(), this) != 0) return close();
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindowSize},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16777216},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize) != 0) {
      return close();
    }
    if (!feed(received)) return close();
    pump();
  }

 private:
  // Runs on a worker thread, as do all members: one read or one write at a
  // time, so nghttp2 is never entered from two threads.
  void pump() {
    for (;;) {
      if (!gather_output()) return close();
      if (!out_.empty()) {
        if (!write_now()) return;
        continue;
      }
      // The start and stop handlers block this thread, so they run only once
      // the replies of other streams have gone out.
      if (!deferred_.empty()) {
        run_deferred();
        continue;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return close();
      return do_read();
    }
  }

  bool feed(std::string_view bytes) {
    // Calls the callbacks below for every frame; replies that need no
    // blocking handler are submitted from inside.
    const ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return rv >= 0;
  }

  // Moves what nghttp2 has to send into out_; false when nghttp2 failed.
  bool gather_output() {
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  void do_read() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec || !self->feed(std::string_view(self->in_.data(), n))) return self->close();
      self->pump();
    });
  }

  // Output that fits the socket's send buffer goes out at once, without a
  // completion round trip (on Windows each one passes the completion port).
  // Returns true when out_ went out at once; otherwise an asynchronous write
  // carries on and calls pump() when done.
  bool write_now() {
    std::size_t sent = 0;
    if (send_at_once_) {
      error_code ec;
      sent = socket_.write_some(asio::buffer(out_), ec);
      if (ec && ec != asio::error::would_block) {
        close();
        return false;
      }
      if (sent == out_.size()) {
        wrote();
        return true;
      }
    }
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        self->wrote();
                        self->pump();
                      });
    return false;
  }

  void wrote() {
    out_.clear();
    if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  // --- Requests -----------------------------------------------------------------

  Stream* stream(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  Stream* acquire(std::int32_t id) {
    if (pool_.empty()) {
      live_.push_back(std::make_unique<Stream>());
    } else {
      live_.push_back(std::move(pool_.back()));
      pool_.pop_back();
    }
    live_.back()->id = id;
    return live_.back().get();
  }

  void release(Stream* s) {
    const auto it = std::find_if(live_.begin(), live_.end(), [s](const auto& p) { return p.get() == s; });
    if (it == live_.end()) fatal_error("http2: released a stream that is not open");
    std::unique_ptr<Stream> owned = std::move(*it);
    *it = std::move(live_.back());
    live_.pop_back();
    if (pool_.size() < kStreamPool) {
      owned->clear();
      pool_.push_back(std::move(owned));
    }
  }

  // The request's header block is complete.
  void on_request_head(Stream& s) {
    // Before any route: a request from a web page gets no further.
    if (!s.guard.allowed()) return respond(s, forbidden_reply());
    s.matcher.emplace(s.method, s.path);
    follow(s, s.matcher->next());
  }

  void follow(Stream& s, RouteMatcher::Outcome outcome) {
    for (;;) {
      switch (outcome.what) {
        case RouteMatcher::Outcome::What::kTake:
          if (outcome.route == RouteId::kStop) {
            deferred_.push_back({s.id, RouteId::kStop});
            return;
          }
          return respond(s, run_handler(outcome.route));
        case RouteMatcher::Outcome::What::kRunStep: {
          // The content-type is judged before a byte of the body is read.
          const std::optional<std::string_view> content_type =
              s.has_content_type ? std::optional<std::string_view>(s.content_type) : std::nullopt;
          if (std::optional<Refusal> refused = check_start_content_type(content_type)) {
            outcome = s.matcher->step_refused(std::move(*refused));
            continue;
          }
          s.collect = true;  // the handler runs once the request has ended
          return;
        }
        case RouteMatcher::Outcome::What::kRefuse:
          return respond(s, std::move(outcome.reply));
      }
    }
  }

  // The client has sent the whole request (END_STREAM).
  void on_request_end(Stream& s) {
    if (!s.collect || s.responded) return;
    s.collect = false;
    deferred_.push_back({s.id, RouteId::kStart});
  }

  // Runs the oldest blocking handler whose stream is still open.
  void run_deferred() {
    const auto [id, route] = deferred_.front();
    deferred_.erase(deferred_.begin());
    Stream* s = stream(id);
    if (!s) return;  // the client reset the stream meanwhile
    if (route == RouteId::kStop) return respond(*s, run_handler(RouteId::kStop));
    StartOutcome outcome = run_start(s->body);
    std::string().swap(s->body);
    if (outcome.refusal) return follow(*s, s->matcher->step_refused(std::move(*outcome.refusal)));
    respond(*s, std::move(outcome.reply));
  }

  void respond(Stream& s, Reply reply) {
    s.responded = true;
    s.collect = false;
    s.reply = std::move(reply);
    s.sent = 0;
    std::to_chars(s.status, s.status + 3, s.reply.status);
    s.length_size = static_cast<std::size_t>(
        std::to_chars(s.length, s.length + sizeof s.length, s.reply.body.size()).ptr - s.length);
    const std::string_view date = http_date_now();
    std::memcpy(s.date, date.data(), kHttpDateSize);

    std::array<nghttp2_nv, 4> nv;
    std::size_t n = 0;
    nv[n++] = header(":status", std::string_view(s.status, 3));
    if (!s.reply.content_type.empty()) nv[n++] = header("content-type", s.reply.content_type);
    nv[n++] = header("content-length", std::string_view(s.length, s.length_size));
    nv[n++] = header("date", std::string_view(s.date, kHttpDateSize));

    // A HEAD reply tells the length the body would have and sends none.
    const bool with_body = !s.reply.body.empty() && s.method != "HEAD";
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = read_body;
    // Fails only for a stream that is already closed; nothing to answer then.
    (void)nghttp2_submit_response(session_, s.id, nv.data(), n, with_body ? &body : nullptr);
  }

  // --- nghttp2 callbacks: called only from inside feed() and gather_output() --

  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (!is_request_headers(frame)) return 0;  // trailers
    Stream* s = self(user_data).acquire(frame->hd.stream_id);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (!is_request_headers(frame)) return 0;
    Stream* s = self(user_data).stream(frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view n = view(name, namelen);
    const std::string_view v = view(value, valuelen);
    s->guard.observe(n, v);
    if (n == ":method") {
      s->method.assign(v);
    } else if (n == ":path") {
      s->path.assign(v);
    } else if (n == "content-type" && !s->has_content_type) {
      s->content_type.assign(v);
      s->has_content_type = true;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Session& session = self(user_data);
    Stream* s = session.stream(frame->hd.stream_id);
    if (!s) return 0;
    if (is_request_headers(frame)) session.on_request_head(*s);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) session.on_request_end(*s);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    // A body that no route reads is dropped; nghttp2 still opens the window
    // for more, so its size does not matter.
    Stream* s = self(user_data).stream(stream_id);
    if (s && s->collect) s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Http2Session& session = self(user_data);
    if (Stream* s = session.stream(stream_id)) session.release(s);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.reply.body.size() - s.sent);
    std::memcpy(buf, s.reply.body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.reply.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Created once and shared: a session copies the callbacks it is given.
  static const nghttp2_session_callbacks* callbacks() {
    static const nghttp2_session_callbacks* shared = [] {
      nghttp2_session_callbacks* cbs = nullptr;
      if (nghttp2_session_callbacks_new(&cbs) != 0) fatal_error("memory allocation failed");
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
      return cbs;  // never freed
    }();
    return shared;
  }

  asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  // Streams whose start or stop handler waits to run, in arrival order.
  std::vector<std::pair<std::int32_t, RouteId>> deferred_;
  // The open streams, found through nghttp2's stream user data; owned here
  // so that a connection that ends with streams open frees them.
  std::vector<std::unique_ptr<Stream>> live_;
  std::vector<std::unique_ptr<Stream>> pool_;
  std::string out_;  // bytes from nghttp2 not yet written
  bool send_at_once_ = false;  // the socket is non-blocking: try a send first
  std::array<char, kReadSize> in_;
};

}  // namespace

void start_http2_session(asio::ip::tcp::socket socket, std::string_view received) {
  std::make_shared<Http2Session>(std::move(socket))->start(received);
}

}  // namespace qarn
