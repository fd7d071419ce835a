#include "core/providers/http.hpp"

#include "core/json/strict.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stop_token>
#include <sys/stat.h>

namespace vornatil {

namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The easy handle must leave the multi handle before either is freed.
class Transfer {
  public:
    Transfer(CurlPtr easy, MultiPtr multi) : easy_(std::move(easy)), multi_(std::move(multi)) {
        added_ = curl_multi_add_handle(multi_.get(), easy_.get()) == CURLM_OK;
    }
    ~Transfer() {
        if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    bool ok() const { return added_; }
    CURL* easy() const { return easy_.get(); }
    CURLM* multi() const { return multi_.get(); }

  private:
    CurlPtr easy_;
    MultiPtr multi_;
    bool added_ = false;
};

bool global_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        // With CURLOPT_NOSIGNAL, a peer that resets a TLS connection mid-write would raise
        // SIGPIPE and end the process; the application ignores it too, this covers every caller.
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
    return ready;
}

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The system trust store, shared by every checked connection. libcurl would read the whole
// bundle again for each one, which costs many times the handshake itself. The store is read
// again only when the bundle file changes, so an updated bundle still counts at once.
class TrustStore {
  public:
    // Gives the new TLS context the store; false leaves it without one (nothing verifies).
    bool install(SSL_CTX* context) {
        const Source source = current_source();
        std::lock_guard lock(mutex_);
        if (!store_ || source != source_) {
            store_ = load(source);
            source_ = source;
        }
        if (!store_) return false;
        SSL_CTX_set1_cert_store(context, store_.get());
        return true;
    }

  private:
    struct Source {
        std::string file;
        std::string directory;
        bool found = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};

        bool operator==(const Source& other) const {
            return file == other.file && directory == other.directory && found == other.found &&
                   device == other.device && inode == other.inode && size == other.size &&
                   modified.tv_sec == other.modified.tv_sec &&
                   modified.tv_nsec == other.modified.tv_nsec;
        }
    };

    // libcurl's own bundle and folder, or those that SSL_CERT_FILE and SSL_CERT_DIR name, as
    // for every OpenSSL program.
    static Source current_source() {
        static const std::pair<std::string, std::string> built_in = [] {
            std::pair<std::string, std::string> paths;
            CurlPtr probe(curl_easy_init());
            char* file = nullptr;
            char* directory = nullptr;
            if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file)
                paths.first = file;
            if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &directory) == CURLE_OK &&
                directory)
                paths.second = directory;
            return paths;
        }();
        Source source;
        const char* file = std::getenv(X509_get_default_cert_file_env());
        const char* directory = std::getenv(X509_get_default_cert_dir_env());
        source.file = file && *file ? file : built_in.first;
        source.directory = directory && *directory ? directory : built_in.second;
        struct stat status {};
        if (!source.file.empty() && stat(source.file.c_str(), &status) == 0) {
            source.found = true;
            source.device = status.st_dev;
            source.inode = status.st_ino;
            source.size = status.st_size;
            source.modified = status.st_mtim;
        }
        return source;
    }

    // As libcurl fills it: the bundle must be readable; the folder is looked up on demand.
    static StorePtr load(const Source& source) {
        StorePtr store(X509_STORE_new());
        bool ok = store && source.found && X509_STORE_load_file(store.get(), source.file.c_str());
        if (ok && !source.directory.empty())
            ok = X509_STORE_load_path(store.get(), source.directory.c_str());
        // libcurl's flags: the trusted issuer before one the server sends, and a trusted
        // intermediate as an anchor.
        ok = ok && X509_STORE_set_flags(store.get(),
                                        X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        ERR_clear_error();
        if (!ok) store.reset();
        return store;
    }

    std::mutex mutex_;
    StorePtr store_;
    Source source_;
};

