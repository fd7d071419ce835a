/*
 * Finds the current user's development processes, writes them as JSON and asks one of them to end.
 * scan_services builds the list and write_local_services puts it into the reply;
 * read_local_service turns an entry back into a LocalService, which stop_service_process compares
 * with a fresh process table before it signals. Start time and executable tell the listed process
 * from a later one with the same pid, so the executable must go through the same UTF-8 repair when
 * it is listed and when it is compared.
 */
#include "desktop/commands/services.hpp"

#include "core/json/writer.hpp"
#include "core/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace vornatil {

namespace {

// Maps a float to an integer whose order is the IEEE 754 total order.
std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // Negative floats grow as integers when their magnitude grows, so flipping the low 31 bits
    // reverses them: -1.0f (0xBF800000) becomes 0xC07FFFFF and -2.0f (0xC0000000) becomes
    // 0xBFFFFFFF, which is lower. -0.0f becomes -1, just below the 0 of +0.0f.
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

void pause_220ms() {
    timespec left{0, 220'000'000};
    // An interrupted nanosleep stores the unslept time in `left`, so the next round waits only for
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Integers only: 2.0 or 2e0 is refused for ids, times and sizes.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, std::uint64_t max) {
    // The library has separate signed and unsigned storage for integers, so both are tried. With
    // max 4294967295, the value 4294967296 gives nullopt rather than a truncated number.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        const auto n = static_cast<std::uint64_t>(value.get<std::int64_t>());
        if (n <= max) return n;
    }
    return std::nullopt;
}

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so the two calls go through syscall(2).
int open_pidfd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
int send_signal_through(int pidfd, int signal) {
    // Without a siginfo the kernel fills one in as it does for kill(2). A failure is -1 with the
    // reason in errno, which the caller reads at once.
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

constexpr const char* gone_text = "Процесс уже завершен.";
constexpr const char* changed_text = "Процесс изменился. Обновите список и повторите действие.";
constexpr const char* signal_text = "Не удалось отправить процессу запрос на завершение.";

} // namespace

const std::vector<std::string>& developer_process_names() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> names = {"node",  "python", "uvicorn", "vite", "next",
                                                   "cargo", "rustc",  "deno",    "bun",  "dotnet",
                                                   "java",  "ruby",   "php",     "go"};
    return names;
}

bool is_developer_service(const platform::ProcEntry& entry, const platform::ProcTable& table) {
    const std::string name = text::lower_case(json::to_valid_utf8(entry.name));
    // If our own entry or either uid is missing, ownership cannot be shown and the process is
    // refused.
    const auto* own = platform::find_process(table, static_cast<std::uint32_t>(getpid()));
    if (!own || !own->real_uid || !entry.real_uid || *own->real_uid != *entry.real_uid)
        return false;
    for (const auto& known : developer_process_names()) {
        if (name == known) return true;
        // A longer name needs '.' or '-' right after the known one: "node-gyp" matches "node",
        // while "nodemon" does not. The size test keeps the index inside the name.
        if (name.size() > known.size() && name.starts_with(known) &&
            (name[known.size()] == '.' || name[known.size()] == '-'))
            return true;
    }
    return false;
}

void sort_services(std::vector<LocalService>& services) {
    std::stable_sort(services.begin(), services.end(),
                     [](const LocalService& a, const LocalService& b) {
                         // Comparing integer keys keeps the ordering strict even for NaN; a plain
                         // float comparison would break what stable_sort requires of its
                         // comparator.
                         const auto ka = total_order_key(a.cpuPercent);
                         const auto kb = total_order_key(b.cpuPercent);
                         if (ka != kb) return ka > kb;
                         return a.memoryMb > b.memoryMb;
                     });
}

std::vector<LocalService> scan_services() {
    platform::ProcTable table = platform::read_process_table();
    // Keeps the two readings apart, so the calling thread is blocked for about 220 ms.
    pause_220ms();
    platform::refresh_process_table(table);
    std::vector<LocalService> services;
    for (const auto& entry : table.entries) {
        if (!is_developer_service(entry, table)) continue;
        LocalService service;
        service.pid = entry.pid;
        service.startedAt = entry.start_time;
        service.name = json::to_valid_utf8(entry.name);
        // An entry without a known executable is still listed, with an empty string, but
        // stop_service_process refuses to signal it.
        service.executable = entry.executable ? json::to_valid_utf8(*entry.executable) : "";
        if (entry.working_directory)
            service.project = json::to_valid_utf8(*entry.working_directory);
        // Whole mebibytes, rounded down: 1572864 bytes (1.5 MiB) gives 1.
        service.memoryMb = entry.resident_bytes >> 20;
        service.cpuPercent = entry.cpu_percent;
        services.push_back(std::move(service));
    }
    if (services.size() >= 2) sort_services(services);
    return services;
}

