// The libcurl transport of HttpSource: one easy handle driven by a multi
// handle of its own, so that a body is pulled as opusfile reads it and the
// connection is kept for the next request. Needs libcurl built with OpenSSL.
//
// TLS: with verifyTls the peer and its name are checked against the
// certificates OpenSSL's default paths give, SSL_CERT_FILE and SSL_CERT_DIR
// when set (as SSL_CTX_set_default_verify_paths does), never a bundle built
// into libcurl. Proxy: only the one given (the environment's variables are
// read by the caller); https goes through it by CONNECT. No compression is
// asked for (a compressed body would spoil the ranges).
#ifndef TAVRO_SOURCE_HTTP_CURL_HPP
#define TAVRO_SOURCE_HTTP_CURL_HPP

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavro/source/http_errors.hpp"
#include "tavro/source/http_source.hpp"

namespace tavro {

namespace curl {

struct EasyFree {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiFree {
    void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// curl_global_init, once per process. Throws std::runtime_error with curl's
// sentence when it fails.
inline void globalInit() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl could not start: ") + curl_easy_strerror(code));
    }
}

// Appends line to list; throws std::bad_alloc when curl cannot.
inline void append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    list.release();
    list.reset(grown);
}

// The HttpFailure of a transfer that ended with code (see http_errors.hpp).
inline HttpFailure transferFailure(CURLcode code, long osErrno, const char* detail, double timeout) {
    HttpFailure f;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        char text[96];
        std::snprintf(text, sizeof text, "Timeout was reached: nothing received for %g s", timeout);
        f.kind = HttpFailure::Kind::Timeout;
        f.text = text;
        return f;
    }
    f.kind = HttpFailure::Kind::Transfer;
    f.text = curl_easy_strerror(code);
    const bool ownDetail = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                           code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR ||
                           code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CACERT_BADFILE ||
                           code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_CIPHER;
    if (ownDetail && detail != nullptr && detail[0] != '\0') {
        f.text += std::string(": ") + detail;
    } else if (osErrno != 0) {
        f.errnum = static_cast<int>(osErrno);
        f.text += std::string(": ") + std::strerror(f.errnum);
    }
    f.dropped = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                code == CURLE_GOT_NOTHING || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
    return f;
}

}  // namespace curl

