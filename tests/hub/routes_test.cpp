/*
 * Checks route matching and the ranking of refusals. RouteMatcher is built from a method and
 * target and advanced with next(). next() either takes a route, asks the caller to run a step for
 * it (kRunStep, used for POST /start), or refuses with a reply. prefer ranks two refusals: a 404
 * gives way to anything, a 405 to anything but a 404, otherwise the higher status wins and a tie
 * keeps the first. combine folds a new refusal into an optional running one, and after kRunStep,
 * step_refused hands the step's own refusal back into that ranking.
 */
#include "service/hub/routes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qarn {
namespace {

using What = RouteMatcher::Outcome::What;

const Refusal kNotFound = Refusal::not_found();
const Refusal kMethod = Refusal::method_not_allowed();
const Refusal k415 = Refusal::body(415, "The request's content-type is not supported");
const Refusal k400 = Refusal::body(400, "Request body deserialize error: x");
const Refusal k400b = Refusal::body(400, "Request body read error: y");

// Argument a stands for the earlier route's refusal, which is why the tie case expects a back.
TEST(Routes, PreferenceRule) {
  struct Case {
    const char* name;
    Refusal a, b, want;
  };
  const Case cases[] = {
      {"b is 404: a", k415, kNotFound, k415},
      {"a is 404: b", kNotFound, k400, k400},
      {"both 404: a", kNotFound, kNotFound, kNotFound},
      {"b is 405: a", k415, kMethod, k415},
      {"a is 405: b", kMethod, k400, k400},
      {"both 405: a", kMethod, kMethod, kMethod},
      {"a lower than b: b", k400, k415, k415},
      {"a higher than b: a", k415, k400, k415},
      {"equal statuses keep the earlier route's", k400, k400b, k400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefer(c.a, c.b), c.want);
  }
}

TEST(Routes, CombinationKeepsNotFoundOnlyWhenEveryRouteRefusedWithIt) {
  // nullopt stands for no refusal yet, so the first refusal passes through unchanged, 404
  // included.
  EXPECT_EQ(combine(std::nullopt, kNotFound), kNotFound);
  EXPECT_EQ(combine(kNotFound, kNotFound), kNotFound);
  EXPECT_EQ(combine(kNotFound, kMethod), kMethod);
  EXPECT_EQ(combine(kMethod, kNotFound), kMethod);
  EXPECT_EQ(combine(kMethod, k415), k415);
  // ((405, 415), 405): the inner pair reduces to 415 first.
  EXPECT_EQ(combine(combine(kMethod, k415), kMethod), k415);
}

TEST(Routes, RefusalReplies) {
  // A 404 carries no content type and an empty body, while 405 and 415 carry plain text.
  EXPECT_EQ(refusal_reply(kNotFound), (Reply{404, {}, ""}));
  EXPECT_EQ(refusal_reply(kMethod), (Reply{405, kTextPlainUtf8, "HTTP method not allowed"}));
  EXPECT_EQ(refusal_reply(k415), (Reply{415, kTextPlainUtf8, "The request's content-type is not supported"}));
}

struct MatchCase {
  const char* method;
  const char* target;
  What what;
  // Left as {} for refused cases, where it is not compared.
  RouteId route;  // for kTake and kRunStep
};

// The first path segment must equal a route's name byte for byte. The leading slash may be
// missing, and whatever follows a slash or question mark is ignored. There is no case folding and
// no percent-decoding. Methods are compared exactly, so get and HEAD match nothing.
TEST(Routes, Matching) {
  const MatchCase cases[] = {
      {"GET", "/ping", What::kTake, RouteId::kPing},
      {"GET", "/ping/", What::kTake, RouteId::kPing},
      {"GET", "/ping/anything", What::kTake, RouteId::kPing},
      {"GET", "/ping?x=1", What::kTake, RouteId::kPing},
      {"GET", "ping", What::kTake, RouteId::kPing},
      {"GET", "/logs", What::kTake, RouteId::kLogs},
      {"GET", "/logs?since=3", What::kTake, RouteId::kLogs},
      {"POST", "/stop", What::kTake, RouteId::kStop},
      {"POST", "/stop/x", What::kTake, RouteId::kStop},
      {"POST", "/start", What::kRunStep, RouteId::kStart},
      {"POST", "/start/extra", What::kRunStep, RouteId::kStart},
      {"GET", "/Ping", What::kRefuse, {}},
      {"GET", "//ping", What::kRefuse, {}},
      {"GET", "/p%69ng", What::kRefuse, {}},
      {"GET", "/", What::kRefuse, {}},
      {"GET", "", What::kRefuse, {}},
      {"POST", "/ping", What::kRefuse, {}},
      {"HEAD", "/ping", What::kRefuse, {}},
      {"get", "/ping", What::kRefuse, {}},
      {"PUT", "/logs", What::kRefuse, {}},
      {"DELETE", "/stop", What::kRefuse, {}},
      {"GET", "/nothing-here", What::kRefuse, {}},
      {"POST", "/nothing-here", What::kRefuse, {}},
      {"GET", "/start", What::kRefuse, {}},
      {"GET", "/stop", What::kRefuse, {}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RouteMatcher m(c.method, c.target);
    const RouteMatcher::Outcome o = m.next();
    ASSERT_EQ(o.what, c.what);
    if (c.what == What::kRefuse) {
      // Every request fails the method check of some route, so 405 it is.
      EXPECT_EQ(o.reply, refusal_reply(kMethod));
    } else {
      EXPECT_EQ(o.route, c.route);
    }
  }
}

// The step's 415 or 400 outranks the 405s that the other routes gave, so the client sees the body
// problem rather than a method refusal.
TEST(Routes, BodyRefusalOfTheStartRouteWins) {
  for (const Refusal& r : {k415, k400}) {
    RouteMatcher m("POST", "/start");
    ASSERT_EQ(m.next().what, What::kRunStep);
    const RouteMatcher::Outcome o = m.step_refused(r);
    EXPECT_EQ(o.what, What::kRefuse);
    EXPECT_EQ(o.reply, refusal_reply(r));
  }
}

}  // namespace
}  // namespace qarn
