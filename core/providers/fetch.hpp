// Dispatch from a service identifier to its adapter, under the 45 s limit. Any thread; fetches
// of different services share nothing and may run at once on different threads.
#pragma once

#include "core/providers/usage.hpp"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

namespace vornatil {

// Passed down to everything a fetch blocks on (libcurl progress callback, child-process polls),
// so that an abandoned fetch ends promptly and holds nothing afterwards.
struct FetchContext {
    std::stop_token stop{};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    bool expired() const {
        return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
    }
    // Time left, at least zero; rounded up, so that a deadline not yet reached never reads as
    // "no time left".
    std::chrono::milliseconds remaining() const {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::chrono::milliseconds::zero();
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    }
};

inline constexpr std::chrono::seconds fetch_time_limit{45};

// Runs the adapter of the service; "Неизвестный провайдер." for any other text.
Result<ProviderUsage> fetch_provider(std::string_view service, const FetchContext& context);

// fetch_provider with a deadline `limit` from now; a fetch abandoned by the deadline gives
// "<service> не ответил вовремя.", while a result that is ready is taken even when late.
Result<ProviderUsage>
fetch_provider_with_timeout(std::string_view service, std::stop_token stop = {},
                            std::chrono::milliseconds limit = fetch_time_limit);

// The limit of fetch_provider_with_timeout around any adapter (tests pass their own). The
// adapter runs on the calling thread and must honour the context; an error it returns once the
// deadline has passed counts as abandoned and becomes the time-limit text.
Result<ProviderUsage>
fetch_with_limit(std::string_view service,
                 const std::function<Result<ProviderUsage>(const FetchContext&)>& adapter,
                 std::stop_token stop, std::chrono::milliseconds limit);

// The adapters. Each reads its local session afresh and honours the context.
Result<ProviderUsage> fetch_codex(const FetchContext& context);
Result<ProviderUsage> fetch_cursor(const FetchContext& context);
Result<ProviderUsage> fetch_claude(const FetchContext& context);
Result<ProviderUsage> fetch_kimi_code(const FetchContext& context);
Result<ProviderUsage> fetch_antigravity(const FetchContext& context);

} // namespace vornatil
