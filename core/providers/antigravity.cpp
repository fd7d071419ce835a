/*
 * Finds the language servers running on this machine by their command lines, asks them over
 * loopback HTTP for the account's quota and turns the JSON replies into usage windows.
 * fetch_antigravity drives the path: the ps listing becomes pid and command pairs, matching
 * commands are filtered by real uid, the command-line port and the ss listing give candidate
 * ports, and candidates are asked in turn until one yields usage. Output of the child processes is
 * made valid UTF-8 first, because the code-point helpers rely on it. Missing JSON members read as
 * null, so nested lookups need no checks in between. The deadline and stop token in FetchContext
 * are handed down through the whole path.
 */
#include "core/providers/antigravity.hpp"

#include "core/text/unicode.hpp"

#include "core/platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <map>
#include <re2/re2.h>
#include <unistd.h>

// Declared at global scope: inside the namespace the name would mean a different variable.
extern char** environ;

namespace vornatil {

namespace {

constexpr std::string_view service_name = "Antigravity";
constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

// Lossy UTF-8 decoding: each maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Stays 0 for a byte that cannot start a sequence (0x80 to 0xC1, 0xF5 to 0xFF); the loop
        // below is then skipped and that one byte is replaced.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;  // overlong
            if (c == 0xED) high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;  // overlong
            if (c == 0xF4) high = 0x8F; // above U+10FFFF
        }
        // Counts the bytes that fit so far, the lead included. For E2 82 41 it stops at 2: both
        // bytes become one replacement character, and 41 is read afresh as "A".
        std::size_t taken = 1;
        while (length != 0 && taken < length && i + taken < in.size()) {
            const auto next = static_cast<unsigned char>(in[i + taken]);
            // Only the second byte has a narrowed range. In ED A0 80 the A0 is above 0x9F, so ED
            // is replaced alone, then A0 and 80 each on their own.
            if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
            ++taken;
        }
        if (length != 0 && taken == length) {
            out.append(in.substr(i, length));
        } else {
            out.append(replacement_char);
        }
        i += taken;
    }
    return out;
}

// The code point at `pos` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
    // `pos` must be below text.size() and at the start of a sequence.
    const auto c = static_cast<unsigned char>(text[pos]);
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off at the end of the text from being read past it.
    length = std::min(length, text.size() - pos);
    // The mask keeps the payload bits of the lead byte. E2 80 83 has length 3, so the mask is 0x0F
    // and the value goes 0x2, 0x80, 0x2003.
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    return {value, length};
}

// U+200B (zero width space) and the controls U+001C to U+001F are not in the set, so they neither
// split nor get trimmed.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Byte position of the first white-space character and its length, or npos.
std::pair<std::size_t, std::size_t> find_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, length] = code_point_at(text, pos);
        if (is_unicode_space(c)) return {pos, length};
        pos += length;
    }
    return {std::string_view::npos, 0};
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = code_point_at(text, 0);
        if (!is_unicode_space(c)) break;
        text.remove_prefix(length);
    }
    // From the back, the start of the last character has to be found first: continuation bytes
    // (10xxxxxx) are stepped over until the lead byte, so C2 A0 is judged as one U+00A0.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto [c, length] = code_point_at(text, start);
        if (!is_unicode_space(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// Lines split at "\n", one "\r" before it dropped; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a "\n" after it the "\r" belongs to the line: "a\r\nb\r" gives "a" and "b\r".
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The whole text must be the number: from_chars stops early at "12x", which the end check refuses,
// and a value too large for T comes back as an error.
template <class T> std::optional<T> parse_decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// One leading "+" is allowed, since from_chars would refuse it. After it only digits may follow,
// and 4294967296 is already out of range.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_decimal<std::uint32_t>(text);
}

// The 16-bit type sets the upper bound: 65535 passes, 65536 gives nullopt.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
    return parse_decimal<std::uint16_t>(digits);
}