CURLcode on_ssl_context(CURL*, void* context, void*) noexcept {
    static TrustStore trust;
    try {
        return trust.install(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    } catch (...) {
        return CURLE_SSL_CACERT_BADFILE;
    }
}

bool has_control_byte(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool is_valid_header_name(std::string_view name) {
    return !name.empty() && !has_control_byte(name) &&
           name.find_first_of(" :") == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_header(const HttpRequest& request, std::string_view name) {
    return std::ranges::any_of(request.headers,
                               [&](const auto& header) { return iequals(header.first, name); });
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The lower-case form first, as other tools read them.
std::string env_pair(const char* lower, const char* upper) {
    std::string value = env(lower);
    return value.empty() ? env(upper) : value;
}

struct Proxy {
    std::string url;      // empty: no proxy
    std::string no_proxy; // hosts that bypass it
};

// libcurl ignores upper-case HTTP_PROXY (a CGI program could be handed one through the
// "Proxy:" request header); this program runs on the user's desktop, so all forms are read.
Proxy proxy_for(std::string_view url) {
    Proxy proxy;
    const bool https = url.size() >= 8 && iequals(url.substr(0, 8), "https://");
    proxy.url =
        https ? env_pair("https_proxy", "HTTPS_PROXY") : env_pair("http_proxy", "HTTP_PROXY");
    if (proxy.url.empty()) proxy.url = env_pair("all_proxy", "ALL_PROXY");
    proxy.no_proxy = env_pair("no_proxy", "NO_PROXY");
    return proxy;
}

std::string too_large_text(std::string_view service) {
    return std::string(service) + " вернул слишком большой ответ.";
}

// What the callbacks learn while the reply arrives.
struct Exchange {
    long status = 0;
    bool head_done = false;
    bool chunked = false;
    std::optional<std::uint64_t> declared_length;
    bool declared_too_large = false;
    bool body_too_large = false;
    bool out_of_memory = false;
    std::string body;
};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue", say) starts a new head.
        const std::size_t space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            const char* begin = line.data() + space + 1;
            std::from_chars(begin, line.data() + line.size(), status);
        }
        exchange.status = status;
        exchange.head_done = false;
        exchange.chunked = false;
        exchange.declared_length.reset();
        return length;
    }
    if (trim(line).empty()) {
        if (exchange.status < 200) return length; // an interim reply; the real head follows
        exchange.head_done = true;
        // Neither an error status nor an oversized body is worth reading.
        if (exchange.status < 200 || exchange.status > 299) return 0;
        if (!exchange.chunked && exchange.declared_length &&
            *exchange.declared_length > reply_size_limit) {
            exchange.declared_too_large = true;
            return 0;
        }
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
        std::uint64_t declared = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), declared);
        if (error == std::errc::result_out_of_range)
            exchange.declared_length = UINT64_MAX;
        else if (error == std::errc() && end == value.data() + value.size())
            exchange.declared_length = declared;
    } else if (iequals(name, "Transfer-Encoding")) {
        exchange.chunked = true;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    // Stop at the first byte past the limit instead of reading the rest.
    if (exchange.body.size() + length > reply_size_limit) {
        exchange.body_too_large = true;
        return 0;
    }
    try {
        exchange.body.append(data, length);
    } catch (...) {
        exchange.out_of_memory = true;
        return 0;
    }
    return length;
}

template <class T> bool set(CURL* curl, CURLoption option, T value) {
    return curl_easy_setopt(curl, option, value) == CURLE_OK;
}

// Runs the transfer until it ends, the deadline passes or the stop token fires; the stop token
// wakes the poll at once instead of waiting for libcurl's next timer.
CURLcode run(const Transfer& transfer, const FetchContext& context) {
    std::stop_callback wake(context.stop,
                            [&transfer]() noexcept { curl_multi_wakeup(transfer.multi()); });
    for (;;) {
        int running = 0;
        if (curl_multi_perform(transfer.multi(), &running) != CURLM_OK) return CURLE_FAILED_INIT;
        if (running == 0) break;
        if (context.expired()) return CURLE_ABORTED_BY_CALLBACK;
        const auto left = context.remaining().count();
        const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
        if (curl_multi_poll(transfer.multi(), nullptr, 0, wait_ms, nullptr) != CURLM_OK)
            return CURLE_FAILED_INIT;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy())
            return message->data.result;
    }
    return CURLE_FAILED_INIT;
}

} // namespace

Result<HttpClient> http_client() {
    if (!global_ready()) return fail(client_failure_text);
    return HttpClient{};
}

