// The page bridge on a week of history in the popup's own engine: JavaScriptCore, as the web
// process runs it (the application's web environment, so interpreted), with just enough of a
// window for the bridge. Each run is a fresh engine; bench/page_week_jsc.js says what it does.
//
//   page_week_jsc BRIDGE_JS TEXTS_JS SCENARIO_JS [RUNS]
//
// The scenario calls collect(label), which collects the heap at once and prints its size and
// the count of each kind of object, and now(), in milliseconds.
#include "desktop/shell/webview_settings.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

// Exported by the engine for its own tools and not declared in its public headers.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);
extern "C" JSObjectRef JSGetMemoryUsageStatistics(JSContextRef);

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string to_text(JSContextRef context, JSValueRef value) {
    JSStringRef string = JSValueToStringCopy(context, value, nullptr);
    if (string == nullptr) return "?";
    std::string text(JSStringGetMaximumUTF8CStringSize(string), '\0');
    text.resize(JSStringGetUTF8CString(string, text.data(), text.size()) - 1);
    JSStringRelease(string);
    return text;
}

JSValueRef member(JSContextRef context, JSObjectRef object, const char* name) {
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSValueRef value = JSObjectGetProperty(context, object, key, nullptr);
    JSStringRelease(key);
    return value;
}

// Prints the label, the heap after a full collection, and the kinds of object that hold most.
JSValueRef collect(JSContextRef context, JSObjectRef, JSObjectRef, size_t count,
                   const JSValueRef arguments[], JSValueRef*) {
    JSSynchronousGarbageCollectForDebugging(context);
    JSObjectRef stats = JSGetMemoryUsageStatistics(context);
    const double heap = JSValueToNumber(context, member(context, stats, "heapSize"), nullptr);
    const double extra =
        JSValueToNumber(context, member(context, stats, "extraMemorySize"), nullptr);
    std::multimap<double, std::string, std::greater<>> kinds;
    JSValueRef counts_value = member(context, stats, "objectTypeCounts");
    if (JSValueIsObject(context, counts_value)) {
        JSObjectRef counts = JSValueToObject(context, counts_value, nullptr);
        JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(context, counts);
        for (size_t i = 0; i < JSPropertyNameArrayGetCount(names); ++i) {
            JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
            const double n = JSValueToNumber(
                context, JSObjectGetProperty(context, counts, name, nullptr), nullptr);
            kinds.emplace(n, to_text(context, JSValueMakeString(context, name)));
        }
        JSPropertyNameArrayRelease(names);
    }
    std::printf("%-34s heap %6.2f MiB (beside cells %5.2f)",
                count ? to_text(context, arguments[0]).c_str() : "", heap / 1048576,
                extra / 1048576);
    int shown = 0;
    for (const auto& [n, name] : kinds) {
        if (++shown > 4) break;
        std::printf("  %s %.0f", name.c_str(), n);
    }
    std::printf("\n");
    return JSValueMakeUndefined(context);
}

JSValueRef now(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
               JSValueRef*) {
    using namespace std::chrono;
    return JSValueMakeNumber(
        context, duration<double, std::milli>(steady_clock::now().time_since_epoch()).count());
}

void define(JSGlobalContextRef context, const char* name, JSObjectCallAsFunctionCallback call) {
    JSStringRef key = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(context, JSContextGetGlobalObject(context), key,
                        JSObjectMakeFunctionWithCallback(context, key, call),
                        kJSPropertyAttributeNone, nullptr);
    JSStringRelease(key);
}

bool evaluate(JSGlobalContextRef context, const std::string& source, const char* name) {
    JSStringRef script = JSStringCreateWithUTF8CString(source.c_str());
    JSStringRef url = JSStringCreateWithUTF8CString(name);
    JSValueRef exception = nullptr;
    JSEvaluateScript(context, script, nullptr, url, 1, &exception);
    JSStringRelease(script);
    JSStringRelease(url);
    if (exception) std::fprintf(stderr, "%s: %s\n", name, to_text(context, exception).c_str());
    return exception == nullptr;
}

// What the bridge reaches of a window: the message channel and the document's listeners.
constexpr const char* window_stand_in = R"(
var window = globalThis;
var document = { addEventListener() {} };
var Element = function () {};
window.webkit = { messageHandlers: { vornatil: {
  postMessage() { return Promise.reject("Нет приложения."); } } } };
)";

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: page_week_jsc BRIDGE_JS TEXTS_JS SCENARIO_JS [RUNS]\n");
        return 2;
    }
    vornatil::prepare_web_environment();
    const std::string bridge = read_file(argv[1]);
    const std::string texts = read_file(argv[2]);
    const std::string scenario = read_file(argv[3]);
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d\n", run);
        JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
        define(context, "collect", collect);
        define(context, "now", now);
        const bool ok = evaluate(context, window_stand_in, "window") &&
                        evaluate(context, bridge, argv[1]) && evaluate(context, texts, argv[2]) &&
                        evaluate(context, scenario, argv[3]);
        JSGlobalContextRelease(context);
        if (!ok) return 1;
    }
    return 0;
}