// Takes the value after "=" or white space, without an opening quote, up to the next quote or
// white space. The "--" right before the name keeps it from matching inside
// --extension_server_csrf_token. The pattern is compiled once, on the first call.
const RE2& token_pattern() {
    static const RE2 pattern(R"(--csrf_token(?:=|\s+)["']?([^\s"']+))");
    return pattern;
}
const RE2& extension_port_pattern() {
    static const RE2 pattern(R"(--extension_server_port(?:=|\s+)(\d+))");
    return pattern;
}
const RE2& extension_token_pattern() {
    static const RE2 pattern(R"(--extension_server_csrf_token(?:=|\s+)["']?([^\s"']+))");
    return pattern;
}
const RE2& port_pattern() {
    static const RE2 pattern(R"(:(\d+)\b)");
    return pattern;
}

// The match may be anywhere in the text and the first one counts.
std::optional<std::string> first_group(std::string_view text, const RE2& pattern) {
    std::string group;
    if (!RE2::PartialMatch(text, pattern, &group)) return std::nullopt;
    return group;
}

// Variables that change what `ps` prints (width, format, personality); the child runs without
// them so that the command lines come out whole and in the expected form.
constexpr std::array<std::string_view, 12> reshaping_variables = {
    "COLUMNS", "LINES",  "PS_FORMAT", "PS_PERSONALITY",     "CMD_ENV",   "POSIXLY_CORRECT",
    "POSIX2",  "UNIX95", "_XPG",      "I_WANT_A_BROKEN_PS", "PS_SYSMAP", "PS_SYSTEM_MAP"};

std::vector<std::string> child_environment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view item(*entry);
        // An entry without "=" is compared as a whole, since substr then takes everything.
        const std::string_view name = item.substr(0, item.find('='));
        if (std::find(reshaping_variables.begin(), reshaping_variables.end(), name) ==
            reshaping_variables.end())
            environment.emplace_back(item);
    }
    return environment;
}

// The member, or JSON null when it is absent or `value` is no object.
const nlohmann::json& at(const nlohmann::json& value, std::string_view name) {
    // Lives as long as the program, so the returned reference is valid for a missing member too
    // and calls can be nested. A found member is a reference into `value`, which must outlive it.
    static const nlohmann::json absent;
    const nlohmann::json* found = member(value, name);
    return found ? *found : absent;
}

// The type is checked first because get would throw on anything but a string. An empty string
// counts as present.
std::optional<std::string> raw_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// Accepts a numeric zero, the words below in any case, and text that reads as zero, such as "0.0"
// or "+0". Null, booleans and other types are refused.
bool code_accepted(const nlohmann::json& code) {
    if (code.is_number()) return code.get<double>() == 0.0;
    if (!code.is_string()) return false;
    const std::string& text = code.get_ref<const std::string&>();
    const std::string lowered = text::lower_case(text);
    if (lowered == "ok" || lowered == "success" || lowered == "0") return true;
    std::string_view number = text;
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        // from_chars takes no "+" but does take "-", so without this line "+-0" would pass as
        // zero.
        if (number.starts_with('-')) return false;
    }
    double value = 1.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc{} && end == number.data() + number.size() && value == 0.0;
}

// A remaining 0.25 gives 75 percent used; a fraction above 1 would give a negative figure and is
// clamped to 0.
double used_from_remaining(double fraction) {
    return std::clamp((1.0 - fraction) * 100.0, 0.0, 100.0);
}

double remaining_share(const UsageWindow& window) {
    return std::clamp(100.0 - window.usedPercent, 0.0, 100.0);
}