Result<nlohmann::json> send_provider_request(const HttpClient& client, const HttpRequest& request,
                                             std::string_view service,
                                             const FetchContext& context) {
    const std::string unreachable = connection_text(service);

    // Refused before any connection: libcurl would send CR or LF inside a value as they are.
    if (has_control_byte(request.method) || request.method.empty() ||
        has_control_byte(request.url) ||
        (client.user_agent && has_control_byte(*client.user_agent)))
        return fail(unreachable);
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name) || has_control_byte(value)) return fail(unreachable);
    }
    if (!global_ready() || context.expired()) return fail(unreachable);

    CurlPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!easy || !multi) return fail(unreachable);
    CURL* curl = easy.get();

    SlistPtr headers;
    const auto append_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return false;
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        ok = ok && append_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "100 Continue" round trip, and no form content type the request did not ask for.
    if (!has_header(request, "Expect")) ok = ok && append_header("Expect:");
    if (!has_header(request, "Content-Type")) ok = ok && append_header("Content-Type:");

    const auto timeout = std::min(client.timeout, context.remaining());
    Exchange exchange;
    ok =
        ok && set(curl, CURLOPT_URL, request.url.c_str()) &&
        set(curl, CURLOPT_PROTOCOLS_STR, "http,https") &&
        set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
        set(curl, CURLOPT_FOLLOWLOCATION, 0L) && set(curl, CURLOPT_NOSIGNAL, 1L) &&
        set(curl, CURLOPT_VERBOSE, 0L) &&
        // A proxy's "200 Connection established" is no reply of the service.
        set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
        set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count()))) &&
        set(curl, CURLOPT_SSL_VERIFYPEER, client.verify_tls ? 1L : 0L) &&
        set(curl, CURLOPT_SSL_VERIFYHOST, client.verify_tls ? 2L : 0L) &&
        // No bundle of libcurl's own: a checked connection gets the shared store instead.
        set(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
        set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
        set(curl, CURLOPT_HTTPHEADER, headers.get()) &&
        set(curl, CURLOPT_HEADERFUNCTION, on_header) &&
        set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&exchange)) &&
        set(curl, CURLOPT_WRITEFUNCTION, on_body) &&
        set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    if (client.verify_tls) ok = ok && set(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    if (client.user_agent && !has_header(request, "User-Agent"))
        ok = ok && set(curl, CURLOPT_USERAGENT, client.user_agent->c_str());

    // An empty proxy text turns off libcurl's own reading of the environment as well.
    Proxy proxy;
    if (client.use_proxy) proxy = proxy_for(request.url);
    ok = ok && set(curl, CURLOPT_PROXY, proxy.url.c_str());
    if (!proxy.no_proxy.empty()) ok = ok && set(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

    if (request.body) {
        ok =
            ok &&
            set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
            set(curl, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST")
            ok = ok && set(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        ok = ok && set(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        ok = ok && set(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        ok = ok && set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) &&
             set(curl, CURLOPT_POSTFIELDS, "");
    } else {
        ok = ok && set(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!ok) return fail(unreachable);

    Transfer transfer(std::move(easy), std::move(multi));
    if (!transfer.ok()) return fail(unreachable);
    const CURLcode code = run(transfer, context);

    if (exchange.declared_too_large) return fail(too_large_text(service));
    if (!exchange.head_done) return fail(unreachable);
    const long status = exchange.status;
    if (status == 401 || status == 403)
        return fail("Сессия " + std::string(service) +
                    " недоступна. Войдите в его локальный клиент снова.");
    if (status == 429)
        return fail(std::string(service) + " временно ограничил обновления. Повторите позже.");
    if (status < 200 || status > 299)
        return fail(std::string(service) + ": HTTP " + std::to_string(status) + ".");
    if (exchange.body_too_large) return fail(too_large_text(service));
    if (code != CURLE_OK || exchange.out_of_memory)
        return fail("Не удалось прочитать ответ " + std::string(service) + ".");

    auto value = json::parse_json(exchange.body);
    if (!value) return fail(std::string(service) + " вернул неизвестный формат данных.");
    return std::move(*value);
}

} // namespace vornatil
