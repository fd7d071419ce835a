// The user's own development processes: listing and asking one to end. Blocking; run on the
// blocking pool, any thread.
#pragma once

#include "core/platform/proc_table.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vornatil {

struct LocalService {
    std::uint32_t pid = 0;
    std::uint64_t startedAt = 0;
    std::string name;
    std::string executable;
    std::optional<std::string> project;
    std::uint64_t memoryMb = 0;
    float cpuPercent = 0.0f;
};

// "node", "python", ... in the order they are tested.
const std::vector<std::string>& developer_process_names();

// Same real uid as our own process (looked up in the same table) and a developer name.
bool is_developer_service(const platform::ProcEntry& entry, const platform::ProcTable& table);
// CPU share descending in the IEEE total order, then memory descending; stable.
void sort_services(std::vector<LocalService>& services);

// Two readings 220 ms apart; never fails.
std::vector<LocalService> scan_services();
// Re-checks the process through a pidfd and sends it SIGTERM.
Result<void> stop_service_process(const LocalService& service);

// The reply of list_services: a compact array in declared key order.
void write_local_services(std::string& out, const std::vector<LocalService>& services);
// The argument of stop_service: an object with the seven keys (project optional) or an array
// of seven values in key order. The error is a Russian message naming the fault.
Result<LocalService> read_local_service(const nlohmann::json& value);

} // namespace vornatil
