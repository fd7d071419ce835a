#include "core/platform/threads.hpp"

#include <pthread.h>
#include <string>

namespace vornatil::platform {

void name_this_thread(std::string_view name) {
    // Longer names are refused whole (ERANGE).
    const std::string kept(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), kept.c_str());
}

} // namespace vornatil::platform
