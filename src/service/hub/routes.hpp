#pragma once
// The route table and how one request is matched against it. Pure: the HTTP
// sessions feed it a method and a target and run what it decides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

// A reply as the routes produce it; the HTTP layer adds Date and the length.
struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type header at all
  std::string body;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Status 200, "text/plain; charset=utf-8", `text` as the body.
Reply text_reply(std::string text);

enum class RouteId : std::uint8_t { kPing, kStart, kStop, kLogs };

// Why one route did not take a request.
struct Refusal {
  enum class Kind : std::uint8_t { kNotFound, kMethodNotAllowed, kBody };
  Kind kind;
  unsigned status;
  std::string text;  // the body of the reply (a body refusal's own text)

  static Refusal not_found() { return {Kind::kNotFound, 404, {}}; }
  static Refusal method_not_allowed() { return {Kind::kMethodNotAllowed, 405, "HTTP method not allowed"}; }
  static Refusal body(unsigned status, std::string text) { return {Kind::kBody, status, std::move(text)}; }

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Which of two refusals a pair (a: the earlier route's, b: the later one's)
// is answered with: a not-found loses to anything, then a method mismatch
// loses to anything else, then the higher status wins and a tie keeps `a`.
const Refusal& prefer(const Refusal& a, const Refusal& b);

// Combines the refusal so far with a new one. A not-found survives only when
// every route refused with it; any other two form a pair, which is reduced at
// once with prefer() (reducing nested pairs first gives the same answer).
Refusal combine(std::optional<Refusal> so_far, Refusal next);

// The reply to a refusal: 404 with no Content-Type and no body; otherwise the
// refusal's status with "text/plain; charset=utf-8" and its text.
Reply refusal_reply(const Refusal& r);

// Tries the routes in order (ping GET, start POST, stop POST, logs GET).
// Method first, then the next path segment, compared byte for byte without
// percent-decoding; whatever follows the segment (more segments, a trailing
// "/", the query) is ignored.
//
//   RouteMatcher m(method, target);
//   for (auto o = m.next();; o = m.step_refused(refusal_of(o.route))) ...
class RouteMatcher {
 public:
  struct Outcome {
    enum class What : std::uint8_t {
      kTake,     // run the handler of `route`
      kRunStep,  // run the step before the handler of `route`, then either
                 // take the request or call step_refused()
      kRefuse,   // no route took the request: answer `reply`
    };
    What what;
    RouteId route = RouteId::kPing;
    Reply reply{};
  };

  RouteMatcher(std::string_view method, std::string_view target);

  Outcome next();
  // The step of the route that next() returned with kRunStep refused.
  Outcome step_refused(Refusal refusal);

 private:
  std::string_view method_;
  std::string_view path_;  // the target without its query, from the match position
  std::size_t index_ = 0;  // the next route to try
  std::optional<Refusal> refusal_;
};

}  // namespace qarn
