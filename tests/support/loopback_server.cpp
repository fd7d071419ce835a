#include "tests/support/loopback_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vornatil::test {

namespace {

// The loopback server is reached directly: a proxy set on the machine must not carry the tests'
// requests elsewhere. Tests of the proxy handling set the variables themselves.
[[maybe_unused]] const bool proxies_cleared = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    return true;
}();

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has. The casts matter because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // Other codes still get a phrase, so a test may script any status.
    default:
        return "Status";
    }
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Turns a failed set-up step into an exception, so a test does not go on with a half-built server.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("loopback server: ") + what);
}

// A throwaway certificate for 127.0.0.1 that no trust store knows.
std::pair<std::unique_ptr<SSL_CTX, SslCtxDeleter>, std::string> make_tls_context() {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The validity starts an hour in the past, which tolerates small clock differences, and ends
    // 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate's own key signs it: it is
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match the host against this extension, so both the address and localhost are listed.
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    check(san != nullptr, "subject alternative name");
    // X509_add_ext stores a copy, so the extension made above still has to be freed here.
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
    check(ctx != nullptr, "TLS context");
    // The context takes its own references to the certificate and the key, so the local owners may
    // release theirs on return.
    check(SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1, "use key");

    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // `data` points into the BIO's own memory; the string copies it before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return {std::move(ctx), std::string(data, static_cast<std::size_t>(size))};
}

// The results of a poll: the socket can be used, the time ran out, the peer hung up or poll
// failed, or the server is shutting down.
enum class Wait { ready, timeout, closed, stopped };

// One accepted socket, plain or TLS, non-blocking; every wait also watches the stop pipe and
// the peer's shutdown so that the server's destructor never waits on a silent client.
class Connection {
  public:
    // Takes over `fd` and closes it in the destructor; `stop_fd` is only watched and stays with
    // the server. A null `ctx` means plain HTTP.
    Connection(int fd, SSL_CTX* ctx, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {
        if (ctx) {
            ssl_.reset(SSL_new(ctx));
            if (ssl_) SSL_set_fd(ssl_.get(), fd_);
        }
    }
    ~Connection() {
        // The TLS object is released while its descriptor is still open; SSL_set_fd leaves closing
        // that descriptor to this class.
        ssl_.reset();
        close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket is non-blocking, so SSL_accept may need several rounds, with a wait between them.
    // A plain connection has nothing to negotiate and succeeds at once.
    bool handshake() {
        if (!ssl_) return true;
        for (;;) {
            const int rc = SSL_accept(ssl_.get());
            if (rc == 1) return true;
            if (!retry(SSL_get_error(ssl_.get(), rc))) return false;
        }
    }

    // Appends what arrives; false on end of stream, error or stop.
    bool read_some(std::string& into) {
        char buffer[65536];
        for (;;) {
            if (ssl_) {
                const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<std::size_t>(n));
                    return true;
                }
                // TLS may have to write before it can read, so the wait follows the direction
                // OpenSSL asks for and not always POLLIN.
                if (!retry(SSL_get_error(ssl_.get(), n))) return false;
            } else {
                const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    into.append(buffer, static_cast<std::size_t>(n));
                    return true;
                }
                // Zero means the peer closed its sending side, and errno says nothing in that
                // case.
                if (n == 0) return false;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
                if (wait_io(POLLIN, -1) != Wait::ready) return false;
            }
        }
    }

    // Returns true only when all bytes were handed over; on an error or a stop, part of them may
    // already have gone out.
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // Pieces of at most 65536 bytes also keep the length within the int that SSL_write
            // takes. After a wait, `bytes` is unchanged, so SSL_write is repeated with the same
            // arguments, as OpenSSL requires.
            const std::size_t part = std::min<std::size_t>(bytes.size(), 1 << 16);
            if (ssl_) {
                const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(part));
                if (n > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (!retry(SSL_get_error(ssl_.get(), n))) return false;
            } else {
                const ssize_t n = send(fd_, bytes.data(), part, MSG_NOSIGNAL);
                if (n > 0) {
                    bytes.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
                if (wait_io(POLLOUT, -1) != Wait::ready) return false;
            }
        }
        return true;
    }

    // Sleeps up to `timeout` (forever when negative) without reading; ends early when the
    // client shuts its side or the server stops.
    Wait idle(int timeout_ms) {
        for (;;) {
            // POLLIN is not requested for the client socket, so data the client sends does not end
            // the sleep; it stays in the socket for the next read.
            pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
            const int rc = poll(fds, 2, timeout_ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return Wait::closed;
            if (rc == 0) return Wait::timeout;
            if (fds[1].revents) return Wait::stopped;
            return Wait::closed;
        }
    }

  private:
    // True means the socket became ready and the caller should repeat the same call.
    bool retry(int ssl_error) {
        if (ssl_error == SSL_ERROR_WANT_READ) return wait_io(POLLIN, -1) == Wait::ready;
        if (ssl_error == SSL_ERROR_WANT_WRITE) return wait_io(POLLOUT, -1) == Wait::ready;
        // OpenSSL keeps its errors in a queue per thread; leftovers could distort the result of a
        // later SSL_get_error.
        ERR_clear_error();
        return false;
    }

    Wait wait_io(short events, int timeout_ms) {
        for (;;) {
            pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
            const int rc = poll(fds, 2, timeout_ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return Wait::closed;
            if (rc == 0) return Wait::timeout;
            // The stop pipe is checked first, so a busy client cannot delay the shutdown.
            if (fds[1].revents) return Wait::stopped;
            return Wait::ready; // errors and hang-ups surface in the next read or write
        }
    }

    int fd_;
    int stop_fd_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
};

// Splits a head ("GET / HTTP/1.1\r\nName: value\r\n...") into the record's fields.
void parse_head(std::string_view head, RecordedRequest& request) {
    std::size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a". Without a second space the target runs to the end of the line; without any space the
    // whole line is the method and the target stays unset.
    const std::size_t sp2 = first.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    if (sp1 != std::string_view::npos)
        request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        line_end = head.find("\r\n", pos);
        // The caller cuts the head before the blank line, so the last header has no line ending of
        // its own.
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(pos, line_end - pos);
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped. Order, duplicates and the case of names are kept;
        // only the value is trimmed.
        if (colon != std::string_view::npos)
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim(line.substr(colon + 1))));
        pos = line_end + 2;
    }
}

} // namespace

