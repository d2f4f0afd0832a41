/*
 * Sends one desktop API request: it builds a client from the service target, adds the bearer and
 * accept headers (plus a JSON content type when there is a body) and runs the blocking call
 * through run_transfer.
 */
#include "kot/kitchen_api.hpp"

#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace kv {

Task<Result<HttpResponse>> desktop_api(App& app, const ServiceTarget& service, std::string method,
                                       std::string path, std::string token,
                                       std::optional<std::string> body) {
    auto client = service_client(service);
    if (!client) co_return err(client.error());
    std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                        "Accept: application/json"};
    if (body) headers.push_back("Content-Type: application/json");
    // The lambda owns the client and its own copies of the url, headers and body. Any method other
    // than "POST" sends a GET, and a POST without a body sends "".
    auto call = [c = std::make_shared<ServiceClient>(std::move(*client)), url = service.base + path,
                 headers = std::move(headers), body = std::move(body),
                 post = method == "POST"]() -> Result<HttpResponse> {
        if (post) return c->post(url, headers, body.value_or(""));
        return c->get(url, headers);
    };
    Result<HttpResponse> response = co_await run_transfer(app.runtime, std::move(call));
    co_return response;
}

}  // namespace kv