Result<void> stop_service_process(const LocalService& service) {
    // The pid comes from a page: 0, or a value that a cast would turn negative, never reaches a
    // signal (kill(-1) would reach every process of the user).
    if (service.pid < 1 || service.pid > platform::max_pid()) return fail(gone_text);
    // The handle pins the process we check, so a pid reused after the check cannot be signalled.
    // Without one (a thread's id, no descriptor left) the checks still speak first.
    const int pidfd = open_pidfd(static_cast<pid_t>(service.pid));
    // errno is tested before another call can change it. Other failures go on with pidfd at -1.
    if (pidfd < 0 && errno == ESRCH) return fail(gone_text);
    // Closes the handle on every return below; -1 means there is nothing to close.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{pidfd};

    // Read only after the handle is open. In the other order the pid could pass to a new process
    // between the check and the open.
    const platform::ProcTable table = platform::read_process_table();
    const auto* entry = platform::find_process(table, service.pid);
    if (!entry) return fail(gone_text);
    // The owner and name tests run again because the request may name any pid. A different start
    // time means that the pid has been reused; a different executable means that the process now
    // runs another program.
    if (!is_developer_service(*entry, table) || entry->start_time != service.startedAt ||
        !entry->executable || json::to_valid_utf8(*entry->executable) != service.executable)
        return fail(changed_text);
    if (pidfd < 0) return fail(signal_text);
    // ESRCH here means that the process ended after the check. Success says only that SIGTERM was
    // sent: the process may handle or ignore it, and nothing waits for its end.
    if (send_signal_through(pidfd, SIGTERM) != 0)
        return fail(errno == ESRCH ? gone_text : signal_text);
    return {};
}

void write_local_services(std::string& out, const std::vector<LocalService>& services) {
    json::Writer writer(out);
    writer.begin_array();
    for (const auto& service : services) {
        writer.begin_object();
        // The keys follow the order of `keys` in read_local_service, so change both together.
        writer.key("pid").unsigned_integer(service.pid);
        writer.key("startedAt").unsigned_integer(service.startedAt);
        writer.key("name").string(std::string_view(service.name));
        writer.key("executable").string(std::string_view(service.executable));
        writer.key("project").string(service.project);
        writer.key("memoryMb").unsigned_integer(service.memoryMb);
        writer.key("cpuPercent").number32(service.cpuPercent);
        writer.end_object();
    }
    writer.end_array();
}

Result<LocalService> read_local_service(const nlohmann::json& value) {
    static constexpr std::array<const char*, 7> keys = {
        "pid", "startedAt", "name", "executable", "project", "memoryMb", "cpuPercent"};
    constexpr std::size_t project_index = 4;
    // Pointers into `value`, in the order of `keys`; null marks an absent key. The numeric indexes
    // below depend on that order.
    std::array<const nlohmann::json*, 7> fields{};
    if (value.is_object()) {
        // Keys outside the list are ignored.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = value.find(keys[i]);
            if (it != value.end()) fields[i] = &*it;
        }
    } else if (value.is_array() && value.size() == keys.size()) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            fields[i] = &value[i];
    } else {
        return fail("ожидается объект процесса");
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!fields[i] && i != project_index) return fail(std::string("нет поля ") + keys[i]);

    const auto pid = unsigned_member(*fields[0], UINT32_MAX);
    const auto started = unsigned_member(*fields[1], UINT64_MAX);
    const auto memory = unsigned_member(*fields[5], UINT64_MAX);
    // Zero passes here and is turned down later by stop_service_process.
    if (!pid) return fail("поле pid должно быть целым числом от 0 до 4294967295");
    if (!started) return fail("поле startedAt должно быть неотрицательным целым числом");
    if (!fields[2]->is_string()) return fail("поле name должно быть строкой");
    if (!fields[3]->is_string()) return fail("поле executable должно быть строкой");
    const auto* project = fields[project_index];
    if (project && !project->is_null() && !project->is_string())
        return fail("поле project должно быть строкой или null");
    if (!memory) return fail("поле memoryMb должно быть неотрицательным целым числом");
    if (!fields[6]->is_number()) return fail("поле cpuPercent должно быть числом");

    LocalService service;
    // Lossless, since unsigned_member has already limited the pid to UINT32_MAX.
    service.pid = static_cast<std::uint32_t>(*pid);
    service.startedAt = *started;
    service.name = fields[2]->get<std::string>();
    service.executable = fields[3]->get<std::string>();
    // An absent project and a null one both leave the optional empty.
    if (project && project->is_string()) service.project = project->get<std::string>();
    service.memoryMb = *memory;
    // Integers are accepted as well as fractions, so 12 becomes 12.0f.
    service.cpuPercent = static_cast<float>(fields[6]->get<double>());
    return service;
}

} // namespace vornatil
