// The web context and view settings of our windows, kept in one place so that the benchmark's
// floor runs WebKit as the application does. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vornatil {

// Sets what WebKit and the web processes we start read from the environment (the renderer, the
// heap collector and the script engine); a value already set is kept.
// Before any other thread exists.
void prepare_web_environment();
// A new web context (owned by the caller) with the memory-pressure check we run.
WebKitWebContext* new_web_context();
// Applies our settings to a view of that context before its first load.
void apply_view_settings(WebKitWebView* view);

} // namespace vornatil
