#include "core/providers/fetch.hpp"

#include <algorithm>
#include <ranges>

namespace vornatil {

Result<ProviderUsage> fetch_provider(std::string_view service, const FetchContext& context) {
    if (service == "Codex") return fetch_codex(context);
    if (service == "Cursor") return fetch_cursor(context);
    if (service == "Claude") return fetch_claude(context);
    if (service == "Kimi") return fetch_kimi_code(context);
    if (service == "Antigravity") return fetch_antigravity(context);
    return fail("Неизвестный провайдер.");
}

Result<ProviderUsage>
fetch_with_limit(std::string_view service,
                 const std::function<Result<ProviderUsage>(const FetchContext&)>& adapter,
                 std::stop_token stop, std::chrono::milliseconds limit) {
    FetchContext context;
    context.stop = std::move(stop);
    context.deadline = std::chrono::steady_clock::now() + limit;
    Result<ProviderUsage> result = adapter(context);
    // A record is taken even when it arrives late; an error after the deadline is the
    // abandoned attempt's own complaint (an aborted transfer, a killed child), not the answer.
    if (!result && std::chrono::steady_clock::now() >= context.deadline)
        return fail(std::string(service) + " не ответил вовремя.");
    return result;
}

Result<ProviderUsage> fetch_provider_with_timeout(std::string_view service, std::stop_token stop,
                                                  std::chrono::milliseconds limit) {
    const auto& known = all_providers();
    if (std::ranges::find(known, service) == known.end()) return fail("Неизвестный провайдер.");
    return fetch_with_limit(
        service,
        [service](const FetchContext& context) { return fetch_provider(service, context); },
        std::move(stop), limit);
}

} // namespace vornatil
