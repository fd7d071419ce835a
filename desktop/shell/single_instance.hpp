// One instance per user session over the session bus. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornatil {

inline constexpr std::string_view application_id = "dev.vornatil.desktop.quota.monitor";

enum class InstanceRole {
    primary,     // we own the name; later starts are handed to `on_second_start`
    handed_over, // another instance runs and has our arguments; this process should end
    alone,       // no session bus: we run without the facility
};

class SingleInstance {
  public:
    // Claims the well-known name; `on_second_start` runs on the main loop with the arguments and
    // working directory of each later start.
    static std::unique_ptr<SingleInstance>
    claim(const std::vector<std::string>& args, const std::string& working_directory,
          std::function<void(std::vector<std::string>, std::string)> on_second_start);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    InstanceRole role() const { return role_; }

    struct Impl;

  private:
    SingleInstance() = default;
    InstanceRole role_ = InstanceRole::alone;
    std::unique_ptr<Impl> impl_;
};

// "/dev/vornatil/desktop/quota/monitor" for the identifier above.
std::string object_path_for(std::string_view id);

} // namespace vornatil
