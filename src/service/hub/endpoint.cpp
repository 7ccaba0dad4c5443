#include "service/hub/endpoint.hpp"

#include <utility>

#include "service/hub/fatal.hpp"
#include "service/hub/listener.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/start_body.hpp"
#include "service/hub/supervisor.hpp"

namespace qarn {

void run_endpoint(Runtime& runtime) {
  // The route table is static (routes.cpp); serving is all that is left.
  run_listener(runtime);
}

Reply run_handler(RouteId route) {
  switch (route) {
    case RouteId::kPing:
      return text_reply("2024125");
    case RouteId::kStop:
      return text_reply(stop_child());
    case RouteId::kLogs: {
      // The ring stays locked until the reply is built, so the reply shows
      // it as it stood between two appends.
      LogRing::Snapshot snapshot = snapshot_logs();
      Reply reply = text_reply(std::move(snapshot.text));
      reply.content_type = kTextPlain;
      return reply;
    }
    case RouteId::kStart:
      break;
  }
  fatal_error("run_handler: the start route runs through run_start");
}

std::optional<Refusal> check_start_content_type(std::optional<std::string_view> content_type) {
  if (start_content_type_acceptable(content_type)) return std::nullopt;
  return Refusal::body(415, "The request's content-type is not supported");
}

StartOutcome run_start(std::string_view body) {
  Result<StartParams, std::string> params = parse_start_params(body);
  if (!params) return {Refusal::body(400, "Request body deserialize error: " + params.error()), {}};
  return {std::nullopt, text_reply(start_child(std::move(params.value())))};
}

Refusal body_read_error(std::string_view transport_description) {
  return Refusal::body(400, "Request body read error: " + std::string(transport_description));
}

}  // namespace qarn
