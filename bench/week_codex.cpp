// The Codex app server as the popup benchmark's stand-in: reports the fifteen windows that
// bench/history_week wrote into "windows.json" beside this program, each going on with the use
// curve the history ends with (a little more use every call during the active hours).
//
// Compiled, so that its own start-up, which the application's process tree counts as it reaps
// it, stays small beside what the application does. Before every reply it writes the CPU it
// has used so far (microseconds) into "cpu/<pid>" beside itself, for the benchmark to report
// apart.
//
// A real client starts its own runtime and asks the service over the network, hundreds of ms
// that the application spends waiting: the usage reply comes after the milliseconds in
// "reply-delay-ms" beside this program (none without that file), slept, so they cost no CPU.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

std::filesystem::path here;

double wall_now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump();
}

// Numbers and separators as the client's own JSON printer sets them (", " and ": ").
std::string slot(const nlohmann::json& spec, double now) {
    const auto minutes = spec["minutes"].get<std::int64_t>();
    const std::int64_t period = minutes * 60;
    const auto resets =
        static_cast<std::int64_t>(std::floor(now / static_cast<double>(period)) + 1) * period;
    double used = spec["usedAtNow"].get<double>();
    if (static_cast<double>(resets) != spec["resetsAt"].get<double>())
        used = 0.0;
    else
        used = std::min(100.0, used + spec["burn"].get<double>() *
                                          std::max(0.0, now - spec["generatedAt"].get<double>()) /
                                          3600.0);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f", used);
    return std::string("{\"usedPercent\": ") + percent +
           ", \"windowDurationMins\": " + std::to_string(minutes) +
           ", \"resetsAt\": " + std::to_string(resets) + "}";
}

std::string rate_limits() {
    std::ifstream file(here / "windows.json");
    const nlohmann::json specs = nlohmann::json::parse(file);
    const double now = wall_now();
    // Limit ids in their first order, each with its primary and secondary in spec order.
    std::vector<std::string> order;
    std::map<std::string, std::string> members;
    for (const auto& spec : specs) {
        const std::string limit = spec["limit"].get<std::string>();
        auto& text = members[limit];
        if (text.empty()) {
            order.push_back(limit);
            text = "\"limitId\": " + json_string(limit) + ", \"limitName\": " + json_string(limit);
        }
        text += std::string(", \"") + (spec["primary"].get<bool>() ? "primary" : "secondary") +
                "\": " + slot(spec, now);
    }
    std::string out = "{\"rateLimitsByLimitId\": {";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += ", ";
        out += json_string(order[i]) + ": {" + members[order[i]] + "}";
    }
    return out + "}}";
}

// Before each reply, in place: the application kills the client as soon as it has its last
// answer, so a note made after it, or a truncated file, could be lost.
void note_cpu(int fd) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                             usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%20lld\n", micros);
    if (fd >= 0) (void)!pwrite(fd, text, static_cast<std::size_t>(length), 0);
}

std::chrono::milliseconds reply_delay() {
    std::ifstream file(here / "reply-delay-ms");
    long long ms = 0;
    if (!(file >> ms) || ms < 0) return {};
    return std::chrono::milliseconds(ms);
}

} // namespace

int main(int, char** argv) {
    here = std::filesystem::absolute(argv[0]).parent_path();
    std::filesystem::create_directories(here / "cpu");
    const int cpu_file = open((here / "cpu" / std::to_string(getpid())).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::string raw;
    while (std::getline(std::cin, raw)) {
        const nlohmann::json message = nlohmann::json::parse(raw);
        const auto id = message.find("id");
        if (id == message.end() || id->is_null()) continue;
        const std::string method = message.value("method", "");
        std::string result;
        if (method == "account/read")
            result =
                R"({"account": {"type": "chatgpt", "email": "dev@example.com", "planType": "pro"}})";
        else if (method == "account/rateLimits/read") {
            std::this_thread::sleep_for(reply_delay());
            result = rate_limits();
        } else if (method == "thread/list")
            result = R"({"data": [{"id": "t1", "model": "gpt-5", "updatedAt": )" +
                     std::to_string(static_cast<std::int64_t>(wall_now())) + "}]}";
        else
            result = R"({"userAgent": "bench"})";
        note_cpu(cpu_file);
        std::cout << "{\"id\": " << id->dump() << ", \"result\": " << result << "}\n" << std::flush;
    }
}