// The first match wins, whatever its case. `found` tells a header with an empty value from a
// missing one, as both return an empty string.
std::string RecordedRequest::header(std::string_view name, bool* found) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            if (found) *found = true;
            return value;
        }
    }
    if (found) *found = false;
    return {};
}

// `extra_headers` are whole "Name: value" lines without line ending. Content-Length is always
// written from the body's size, so the client knows where the reply ends on a connection that
// stays open.
ScriptedReply http_reply(int status, std::string body, std::vector<std::string> extra_headers) {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& line : extra_headers)
        bytes += line + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return ScriptedReply{.bytes = std::move(bytes)};
}

ScriptedReply chunked_reply(int status, std::string body) {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                        "\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
    constexpr std::size_t chunk = 65536;
    // A body of 70000 bytes becomes a chunk of size "10000" (65536 in hex) and one of "1170"
    // (4464). An empty body skips the loop and sends just the closing zero chunk.
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, body.size() - pos);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        bytes += size;
        bytes.append(body, pos, n);
        bytes += "\r\n";
    }
    bytes += "0\r\n\r\n";
    return ScriptedReply{.bytes = std::move(bytes)};
}

// State shared by the acceptor, the workers and the test thread. `mutex` guards `requests` and
// `workers`, and the counters are atomic; the constructor sets the other fields before the
// acceptor starts.
struct LoopbackServer::Impl {
    Handler handler;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::uint16_t port = 0;
    bool tls = false;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ssl_ctx;
    std::string certificate;

    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::vector<std::thread> workers;
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    std::thread acceptor;

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop byte is never read, so the pipe stays readable and one byte wakes every
            // thread that polls it.
            if (fds[1].revents) return;
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            // Both counters rise before the worker exists, so its decrement cannot come first and
            // take `open` below zero.
            ++accepted;
            ++open;
            std::lock_guard lock(mutex);
            workers.emplace_back([this, fd] {
                serve(fd);
                // By now serve has returned and its Connection has closed the socket, so a count
                // of zero means the sockets are closed.
                --open;
            });
        }
    }

    void serve(int fd) {
        Connection connection(fd, ssl_ctx.get(), stop_pipe[0]);
        if (!connection.handshake()) {
            // After a failed handshake the socket is held until the client hangs up or the server
            // stops.
            connection.idle(-1);
            return;
        }
        // Lives across requests: bytes read beyond one request are the start of the next.
        std::string buffer;
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (!connection.read_some(buffer)) return;
            }
            RecordedRequest request;
            parse_head(std::string_view(buffer).substr(0, head_end), request);
            std::size_t body_size = 0;
            // Without this header the body counts as empty. A value that is not wholly a number,
            // such as "12x", or that overflows ends the connection without a reply or a record.
            if (const std::string length = request.header("Content-Length"); !length.empty()) {
                const auto [end, error] =
                    std::from_chars(length.data(), length.data() + length.size(), body_size);
                if (error != std::errc() || end != length.data() + length.size()) return;
            }
            // A client that sent this header may hold its body back until it sees the interim
            // reply, so that must go out before the body is read.
            if (iequals(request.header("Expect"), "100-continue") &&
                !connection.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                return;
            // The 4 is the blank line's "\r\n\r\n": a head of 40 bytes and a body of 5 make 49 in
            // all.
            const std::size_t total = head_end + 4 + body_size;
            while (buffer.size() < total) {
                if (!connection.read_some(buffer)) return;
            }
            request.raw = buffer.substr(0, total);
            request.body = buffer.substr(head_end + 4, body_size);
            buffer.erase(0, total);

            ScriptedReply reply;
            try {
                {
                    // The request is recorded before the handler runs, so a test sees it even
                    // while the handler blocks or after it throws. The lock is released first, so
                    // the handler may call requests(). Handlers of different connections can run
                    // at the same time.
                    std::lock_guard lock(mutex);
                    requests.push_back(request);
                }
                reply = handler(request);
            } catch (...) {
                // An exception from the handler closes the connection without a reply and does not
                // reach the thread's edge, where it would end the process.
                return;
            }
            if (reply.close_without_reply) return;
            if (reply.delay.count() > 0) {
                const Wait waited = connection.idle(static_cast<int>(reply.delay.count()));
                // Only a full delay leads to the reply; a client that hung up or a stopping server
                // ends the connection here.
                if (waited != Wait::timeout) return;
            }
            if (!connection.write_all(reply.bytes)) return;
            if (reply.close_after) return;
            if (reply.stall_after) {
                // Keeps the connection open and silent after the scripted bytes, which may be an
                // incomplete reply, until the client hangs up or the server stops.
                connection.idle(-1);
                return;
            }
        }
    }
};

