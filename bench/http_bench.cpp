// CPU of one request of the adapters' HTTP client on the calling thread, against a server on
// 127.0.0.1 (its own threads are not counted): plain HTTP, TLS without a certificate check
// (the floor: the handshake alone), and TLS checked against a trust store the size of the
// system's (the system bundle plus the server's certificate, given through SSL_CERT_FILE).
#include "core/providers/http.hpp"
#include "tests/support/loopback_server.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace vornatil {
namespace {

test::LoopbackServer& server(bool tls) {
    static const auto handler = [](const test::RecordedRequest&) {
        return test::http_reply(200, R"({"five_hour":{"utilization":12.5}})");
    };
    static test::LoopbackServer plain(handler);
    static test::LoopbackServer secure(handler, true);
    return tls ? secure : plain;
}

// Set before the first checked request, which is when the client reads the store.
[[maybe_unused]] const bool store_ready = [] {
    std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream bundle;
    bundle << system_bundle.rdbuf() << server(true).certificate_pem();
    const std::string path = "/tmp/vornatil-http-bench-" + std::to_string(getpid()) + ".pem";
    std::ofstream(path) << bundle.str();
    setenv("SSL_CERT_FILE", path.c_str(), 1);
    std::atexit(
        [] { unlink(("/tmp/vornatil-http-bench-" + std::to_string(getpid()) + ".pem").c_str()); });
    return true;
}();

void run(benchmark::State& state, bool tls, bool verify) {
    HttpClient client = *http_client();
    client.verify_tls = verify;
    const HttpRequest request{.url = server(tls).origin() + "/api/oauth/usage"};
    std::int64_t refused = 0;
    for (auto _ : state) {
        auto reply = send_provider_request(client, request, "Claude", {});
        if (!reply) ++refused;
        benchmark::DoNotOptimize(reply);
    }
    state.counters["refused"] = static_cast<double>(refused);
}

void BM_PlainRequest(benchmark::State& state) {
    run(state, false, false);
}
void BM_TlsRequestUnchecked(benchmark::State& state) {
    run(state, true, false);
}
void BM_TlsRequestChecked(benchmark::State& state) {
    run(state, true, true);
}
BENCHMARK(BM_PlainRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsRequestUnchecked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsRequestChecked)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vornatil
