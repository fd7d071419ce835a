// Names of this process's threads, as `top -H`, `ps -L` and profilers show them. Any thread.
#pragma once

#include <string_view>

namespace vornatil::platform {

// Names the calling thread; the kernel keeps only the first 15 bytes, so a longer name is cut.
void name_this_thread(std::string_view name);

} // namespace vornatil::platform
