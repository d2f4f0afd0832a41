// The desktop API calls of the kitchen: one fresh client per call, the link token as bearer.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "session/service_client.hpp"

namespace kv {

struct App;

// GET (no body) or POST (a JSON body) to the service's `path`, on the blocking pool. A transport
// failure is an error text; any HTTP status is an answer.
Task<Result<HttpResponse>> desktop_api(App& app, const ServiceTarget& service, std::string method,
                                       std::string path, std::string token,
                                       std::optional<std::string> body = std::nullopt);

}  // namespace kv
