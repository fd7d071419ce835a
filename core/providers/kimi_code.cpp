#include "core/providers/kimi_code.hpp"

#include "core/platform/files.hpp"
#include "core/providers/local_session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vornatil {

namespace {

constexpr const char* no_session = "В Kimi Code нет активной сессии.";

// On overflow the result sticks to the end of the range that matches the true product's sign. An
// overflow needs two non-zero factors, so comparing their signs is enough: a huge negative
// duration times 60 gives the minimum.
std::int64_t saturating_multiply(std::int64_t value, std::int64_t factor) {
    std::int64_t product;
    if (!__builtin_mul_overflow(value, factor, &product)) return product;
    return (value < 0) != (factor < 0) ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
}

// The ratio pools of the service's newer replies, in the order their windows are built. The
// 5-hour and 7-day ids are those of the detail form, so an account whose replies switch between
// the forms keeps one history per window.
struct RatioPool {
    std::string_view snake, camel;
    std::string_view id, name;
    // Empty for the month pools, since a calendar month has no fixed number of minutes.
    std::optional<std::int64_t> minutes;
};

constexpr std::array<RatioPool, 4> ratio_pools = {{
    {"limit_5h", "limit5h", "kimi-rate-0-300", "Лимит", 300},
    {"limit_7d", "limit7d", "kimi-week", "Все запросы", 10080},
    {"limit_month_total", "limitMonthTotal", "kimi-month", "Все запросы за месяц", std::nullopt},
    {"limit_month_code", "limitMonthCode", "kimi-month-code", "Код за месяц", std::nullopt},
}};

void push_ratio_windows(std::vector<UsageWindow>& windows, const nlohmann::json* map) {
    for (const RatioPool& pool : ratio_pools) {
        const nlohmann::json* entry = member_of(map, pool.snake);
        // The snake spelling wins whenever it holds an object, even one without a ratio. The keys
        // inside the entry are tried in both spellings on their own, so a reply may mix them.
        if (!entry || !entry->is_object()) entry = member_of(map, pool.camel);
        auto ratio = json_number(member_of(entry, "used_ratio"));
        if (!ratio) ratio = json_number(member_of(entry, "usedRatio"));
        // A pool without a ratio gives no window, while a ratio of 0 does give one, at 0 percent.
        if (!ratio) continue;
        auto resets = json_timestamp(member_of(entry, "reset_time"));
        if (!resets) resets = json_timestamp(member_of(entry, "resetAt"));
        // A ratio of 0.37 becomes 37 percent, and 1.2 is held at 100.
        windows.push_back(UsageWindow{
            .id = std::string(pool.id),
            .name = std::string(pool.name),
            .usedPercent = std::clamp(*ratio * 100.0, 0.0, 100.0),
            .durationMinutes = pool.minutes,
            .resetsAt = resets,
        });
    }
}

} // namespace

Result<KimiSession> read_kimi_session(double now) {
    KimiSession session;
    if (auto configured = folder_variable("KIMI_CODE_HOME")) {
        session.home = std::move(*configured);
    } else if (auto home = home_directory()) {
        session.home = join_path(*home, ".kimi-code");
    } else {
        return fail("Не найдена папка Kimi Code.");
    }

    if (auto key = env_value("KIMI_CODE_API_KEY"); key && is_valid_utf8(*key)) {
        session.token = std::move(*key);
    } else {
        auto document = read_session_json(join_path(session.home, "credentials/kimi-code.json"));
        if (!document) {
            if (document.error() == SessionFileError::cannot_read)
                return fail("Kimi Code не авторизован. Войдите в Kimi Code CLI.");
            return fail("Неизвестный формат сессии Kimi Code.");
        }
        // A token that lapses within the next minute would fail mid-refresh; treat it as gone.
        if (auto expires = json_timestamp(member(*document, "expires_at"));
            expires && now + 60.0 > *expires)
            return fail("Сессия Kimi Code истекла. Войдите в Kimi Code CLI снова.");
        auto token = json_text(member(*document, "access_token"));
        if (!token) return fail(no_session);
        session.token = std::move(*token);
    }
    if (trim_white_space(session.token).empty()) return fail(no_session);
    return session;
}

std::optional<std::string> read_kimi_device_id(const std::string& home) {
    auto bytes = platform::read_regular_file(join_path(home, "device_id"));
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    // Trimming must come before the header check, which would refuse a file that merely ends in a
    // newline.
    std::string value(trim_white_space(*bytes));
    if (!is_header_value(value)) return std::nullopt;
    return value;
}

void add_device_id_header(HttpRequest& request, std::string value) {
    request.headers.emplace_back("X-Msh-Device-Id", std::move(value));
}

