/*
 * RouteMatcher walks kRoutes in order and folds each mismatch into refusal_ through combine() and
 * prefer(). next() resumes at index_, so after step_refused() the later routes still get their
 * turn. A request that no route takes is answered from the folded refusal.
 */
#include "service/hub/routes.hpp"

#include <array>
#include <utility>

namespace qarn {
namespace {

struct Route {
  std::string_view method;
  std::string_view segment;
  bool has_step;  // the start route decodes its body before the handler
  RouteId id;
};

constexpr std::array<Route, 4> kRoutes{{
    {"GET", "ping", false, RouteId::kPing},
    {"POST", "start", true, RouteId::kStart},
    {"POST", "stop", false, RouteId::kStop},
    {"GET", "logs", false, RouteId::kLogs},
}};

}  // namespace

Reply text_reply(std::string text) { return Reply{200, kTextPlainUtf8, std::move(text)}; }

const Refusal& prefer(const Refusal& a, const Refusal& b) {
  // Example: a body refusal with 400 against one with 415 gives 415, and against a 405 the body
  // refusal wins in either order.
  if (b.status == 404) return a;
  if (a.status == 404) return b;
  if (b.status == 405) return a;
  if (a.status == 405) return b;
  if (a.status < b.status) return b;
  return a;
}

Refusal combine(std::optional<Refusal> so_far, Refusal next) {
  if (!so_far || so_far->kind == Refusal::Kind::kNotFound) return next;
  if (next.kind == Refusal::Kind::kNotFound) return std::move(*so_far);
  return prefer(*so_far, next);
}

Reply refusal_reply(const Refusal& r) {
  if (r.kind == Refusal::Kind::kNotFound) return Reply{404, {}, {}};
  return Reply{r.status, kTextPlainUtf8, r.text};
}

RouteMatcher::RouteMatcher(std::string_view method, std::string_view target) : method_(method) {
  // The path is the target without its query; matching starts after a
  // leading "/".
  path_ = target.substr(0, target.find('?'));
  if (!path_.empty() && path_.front() == '/') path_.remove_prefix(1);
}

RouteMatcher::Outcome RouteMatcher::next() {
  const std::string_view segment = path_.substr(0, path_.find('/'));
  while (index_ < kRoutes.size()) {
    const Route& route = kRoutes[index_++];
    // The method is tested before the path. For POST /ping, ping gives 405, start and stop give
    // 404 (their method matches but the segment does not), and logs gives 405, so the reply is
    // 405.
    if (method_ != route.method) {
      refusal_ = combine(std::move(refusal_), Refusal::method_not_allowed());
      continue;
    }
    if (segment != route.segment) {
      refusal_ = combine(std::move(refusal_), Refusal::not_found());
      continue;
    }
    if (route.has_step) return {Outcome::What::kRunStep, route.id};
    return {Outcome::What::kTake, route.id};
  }
  return {Outcome::What::kRefuse, RouteId::kPing,
          refusal_reply(refusal_ ? *refusal_ : Refusal::not_found())};
}

RouteMatcher::Outcome RouteMatcher::step_refused(Refusal refusal) {
  refusal_ = combine(std::move(refusal_), std::move(refusal));
  return next();
}

}  // namespace qarn
