// The application's HTTP helper: the module's, loaded at the first request of a service that
// needs one. A module that cannot be loaded fails every request with the usual texts.
#include "desktop/http_module.hpp"

namespace vornatil {

namespace {

const HttpTransport* transport() {
    static const HttpTransport* const loaded = [] {
        const auto module = load_http_module(own_module_directory());
        return module ? *module : nullptr;
    }();
    return loaded;
}

} // namespace

Result<HttpClient> http_client() {
    const HttpTransport* const module = transport();
    if (!module) return fail(client_failure_text);
    return module->client();
}

Result<nlohmann::json> send_provider_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view service,
                                             const FetchContext& context) {
    const HttpTransport* const module = transport();
    if (!module) return fail(connection_text(service));
    return module->send(client, request, service, context);
}

} // namespace vornatil