// `groups` must be an array; parse_antigravity_usage checks that before the call.
std::vector<UsageWindow> windows_from_groups(const nlohmann::json& groups) {
    std::vector<UsageWindow> windows;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const nlohmann::json& group = groups[g];
        const nlohmann::json& buckets = at(group, "buckets");
        if (!buckets.is_array()) continue;
        const std::string name = raw_text(at(group, "displayName")).value_or("Лимит");
        for (std::size_t b = 0; b < buckets.size(); ++b) {
            const nlohmann::json& bucket = buckets[b];
            const nlohmann::json& disabled = at(bucket, "disabled");
            if (disabled.is_boolean() && disabled.get<bool>()) continue;
            const nlohmann::json& remaining = at(bucket, "remaining");
            // The fraction is looked for in three places and the first number found wins. A bucket
            // with none is left out, not shown as empty or full.
            std::optional<double> fraction = json_number(member(bucket, "remainingFraction"));
            if (!fraction) fraction = json_number(member(remaining, "remainingFraction"));
            if (!fraction) fraction = json_number(member(remaining, "value"));
            if (!fraction) continue;

            const std::string bucket_id = raw_text(at(bucket, "bucketId")).value_or("");
            const std::string duration_text = text::lower_case(
                bucket_id + " " + raw_text(at(bucket, "displayName")).value_or(""));
            // Taken from words in the id and display name together. The weekly words are tested
            // first, so "weekly session" gets 7 * 24 * 60 = 10080 minutes and not 5 * 60 = 300.
            // With no known word it stays unset.
            std::optional<std::int64_t> duration;
            if (contains(duration_text, "week") || contains(duration_text, "7d"))
                duration = 10080;
            else if (contains(duration_text, "five") || contains(duration_text, "5h") ||
                     contains(duration_text, "session"))
                duration = 300;
            // A bucket without an id is named by its array positions, counted from 0: the third
            // bucket of the second group gives "1-2". Skipped buckets count too, so the others
            // keep their ids when one is disabled.
            const std::string id_part =
                bucket_id.empty() ? std::to_string(g) + "-" + std::to_string(b) : bucket_id;

            windows.push_back(UsageWindow{
                .id = "antigravity-" + name + "-" + id_part,
                .name = name,
                .usedPercent = used_from_remaining(*fraction),
                .durationMinutes = duration,
                .resetsAt = json_timestamp(member(bucket, "resetTime")),
            });
        }
    }
    return windows;
}

// The skipped words are tested before the families, so a "gemini" model with "lite" in its name
// has no family. An empty name has none either.
std::optional<std::string> model_family(std::string_view model) {
    const std::string lowered = text::lower_case(model);
    for (const std::string_view skipped : {"image", "autocomplete", "lite"})
        if (contains(lowered, skipped)) return std::nullopt;
    if (contains(lowered, "gemini")) return "Gemini";
    if (contains(lowered, "claude") || contains(lowered, "gpt")) return "Claude + GPT";
    return std::nullopt;
}

std::vector<UsageWindow> windows_from_model_configs(const nlohmann::json& reply) {
    // The list may sit under userStatus or at the top level of the reply. A pointer is used
    // because the second lookup has to redirect it.
    const nlohmann::json* configs =
        &at(at(at(reply, "userStatus"), "cascadeModelConfigData"), "clientModelConfigs");
    if (!configs->is_array()) configs = &at(reply, "clientModelConfigs");
    if (!configs->is_array()) return {};

    std::map<std::string, UsageWindow> by_family; // ordered by family name
    for (const nlohmann::json& config : *configs) {
        // The label stands in only when the model name is missing or no string.
        std::optional<std::string> model = raw_text(at(at(config, "modelOrAlias"), "model"));
        if (!model) model = raw_text(at(config, "label"));
        const std::optional<std::string> family = model_family(model.value_or(""));
        if (!family) continue;
        const nlohmann::json& quota = at(config, "quotaInfo");
        const std::optional<double> fraction = json_number(member(quota, "remainingFraction"));
        if (!fraction) continue;

        UsageWindow window{
            .id = "antigravity-" + *family,
            .name = *family,
            .usedPercent = used_from_remaining(*fraction),
            .durationMinutes = std::nullopt,
            .resetsAt = json_timestamp(member(quota, "resetTime")),
        };
        // The family shows its scarcest model; on a tie the first one seen stays.
        const auto stored = by_family.find(*family);
        // With 40 percent left stored, a model with 15 percent left replaces it, and a later one
        // with 15 does not, because the comparison is strict.
        if (stored == by_family.end())
            by_family.emplace(*family, std::move(window));
        else if (remaining_share(window) < remaining_share(stored->second))
            stored->second = std::move(window);
    }
    std::vector<UsageWindow> windows;
    for (auto& [family, window] : by_family)
        windows.push_back(std::move(window));
    return windows;
}

} // namespace

