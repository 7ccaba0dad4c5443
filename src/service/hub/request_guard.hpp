#pragma once
// Keeps web pages away from the endpoint. The service listens on loopback
// only, but a browser on the same machine would carry a page's requests
// there: any site could POST /start and launch a program, and a site that
// rebinds its DNS name to 127.0.0.1 could read GET /logs. Browsers mark such
// requests (Origin, Sec-Fetch-Site, a foreign Host); native clients send none
// of those marks, or a loopback Host, and pass unchanged.
// Pure: header fields in, a decision out.

#include <string_view>

#include "service/hub/routes.hpp"

namespace qarn {

// Fed every header field of one request (HTTP/2's ":authority" counts as
// Host), it refuses the request when
//   - Origin is present and is not http://127.0.0.1:47890 or
//     http://localhost:47890;
//   - Host is present and names neither 127.0.0.1 nor localhost, with or
//     without the port 47890 ("LocalHost:47890" passes, "127.0.0.1:80",
//     "evil.example" and "" do not);
//   - Sec-Fetch-Site is present and is not "none" (a page's own fetch says
//     "cross-site", "same-site" or "same-origin"; only a typed-in address or a
//     bookmark says "none").
// Names and values are compared without regard to ASCII case; white space
// around a value is ignored. A field that occurs twice is judged each time.
class RequestGuard {
 public:
  void observe(std::string_view name, std::string_view value);
  bool allowed() const { return allowed_; }

 private:
  bool allowed_ = true;
};

// 403, "text/plain; charset=utf-8", "Cross-site requests are not allowed".
Reply forbidden_reply();

}  // namespace qarn
