#include "service/hub/request_guard.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace qarn {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// One request's fields in arrival order, with whether the guard should let it through.
struct Case {
  const char* name;
  Fields fields;
  bool want_allowed;
};

// Each field counts on its own, so one bad value refuses the request even after a good one, as the
// second Host case shows. Field names and the Host value compare case-insensitively, and spaces
// and tabs around the value are dropped.
const Case kCases[] = {
    // Native clients, and a browser sent to the address by hand.
    {"no fields at all (HTTP/1.0)", {}, true},
    {"curl", {{"Host", "127.0.0.1:47890"}, {"User-Agent", "curl/7.88.1"}, {"Accept", "*/*"}}, true},
    {"host without port", {{"Host", "127.0.0.1"}}, true},
    {"localhost", {{"Host", "localhost:47890"}}, true},
    {"host in other case", {{"host", "LocalHost:47890"}}, true},
    {"field name in other case", {{"HOST", "127.0.0.1:47890"}}, true},
    {"white space around the value", {{"Host", " 127.0.0.1:47890\t"}}, true},
    {"HTTP/2 authority", {{":authority", "127.0.0.1:47890"}}, true},
    {"loopback origin", {{"Host", "127.0.0.1:47890"}, {"Origin", "http://127.0.0.1:47890"}}, true},
    {"localhost origin", {{"Origin", "http://localhost:47890"}}, true},
    {"typed-in address", {{"Host", "localhost:47890"}, {"Sec-Fetch-Site", "none"}}, true},
    {"other fields may name other hosts", {{"Referer", "http://evil.example/"}, {"X-Host", "evil"}}, true},

    // Web pages: cross-site requests and DNS rebinding.
    {"foreign host (DNS rebinding)", {{"Host", "evil.example:47890"}}, false},
    {"foreign host without port", {{"Host", "evil.example"}}, false},
    {"loopback host with another port", {{"Host", "127.0.0.1:80"}}, false},
    {"empty host", {{"Host", ""}}, false},
    {"host with an empty port", {{"Host", "127.0.0.1:"}}, false},
    {"IPv6 loopback", {{"Host", "[::1]:47890"}}, false},
    {"another loopback address", {{"Host", "127.0.0.2:47890"}}, false},
    {"foreign HTTP/2 authority", {{":authority", "evil.example"}}, false},
    {"second host field is foreign", {{"Host", "127.0.0.1:47890"}, {"Host", "evil.example"}}, false},
    {"foreign origin", {{"Host", "127.0.0.1:47890"}, {"Origin", "http://evil.example"}}, false},
    {"opaque origin", {{"Origin", "null"}}, false},
    {"origin with another port", {{"Origin", "http://127.0.0.1:47891"}}, false},
    {"origin over https", {{"Origin", "https://127.0.0.1:47890"}}, false},
    {"origin with a path", {{"Origin", "http://127.0.0.1:47890/"}}, false},
    {"cross-site fetch", {{"Host", "127.0.0.1:47890"}, {"Sec-Fetch-Site", "cross-site"}}, false},
    {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, false},
    {"same-origin fetch", {{"sec-fetch-site", "same-origin"}}, false},
};

TEST(RequestGuard, AllowsNativeClientsAndRefusesWebPages) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh guard per case, because observe builds up the state that allowed() reads.
    RequestGuard guard;
    for (const auto& [name, value] : c.fields) guard.observe(name, value);
    EXPECT_EQ(guard.allowed(), c.want_allowed);
  }
}

TEST(RequestGuard, RefusalIsA403WithText) {
  const Reply reply = forbidden_reply();
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.content_type, kTextPlainUtf8);
  EXPECT_EQ(reply.body, "Cross-site requests are not allowed");
}

}  // namespace
}  // namespace qarn