// The arguments go to the program as they are, with no shell in between, so they need no quoting.
// A bare program name is looked up in PATH by run_command.
Result<std::string> run_local_command(std::string_view program,
                                      const std::vector<std::string>& arguments,
                                      const FetchContext& context) {
    platform::SpawnOptions options;
    options.argv.emplace_back(program);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = child_environment();
    // Whichever comes first: the limit for one command or the deadline of the whole fetch.
    const auto deadline =
        std::min(std::chrono::steady_clock::now() + local_command_time_limit, context.deadline);

    // The largest possible limit means that the length of the output never makes the command fail
    // with too_long.
    const auto result = platform::run_command(options, deadline, context.stop,
                                              std::numeric_limits<std::size_t>::max());
    if (!result) {
        if (result.error() == platform::ChildError::timed_out ||
            result.error() == platform::ChildError::cancelled)
            return fail("Проверка процессов не ответила вовремя.");
        return fail("Не удалось проверить локальный клиент.");
    }
    // run_command counts a child that ended by itself as a success whatever its status, so a
    // non-zero exit or a fatal signal has to be caught here.
    if (result->exit_status != 0 || result->term_signal != 0)
        return fail("Не удалось прочитать процессы локального клиента.");
    // Command lines may hold any bytes, while the parsers step through this text by code point.
    return decode_utf8_lossy(result->standard_output);
}

// "  812 /opt/app --x" gives pid 812 and "/opt/app --x". A line with no white space after
// trimming, or whose first field is no pid, is skipped without an error.
std::vector<ProcessLine> parse_process_lines(std::string_view text) {
    std::vector<ProcessLine> processes;
    for (const std::string_view raw : split_lines(text)) {
        // Trimmed before the split, because ps pads short pids on the left and the first space
        // would otherwise come before the pid.
        const std::string_view line = trim_unicode(raw);
        const auto [space, space_length] = find_space(line);
        if (space == std::string_view::npos) continue;
        const std::optional<std::uint32_t> pid = parse_pid(line.substr(0, space));
        if (!pid) continue;
        processes.push_back(
            ProcessLine{*pid, std::string(trim_unicode(line.substr(space + space_length)))});
    }
    return processes;
}

std::optional<AntigravityProcess> match_server_process(const ProcessLine& line) {
    // Only the name tests use the lowered copy. The patterns run on the original command, since
    // lowering would change the token.
    const std::string lowered = text::lower_case(line.command);
    if (!contains(lowered, "antigravity") ||
        !(contains(lowered, "language_server") || contains(lowered, "language-server")))
        return std::nullopt;
    std::optional<std::string> token = first_group(line.command, token_pattern());
    if (!token) return std::nullopt;

    // The token is required, the extension port and its token are optional: a port that is missing
    // or above 65535 leaves extensionPort empty and the process still matches.
    AntigravityProcess process{.pid = line.pid, .csrfToken = std::move(*token)};
    if (const auto port = first_group(line.command, extension_port_pattern()))
        process.extensionPort = parse_port(*port);
    process.extensionCsrfToken = first_group(line.command, extension_token_pattern());
    return process;
}

