// The one symbol the HTTP module shows; everything else in it stays its own.
#include "core/providers/http.hpp"

extern "C" __attribute__((visibility("default"))) const vornatil::HttpTransport*
vornatil_http_transport() {
    static constexpr vornatil::HttpTransport transport{&vornatil::http_client,
                                                       &vornatil::send_provider_request};
    return &transport;
}
