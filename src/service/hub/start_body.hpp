#pragma once
// The start request's body: the Content-Type check and our own JSON decoder.
// The decoder is ours because its exact messages (with line and column) are
// part of the interface and no general JSON library produces them.

#include <optional>
#include <string>
#include <string_view>

#include "service/hub/result.hpp"
#include "service/hub/start_params.hpp"

namespace qarn {

// True when a start body with this Content-Type is taken as JSON. No header
// (nullopt) is accepted; "application/json; charset=utf-8",
// "Application/JSON" and "application/json+x" are; "text/plain", "*/*",
// "application/vnd.api+json" and "application/json ; charset=utf-8" are not.
bool start_content_type_acceptable(std::optional<std::string_view> content_type);

// Decodes the collected body into StartParams. On failure the error is the
// JSON message with its position, as in
// "missing field `arg` at line 1 column 12" for {"path":"a"}.
Result<StartParams, std::string> parse_start_params(std::string_view body);

}  // namespace qarn