// The order of the result is the order of the queries: the extension port over http first, then
// the listening ports over https as ss lists them.
std::vector<ServerCandidate> candidates_from_sockets(const AntigravityProcess& process,
                                                     std::string_view socket_list) {
    std::vector<ServerCandidate> candidates;
    const auto add = [&](ServerCandidate candidate) {
        // Scheme and port together identify a candidate, so a port listed twice is asked once,
        // while the same port over http and https stays as two. The first one added keeps its
        // token.
        const bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
            return c.scheme == candidate.scheme && c.port == candidate.port;
        });
        if (!seen) candidates.push_back(std::move(candidate));
    };
    if (process.extensionPort)
        add({"http", *process.extensionPort,
             process.extensionCsrfToken.value_or(process.csrfToken)});

    // The trailing "," keeps process 12 from matching the sockets of process 123.
    const std::string owner = "pid=" + std::to_string(process.pid) + ",";
    for (const std::string_view line : split_lines(socket_list)) {
        if (!contains(line, owner)) continue;
        const std::optional<std::string> digits = first_group(line, port_pattern());
        if (!digits) continue;
        if (const auto port = parse_port(*digits)) add({"https", *port, process.csrfToken});
    }
    return candidates;
}

// A failed ss is no error: the list is then empty and only the extension port, if there is one,
// remains. The "n" in the flags matters, as port_pattern needs ports as digits, not service names.
std::vector<ServerCandidate> server_candidates(const AntigravityProcess& process,
                                               const FetchContext& context) {
    const Result<std::string> sockets = run_local_command("ss", {"-lntp"}, context);
    return candidates_from_sockets(process, sockets ? *sockets : std::string());
}

// Gives nullopt when the process has already ended or the field cannot be read; the caller's
// comparison with its own uid then fails and the process is skipped.
std::optional<uid_t> process_real_uid(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // End of file, a read error and more than 64 KiB of content all end the loop the same way;
        // what was read until then is still searched.
        if (count <= 0 || content.size() > (1 << 16)) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    // "Uid:" is followed by the real, effective, saved and file-system uids.
    for (std::string_view line : split_lines(content)) {
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        line.remove_prefix(start);
        // For "Uid:\t1000\t1001" this takes 1000, the first field. With no separator after it, the
        // rest of the line is taken.
        return parse_decimal<uid_t>(line.substr(0, line.find_first_of(" \t")));
    }
    return std::nullopt;
}

// Meant for the loopback URLs that build_connect_request makes. Certificate checks and the proxy
// are switched off, so do not use it for a remote host.
HttpClient antigravity_local_client() {
    return HttpClient{.timeout = std::chrono::seconds(3),
                      .user_agent = std::nullopt,
                      .verify_tls = false,
                      .use_proxy = false};
}

// The token travels in a header and must be the one that belongs to this candidate's port. dump
// throws on strings that are not valid UTF-8; the bodies passed in by query_server_candidate are
// ASCII literals.
HttpRequest build_connect_request(const ServerCandidate& candidate, std::string_view method,
                                  const nlohmann::json& body) {
    return HttpRequest{
        .method = "POST",
        .url = candidate.scheme + "://127.0.0.1:" + std::to_string(candidate.port) +
               "/exa.language_server_pb.LanguageServerService/" + std::string(method),
        .headers = {{"X-Codeium-Csrf-Token", candidate.csrfToken},
                    {"Connect-Protocol-Version", "1"},
                    {"Content-Type", "application/json"}},
        // nlohmann keeps object members sorted by key, as the server expects.
        .body = body.dump(),
    };
}

// `reply` supplies the windows and `status` the account details. query_server_candidate also
// passes the status reply as both.
Result<ProviderUsage> parse_antigravity_usage(const nlohmann::json& reply,
                                              const nlohmann::json& status) {
    if (reply.is_object() && reply.contains("code") && !code_accepted(reply["code"]))
        return fail("Antigravity отклонил запрос квоты.");

    // The quota may be wrapped in "response" or "summary", or stand bare; "response" wins when
    // both are there. contains comes first because operator[] on a const object needs an existing
    // key.
    const nlohmann::json* node = &reply;
    if (reply.is_object() && reply.contains("response"))
        node = &reply["response"];
    else if (reply.is_object() && reply.contains("summary"))
        node = &reply["summary"];

    // Any array here, even an empty one, settles on the groups form. The model configs are
    // searched in the whole reply, not in the unwrapped node.
    const nlohmann::json& groups = at(*node, "groups");
    std::vector<UsageWindow> windows =
        groups.is_array() ? windows_from_groups(groups) : windows_from_model_configs(reply);
    if (windows.size() > 1) sort_windows_by_remaining(windows);

    Result<ProviderUsage> usage = make_usage(service_name, std::move(windows));
    if (!usage) return usage;
    // When the status request failed, `status` is null and so is `user`; the windows are still
    // returned.
    const nlohmann::json& user = at(status, "userStatus");
    usage->email = json_text(member(user, "email"));
    usage->plan = json_text(member(at(user, "userTier"), "name"));
    // The tier name has priority; the plan's display name only fills the gap.
    if (!usage->plan)
        usage->plan = json_text(member(at(at(user, "planStatus"), "planInfo"), "planDisplayName"));
    return usage;
}