void push_kimi_window(std::vector<UsageWindow>& windows, const nlohmann::json* detail,
                      std::string id, std::string_view name,
                      std::optional<std::int64_t> duration_minutes) {
    auto limit = json_number(member_of(detail, "limit"));
    // The negated comparison turns away a NaN limit along with zero and negative ones, so the
    // division below has a positive divisor.
    if (!limit || !(*limit > 0.0)) return;
    auto used = json_number(member_of(detail, "used"));
    if (!used) {
        auto remaining = json_number(member_of(detail, "remaining"));
        if (!remaining) return;
        // A limit of 100 with 30 remaining gives 70 used, hence 70 percent.
        used = *limit - *remaining;
    }
    // Absurd figures may overflow to infinity; clamping still gives a share in 0..100.
    double percent = *used / *limit * 100.0;
    // std::clamp would hand a NaN back unchanged, so that case is turned into 0 first.
    windows.push_back(UsageWindow{
        .id = std::move(id),
        .name = std::string(name),
        .usedPercent = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0),
        .durationMinutes = duration_minutes,
        .resetsAt = json_timestamp(member_of(detail, "resetTime")),
    });
}

std::string upper_case_unit(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works on UTF-8 bytes: both special letters take two, so a match skips one more. At the last
    // byte substr yields a single byte, which cannot match, and other multi-byte characters are
    // copied through byte by byte.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if (text.substr(i, 2) == "\u0131") {
            out.push_back('I');
            ++i;
        } else if (text.substr(i, 2) == "\u017F") {
            out.push_back('S');
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Result<ProviderUsage> parse_kimi_usage(const nlohmann::json& reply) {
    std::vector<UsageWindow> windows;
    push_kimi_window(windows, member(reply, "usage"), "kimi-week", "Все запросы", 10080);

    const nlohmann::json* limits = member(reply, "limits");
    if (limits && limits->is_array()) {
        // Advances past elements that give no window too, so an id depends on the element's place
        // in the array and not on whether earlier ones were usable.
        std::size_t position = 0;
        for (const nlohmann::json& element : *limits) {
            const nlohmann::json* window = member(element, "window");
            std::int64_t duration =
                saturating_int64(json_number(member_of(window, "duration")).value_or(0.0));
            const nlohmann::json* unit_value = member_of(window, "timeUnit");
            std::string unit = unit_value && unit_value->is_string()
                                   ? upper_case_unit(unit_value->get_ref<const std::string&>())
                                   : std::string();
            std::optional<std::int64_t> minutes;
            // Units match by substring, so a prefixed word such as TIME_UNIT_MINUTE works too. 300
            // with MINUTE and 5 with HOUR both give 300, and in first place the id kimi-rate-0-300
            // that the 5-hour ratio pool shares. 30 seconds round down to 0 and are raised to 1.
            // An unknown unit leaves the minutes empty and puts 0 in the id.
            if (unit.contains("MINUTE"))
                minutes = duration;
            else if (unit.contains("HOUR"))
                minutes = saturating_multiply(duration, 60);
            else if (unit.contains("DAY"))
                minutes = saturating_multiply(duration, 1440);
            else if (unit.contains("SECOND"))
                minutes = std::max<std::int64_t>(duration / 60, 1);
            std::string id =
                "kimi-rate-" + std::to_string(position) + "-" + std::to_string(minutes.value_or(0));
            push_kimi_window(windows, member(element, "detail"), std::move(id), "Лимит", minutes);
            ++position;
        }
    }
    // Users have seen the pools read 0 while the detail form showed the quota used up, so the
    // pools only stand in when the detail form gave nothing. Their map sits at the top level in
    // some replies and under data.quota in others.
    if (windows.empty()) push_ratio_windows(windows, member(reply, "usages"));
    if (windows.empty())
        push_ratio_windows(windows, member_of(member_of(member(reply, "data"), "quota"), "usages"));
    if (windows.size() >= 2) sort_windows_by_remaining(windows);
    return make_usage("Kimi", std::move(windows));
}

Result<ProviderUsage> fetch_kimi_code_from(std::string_view origin, double now,
                                           const FetchContext& context) {
    // Reading the session before creating the client lets a missing login be reported without
    // sending a request.
    auto session = read_kimi_session(now);
    if (!session) return fail(session.error());
    auto client = http_client();
    if (!client) return fail(client.error());

    HttpRequest request;
    request.url = std::string(origin) + "/coding/v1/usages";
    request.headers = {
        {"Authorization", "Bearer " + session->token},
        {"X-Msh-Platform", "kimi_code_cli"},
        {"X-Msh-Version", "1.4.0"},
        {"X-Msh-Device-Model", "linux"},
    };
    // The header is optional: without a usable device id the request still goes out.
    if (auto device_id = read_kimi_device_id(session->home))
        add_device_id_header(request, std::move(*device_id));
    auto reply = send_provider_request(*client, request, "Kimi", context);
    if (!reply) return fail(reply.error());
    return parse_kimi_usage(*reply);
}

Result<ProviderUsage> fetch_kimi_code(const FetchContext& context) {
    return fetch_kimi_code_from(kimi_code_origin, now_seconds(), context);
}

} // namespace vornatil