LoopbackServer::LoopbackServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
    // A client that hangs up mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    impl_->tls = tls;
    if (tls) std::tie(impl_->ssl_ctx, impl_->certificate) = make_tls_context();
    check(pipe2(impl_->stop_pipe, O_CLOEXEC) == 0, "pipe");
    impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(impl_->listen_fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers in parallel tests do not collide;
    // getsockname below reads the choice.
    address.sin_port = 0;
    check(bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
          "bind");
    check(listen(impl_->listen_fd, 64) == 0, "listen");
    socklen_t length = sizeof address;
    getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    // Started last, because accept_loop reads the descriptors and the TLS context without a lock.
    // From here the kernel's choice of port is already known to callers.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(impl_->stop_pipe[1], &byte, 1);
    // The acceptor goes first: once it has ended, no new worker can be added to the list taken
    // below. Joining the workers also waits for a handler that is still running, so a handler must
    // not block forever.
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        workers.swap(impl_->workers);
    }
    for (auto& worker : workers)
        worker.join();
    // The descriptors are closed only now, since the threads were polling them until they were
    // joined.
    close(impl_->listen_fd);
    close(impl_->stop_pipe[0]);
    close(impl_->stop_pipe[1]);
}

std::uint16_t LoopbackServer::port() const {
    return impl_->port;
}

std::string LoopbackServer::origin() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Returns a copy, so the caller can go through it while workers add more.
std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Counts accepted connections over the server's life, including those since closed and those whose
// TLS handshake failed.
int LoopbackServer::connections() const {
    return impl_->accepted.load();
}

int LoopbackServer::open_connections() const {
    return impl_->open.load();
}

// Empty for a plain server; with TLS it is the PEM text a client can be told to trust.
std::string LoopbackServer::certificate_pem() const {
    return impl_->certificate;
}

} // namespace vornatil::test