// Tries up to three requests, from the quota summary to the model configs, and stops at the first
// reply that parses to usage. Errors on the way are dropped, because the caller simply goes on to
// the next candidate.
std::optional<ProviderUsage> query_server_candidate(const HttpClient& client,
                                                    const ServerCandidate& candidate,
                                                    const FetchContext& context) {
    // nlohmann reads a list of pairs that start with a string as an object. The doubled braces are
    // needed: a single pair on its own would become an array.
    const nlohmann::json metadata = {{"metadata",
                                      {{"extensionName", "antigravity"},
                                       {"ideName", "antigravity"},
                                       {"ideVersion", "unknown"},
                                       {"locale", "en"}}}};
    const auto call = [&](std::string_view method, const nlohmann::json& body) {
        return send_provider_request(client, build_connect_request(candidate, method, body),
                                     service_name, context);
    };

    // Asked first, since its email and plan go into the result of each parse below. It stays null
    // when the request fails, and the quota is asked for all the same.
    nlohmann::json status = nullptr;
    if (auto reply = call("GetUserStatus", metadata)) status = std::move(*reply);

    if (const auto reply = call("RetrieveUserQuotaSummary", {{"forceRefresh", true}}))
        if (auto usage = parse_antigravity_usage(*reply, status)) return std::move(*usage);
    // The status reply can hold model configs itself, so it is tried before another request is
    // spent.
    if (auto usage = parse_antigravity_usage(status, status)) return std::move(*usage);
    if (context.expired()) return std::nullopt;
    if (const auto reply = call("GetCommandModelConfigs", metadata))
        if (auto usage = parse_antigravity_usage(*reply, status)) return std::move(*usage);
    return std::nullopt;
}

Result<ProviderUsage> fetch_antigravity(const FetchContext& context) {
    // The "=" after each column name leaves its header empty, so ps prints no header line.
    const Result<std::string> listing =
        run_local_command("ps", {"-ax", "-o", "pid=,command="}, context);
    if (!listing) return fail(listing.error());
    const std::vector<ProcessLine> processes = parse_process_lines(*listing);
    const HttpClient client = antigravity_local_client();

    // Only our own servers: another user's process could pose as one and collect the token.
    const uid_t own_uid = getuid();
    // The first usage found ends the search, so with several matching servers the order of the ps
    // listing decides.
    for (const ProcessLine& line : processes) {
        if (context.expired()) break;
        const std::optional<AntigravityProcess> process = match_server_process(line);
        // The name match comes first, so /proc is opened only for matching commands. An empty uid
        // compares unequal to own_uid and skips the process.
        if (!process || process_real_uid(process->pid) != own_uid) continue;
        for (const ServerCandidate& candidate : server_candidates(*process, context)) {
            if (auto usage = query_server_candidate(client, candidate, context)) return *usage;
            // Leaves only the inner loop; the same check at the top of the outer loop then ends
            // the search.
            if (context.expired()) break;
        }
    }
    // Reached when no server matched, when no candidate gave usage and when time ran out; the
    // caller cannot tell these apart.
    return fail("Откройте Antigravity и войдите в аккаунт, затем обновите лимиты.");
}

} // namespace vornatil
