/*
 * Turns the account, rate-limit and thread-list JSON into usage records without any I/O.
 * parse_codex_usage picks one main limit, hands it to push_codex_limit and then hands over the
 * other entries of the limit map. The `seen` set shared by those calls gives each limit id its
 * windows once, so the main limit has to go first. The small lookup helpers return pointers or
 * references into the caller's JSON, which must outlive their use. collect_recent_models stands
 * apart and groups recent threads by model.
 */
#include "core/providers/codex_usage.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace vornatil {
namespace {

using Json = nlohmann::json;

// Has static storage because at() returns a reference to it, which must stay valid after the call.
const Json null_value;

// The member, or null when it is absent or `object` is no object.
const Json& at(const Json& object, std::string_view name) {
    const Json* found = member(object, name);
    return found ? *found : null_value;
}

// The member when present (whatever its form); the alternative name only when it is absent.
const Json* present_member(const Json& object, std::string_view name, std::string_view other) {
    if (const Json* found = member(object, name)) return found;
    return member(object, other);
}

// Null for an absent member and for one that is not a string; otherwise a pointer into `object`,
// not a copy.
const std::string* text_member(const Json& object, std::string_view name) {
    const Json* found = member(object, name);
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Window members: the snake_case name also stands in for an unusable lowerCamelCase value.
std::optional<double> number_either(const Json& object, std::string_view name,
                                    std::string_view other) {
    if (auto value = json_number(member(object, name))) return value;
    return json_number(member(object, other));
}

// Same fallback as number_either: an unusable value under the first name does not hide a good one
// under the second.
std::optional<double> timestamp_either(const Json& object, std::string_view name,
                                       std::string_view other) {
    if (auto value = json_timestamp(member(object, name))) return value;
    return json_timestamp(member(object, other));
}

// Plain ranges keep the answer independent of the locale and false for the bytes of non-ASCII
// characters.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[a-zA-Z0-9][a-zA-Z0-9._:/-]{0,99}$
bool is_model_name(std::string_view name) {
    // The empty test must precede front(). The 100 bytes are the first character plus up to 99
    // more.
    if (name.empty() || name.size() > 100 || !is_ascii_alnum(name.front())) return false;
    return std::ranges::all_of(name.substr(1), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
    });
}

} // namespace

void push_codex_limit(std::set<std::string>& seen, std::vector<UsageWindow>& windows,
                      const Json& limit, std::string_view name, const std::string& limit_id) {
    // The id is claimed before the slots are read, so a limit that yields no window still blocks a
    // later one with the same id.
    if (!seen.insert(limit_id).second) return;
    for (const char* slot_name : {"primary", "secondary"}) {
        const Json& slot = at(limit, slot_name);
        const auto used = number_either(slot, "usedPercent", "used_percent");
        // Without a used percentage there is nothing to show; the other slot is still tried.
        if (!used) continue;
        std::optional<std::int64_t> minutes;
        if (auto value = number_either(slot, "windowDurationMins", "window_duration_mins"))
            minutes = saturating_int64(*value);
        UsageWindow window;
        // Limit "codex" with a primary slot of 300 minutes gives "codex-primary-300". An unknown
        // duration reads as 0 in the id only; durationMinutes stays empty.
        window.id = limit_id + "-" + slot_name + "-" + std::to_string(minutes.value_or(0));
        window.name = std::string(name);
        window.usedPercent = std::clamp(*used, 0.0, 100.0);
        window.durationMinutes = minutes;
        window.resetsAt = timestamp_either(slot, "resetsAt", "resets_at");
        windows.push_back(std::move(window));
    }
}

