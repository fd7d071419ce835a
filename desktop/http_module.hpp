// Loading the HTTP module that sits beside the application's own module.
#pragma once

#include "core/providers/http.hpp"

#include <string>

namespace vornatil {

// The transport of the module `http_module_name` in `directory` (ending in a slash); loading it
// again gives the same transport. The client text of http_client() when it cannot be loaded.
Result<const HttpTransport*> load_http_module(const std::string& directory);

// The directory of the file that holds this code, with a final slash; empty when unknown.
std::string own_module_directory();

} // namespace vornatil
