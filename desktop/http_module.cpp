/*
 * Opens the shared library beside this code, calls its one exported entry function and hands on
 * the transport table it returns.
 */
#include "desktop/http_module.hpp"

#include <cstdio>
#include <dlfcn.h>

namespace vornatil {

Result<const HttpTransport*> load_http_module(const std::string& directory) {
    const std::string path = directory + http_module_name;
    // Never closed: a transport handed out must stay valid.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = const HttpTransport* (*)();
    // Each step runs only when the one before gave a pointer, so a missing library, symbol, table
    // or table member ends in the single failure branch below.
    const auto entry = module ? reinterpret_cast<Entry>(dlsym(module, http_module_entry)) : nullptr;
    const HttpTransport* transport = entry ? entry() : nullptr;
    if (!transport || !transport->client || !transport->send) {
        const char* error = dlerror();
        std::fprintf(stderr, "Vornatil: модуль %s не загружен (%s).\n", path.c_str(),
                     error ? error : "нет точки входа");
        return fail(client_failure_text);
    }
    return transport;
}

std::string own_module_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_module_directory), &info) == 0 || !info.dli_fname)
        return {};
    const std::string file = info.dli_fname;
    const auto slash = file.rfind('/');
    // Keeps the slash: "/a/b.so" gives "/a/", ready for load_http_module to append the file name.
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

} // namespace vornatil