class CurlTransport final : public HttpTransport {
public:
    // Throws std::bad_alloc when curl cannot make its handles,
    // std::runtime_error (with curl's sentence) when libcurl cannot start or
    // lacks HTTP, HTTPS or OpenSSL.
    explicit CurlTransport(const HttpOptions& options) : options_(options), timeout_(options.timeout) {
        curl::globalInit();
        easy_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!easy_ || !multi_) {
            throw std::bad_alloc();
        }
        configure(options);
    }
    ~CurlTransport() override { end(); }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    bool canMakeAnother() const noexcept override { return true; }
    // Throws as the constructor does.
    std::unique_ptr<HttpTransport> another() const override { return std::make_unique<CurlTransport>(options_); }

    bool begin(const HttpRequest& request, HttpAnswer& answer, HttpFailure& failure) override {
        drainSmallRest();
        end();
        answer = HttpAnswer();
        lines_.clear();
        headDone_ = false;
        buffer_.clear();
        taken_ = 0;
        received_ = 0;
        done_ = false;
        result_ = CURLE_OK;
        errbuf_[0] = '\0';
        curl::List headers;
        if (request.headers != nullptr) {
            for (const std::string& line : *request.headers) {
                // curl drops "Name:" with nothing after it; "Name;" sends it empty.
                const bool empty = line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0;
                curl::append(headers, empty ? line.substr(0, line.size() - 2) + ";" : line);
            }
        }
        char range[64] = "";
        if (request.range) {
            if (request.last >= 0) {
                std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(request.first),
                              static_cast<long long>(request.last));
            } else {
                std::snprintf(range, sizeof range, "%lld-", static_cast<long long>(request.first));
            }
        }
        if (!set(CURLOPT_URL, request.url.c_str(), failure) || !set(CURLOPT_HTTPHEADER, headers.get(), failure) ||
            !set(CURLOPT_RANGE, request.range ? range : static_cast<const char*>(nullptr), failure)) {
            return false;
        }
        headers_ = std::move(headers);
        const CURLMcode added = curl_multi_add_handle(multi_.get(), easy_.get());
        if (added != CURLM_OK) {
            failure = multiFailure(added);
            return false;
        }
        attached_ = true;
        progress_ = Clock::now();
        while (!headDone_ && !done_) {
            if (!pump(failure)) {
                return false;
            }
        }
        if (!headDone_ && result_ != CURLE_OK) {
            failure = ended();
            end();
            return false;
        }
        answer.lines = lines_;
        int status = 0;
        std::string reason;
        if (!lines_.empty() && http::statusLine(lines_[0], status, reason) && status >= 300 && status < 400) {
            // curl knows the absolute target once the head is in.
            char* target = nullptr;
            if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
                answer.redirect = target;
            }
        }
        return true;
    }

    long body(unsigned char* buf, std::size_t n, HttpFailure& failure) override {
        while (taken_ == buffer_.size() && !done_) {
            if (!attached_) {
                return 0;
            }
            if (!pump(failure)) {
                return -1;
            }
        }
        if (taken_ < buffer_.size()) {
            const std::size_t got = std::min(n, buffer_.size() - taken_);
            std::memcpy(buf, buffer_.data() + taken_, got);
            taken_ += got;
            if (taken_ == buffer_.size()) {
                buffer_.clear();
                taken_ = 0;
            }
            return static_cast<long>(got);
        }
        if (result_ != CURLE_OK) {
            failure = ended();
            return -1;
        }
        return 0;
    }

    void end() noexcept override {
        if (attached_) {
            curl_multi_remove_handle(multi_.get(), easy_.get());
            attached_ = false;
        }
    }

    void pause(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

private:
    using Clock = std::chrono::steady_clock;

    template <typename T>
    bool set(CURLoption option, T value, HttpFailure& failure) {
        const CURLcode code = curl_easy_setopt(easy_.get(), option, value);
        if (code != CURLE_OK) {
            failure = curl::transferFailure(code, 0, nullptr, timeout_);
            return false;
        }
        return true;
    }

    template <typename T>
    void require(CURLoption option, T value) {
        const CURLcode code = curl_easy_setopt(easy_.get(), option, value);
        if (code == CURLE_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        if (code != CURLE_OK) {
            throw std::runtime_error(std::string("libcurl cannot set up the transfer: ") + curl_easy_strerror(code));
        }
    }

    void configure(const HttpOptions& o) {
        require(CURLOPT_NOSIGNAL, 1L);
        require(CURLOPT_ERRORBUFFER, errbuf_);
        require(CURLOPT_PROTOCOLS_STR, "http,https");
        require(CURLOPT_FOLLOWLOCATION, 0L);  // the source follows, by its rules
        require(CURLOPT_USERAGENT, "tavro");
        require(CURLOPT_BUFFERSIZE, 128L * 1024);
        require(CURLOPT_TCP_KEEPALIVE, 1L);
        require(CURLOPT_HEADERFUNCTION, &CurlTransport::headerCb);
        require(CURLOPT_HEADERDATA, this);
        require(CURLOPT_WRITEFUNCTION, &CurlTransport::writeCb);
        require(CURLOPT_WRITEDATA, this);
        if (timeout_ > 0) {
            require(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ * 1000 + 0.5));
        }
        // "" : no proxy at all, not even one from the environment.
        const std::string proxy =
            o.proxyHost.empty() ? std::string() : "http://" + bracketed(o.proxyHost) + ":" + std::to_string(o.proxyPort);
        require(CURLOPT_PROXY, proxy.c_str());
        if (!o.proxyHost.empty() && !o.proxyUser.empty()) {
            require(CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
            require(CURLOPT_PROXYPASSWORD, o.proxyPass.c_str());
        }
        require(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        require(CURLOPT_SSL_VERIFYPEER, o.verifyTls ? 1L : 0L);
        require(CURLOPT_SSL_VERIFYHOST, o.verifyTls ? 2L : 0L);
        require(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        require(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        require(CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::sslContextCb);
    }

    static std::string bracketed(const std::string& host) {
        return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    }

    static CURLcode sslContextCb(CURL*, void* ctx, void*) {
        return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
    }

    static size_t headerCb(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<CurlTransport*>(self);
        const std::size_t n = size * count;
        std::string line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        t->progress_ = Clock::now();
        if (line.compare(0, 5, "HTTP/") == 0) {
            t->lines_.clear();  // a new answer: the one before was 1xx
        }
        if (!line.empty()) {
            t->lines_.push_back(std::move(line));
            return n;
        }
        int status = 0;
        std::string reason;
        if (!t->lines_.empty() && http::statusLine(t->lines_[0], status, reason) && status >= 200) {
            t->headDone_ = true;
        }
        return n;
    }

    static size_t writeCb(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<CurlTransport*>(self);
        const std::size_t n = size * count;
        t->headDone_ = true;
        t->progress_ = Clock::now();
        t->received_ += static_cast<int64_t>(n);
        try {
            t->buffer_.insert(t->buffer_.end(), data, data + n);
        } catch (const std::bad_alloc&) {
            return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
        }
        return n;
    }

    // One round of the multi handle: performs, then waits for the socket
    // when nothing came. false with failure filled on a timeout or a failure
    // of the multi handle itself.
    bool pump(HttpFailure& failure) {
        int running = 0;
        const std::size_t before = buffer_.size();
        const bool headBefore = headDone_;
        CURLMcode mc = curl_multi_perform(multi_.get(), &running);
        if (mc != CURLM_OK) {
            failure = multiFailure(mc);
            end();
            return false;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
                done_ = true;
                result_ = msg->data.result;
            }
        }
        if (done_ || buffer_.size() != before || headDone_ != headBefore) {
            return true;
        }
        int waitMs = 1000;
        if (timeout_ > 0) {
            const double left = timeout_ - std::chrono::duration<double>(Clock::now() - progress_).count();
            if (left <= 0) {
                failure = curl::transferFailure(CURLE_OPERATION_TIMEDOUT, 0, nullptr, timeout_);
                end();
                return false;
            }
            waitMs = std::min(waitMs, static_cast<int>(left * 1000) + 1);
        }
        mc = curl_multi_poll(multi_.get(), nullptr, 0, waitMs, nullptr);
        if (mc != CURLM_OK) {
            failure = multiFailure(mc);
            end();
            return false;
        }
        return true;
    }

    // The rest of an answer being left unread, when it is at most kDrain
    // bytes, read and dropped: the connection then stays open for the next
    // request (curl closes one whose answer is cut short).
    void drainSmallRest() {
        static constexpr int64_t kDrain = 64 * 1024;
        curl_off_t length = -1;
        if (!attached_ || done_ || curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
            length < 0 || length - received_ > kDrain) {
            return;
        }
        HttpFailure ignored;
        while (attached_ && !done_ && pump(ignored)) {
            buffer_.clear();
            taken_ = 0;
        }
    }

    // The failure of the transfer that ended with result_: a proxy's refusal
    // of CONNECT as "The proxy refused the tunnel: HTTP <status> <reason>"
    // (its status in the failure), else curl::transferFailure's.
    HttpFailure ended() const {
        long connect = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect) == CURLE_OK && connect >= 300) {
            HttpFailure f = http::statusFailure(static_cast<int>(connect), "");
            f.text = "The proxy refused the tunnel: " + f.text;
            return f;
        }
        long osErrno = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
        return curl::transferFailure(result_, osErrno, errbuf_, timeout_);
    }

    static HttpFailure multiFailure(CURLMcode code) {
        HttpFailure f;
        f.kind = HttpFailure::Kind::Transfer;
        f.text = curl_multi_strerror(code);
        return f;
    }

    HttpOptions options_;  // kept for another()
    double timeout_;
    curl::Easy easy_;
    curl::Multi multi_;
    curl::List headers_;  // of the request under way: curl reads them while it runs
    bool attached_ = false;
    bool headDone_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::vector<std::string> lines_;
    std::vector<unsigned char> buffer_;
    std::size_t taken_ = 0;
    int64_t received_ = 0;  // body bytes of the answer under way
    Clock::time_point progress_;
    char errbuf_[CURL_ERROR_SIZE] = "";
};

// An HttpSource over libcurl. Throws what the constructors of CurlTransport
// and HttpSource throw.
inline std::unique_ptr<HttpSource> openHttpSource(const std::string& url, const HttpOptions& options) {
    return std::make_unique<HttpSource>(std::make_unique<CurlTransport>(options), url, options);
}

}  // namespace tavro

#endif  // TAVRO_SOURCE_HTTP_CURL_HPP