Result<ProviderUsage> parse_codex_usage(const Json& account, const Json& rate_limits) {
    const std::string no_limits = "Codex не вернул лимиты.";
    if (!rate_limits.is_object() || rate_limits.empty()) return fail(no_limits);

    // A lowerCamelCase member of the wrong type still hides the snake_case one, and the map then
    // counts as missing.
    const Json* by_id =
        present_member(rate_limits, "rateLimitsByLimitId", "rate_limits_by_limit_id");
    const Json* map = by_id && by_id->is_object() ? by_id : nullptr;
    const Json* single = present_member(rate_limits, "rateLimits", "rate_limits");

    std::string key = "codex";
    const Json* main = nullptr;
    const std::string* single_id = nullptr;
    if (single && single->is_object() && !single->empty()) {
        // limit_id only stands in for an absent limitId here.
        const Json* id = present_member(*single, "limitId", "limit_id");
        if (id && id->is_string()) single_id = &id->get_ref<const std::string&>();
    }
    // Order of choice: the map's "codex" entry, the limit that `single` names, the first map
    // entry, then `single` without an id. With map keys "a" and "b", a single limitId of "b"
    // selects entry "b", while a single limit without an id selects "a".
    if (const Json* entry = map ? member(*map, "codex") : nullptr) {
        main = entry;
    } else if (single_id) {
        key = *single_id;
        const Json* entry = map ? member(*map, key) : nullptr;
        // The map's entry is preferred over `single` when both describe the same limit.
        main = entry ? entry : single;
    } else if (map && !map->empty()) {
        key = map->begin().key(); // the object keeps its keys in ascending order
        main = &map->begin().value();
    } else if (single) {
        main = single;
    }
    if (!main) return fail(no_limits);

    // `key` is the place in the map, `main_id` the limit's own name for itself. They can differ,
    // so the loop below skips by key and leaves repeated ids to `seen`.
    std::string main_id = key;
    if (const std::string* id = text_member(*main, "limitId"))
        main_id = *id;
    else if (const std::string* other = text_member(*main, "limit_id"))
        main_id = *other;

    std::set<std::string> seen;
    std::vector<UsageWindow> windows;
    push_codex_limit(seen, windows, *main, "Codex", main_id);
    if (map) {
        for (const auto& [entry_key, entry] : map->items()) {
            if (entry_key == key) continue;
            const std::string* name = text_member(entry, "limitName");
            const std::string* id = text_member(entry, "limitId");
            push_codex_limit(seen, windows, entry,
                             name ? std::string_view(*name) : "Дополнительный лимит",
                             id ? *id : entry_key);
        }
    }

    auto usage = make_usage("Codex", std::move(windows));
    if (!usage) return usage;
    const Json& account_object = at(account, "account");
    usage->email = json_text(member(account_object, "email"));
    usage->plan = json_text(member(account_object, "planType"));
    // The plan noted on the main limit stands in only when the account gives none.
    if (!usage->plan) usage->plan = json_text(member(*main, "planType"));
    if (auto balance = json_number(member(at(*main, "credits"), "balance"))) {
        usage->spendLimit = balance;
        usage->currency = "кредиты";
    }
    return usage;
}

std::vector<RecentModel> collect_recent_models(const Json& threads, double now) {
    const Json& data = at(threads, "data");
    if (!data.is_array()) return {};
    std::map<std::string, RecentModel> models;
    std::set<std::string> counted;
    for (const Json& thread : data) {
        const std::string* id = text_member(thread, "id");
        const std::string* model = text_member(thread, "model");
        const auto updated = json_number(member(thread, "updatedAt"));
        // All three members are needed, so an incomplete thread is skipped without failing the
        // whole list.
        if (!id || !model || !updated) continue;
        if (!is_model_name(*model)) continue;
        // Both ends are inclusive: with `now` at 100000, times from 13600 to 100060 pass.
        if (*updated < now - 86'400.0 || *updated > now + 60.0) continue;
        // Comes after the other tests, so a stale or malformed record does not use up its id and a
        // later good record with that id still counts.
        if (!counted.insert(*id).second) continue;
        // The first use of a name creates its entry; the ordered map provides the byte order of
        // the result.
        RecentModel& entry = models[*model];
        entry.model = *model;
        entry.sessionCount += 1;
        entry.lastSeenAt = std::max(entry.lastSeenAt, *updated);
    }
    std::vector<RecentModel> result;
    result.reserve(models.size());
    for (auto& [name, entry] : models)
        result.push_back(std::move(entry));
    return result;
}

} // namespace vornatil
