// An HTTP(S) URL as a byte source, read by Range requests through an
// HttpTransport (http_curl.hpp gives the libcurl one; a test or fuzz target
// may give its own).
//
// What the source decides, once, for every transport:
// - Opening sends "Range: bytes=0-<n>". A 206 with a total length makes the
//   source seekable: every later read asks for the bytes from where it is,
//   in pieces of 16 KiB after a seek, doubling while the reads go on in
//   order, up to 8 MiB, so that a seek costs a small request and a read
//   front to back a few large ones, on one connection. A 200 (the server
//   ignores ranges) is read front to back as an unseekable stream; so is a
//   206 without a total, asked again without a range.
// - A forward seek of up to 64 KiB inside the answer under way reads on
//   instead of asking again.
// - Redirects (301, 302, 303, 307, 308) are followed up to kMaxRedirects a
//   request; one from https to http is refused, never followed. The headers
//   given are sent on every request to the origin (scheme, host, port) of the
//   URL given, and not to another origin a redirect leads to. Where the
//   redirects end is where the later requests go.
// - A dropped connection or a 5xx answer is tried again, after 0.25 s, then
//   twice as long each time (at most 8 s), from the byte reached, up to
//   `retries` times in a row without a byte received; an unseekable stream
//   is not (it cannot resume). A resumed answer must carry the same total
//   length.
// Messages: "Could not open <url>: <sentence>" from the constructor, the
// sentences of http_errors.hpp from failure() after a failed read.
#ifndef TAVRO_SOURCE_HTTP_SOURCE_HPP
#define TAVRO_SOURCE_HTTP_SOURCE_HPP

#include <opusfile.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavro/failures.hpp"
#include "tavro/source/http_errors.hpp"
#include "tavro/source/source.hpp"
#include "tavro/source/sources.hpp"

namespace tavro {

constexpr int kMaxRedirects = 10;

struct HttpOptions {
    std::vector<std::string> headers;  // "Name: value" lines, made by headerLine()
    double timeout = 30.0;             // seconds without a byte before giving up; <= 0: none
    int retries = 3;                   // see above; >= 0
    double backoff = 0.25;             // seconds before the first retry
    std::string proxyHost;             // empty: no proxy
    int proxyPort = 8080;
    std::string proxyUser;  // with proxyPass: proxy authentication
    std::string proxyPass;
    bool verifyTls = true;
};

// One request: GET url with the headers, for bytes [first, last] (last < 0:
// to the end) when range is set, for the whole resource otherwise.
struct HttpRequest {
    std::string url;
    const std::vector<std::string>* headers = nullptr;  // may be null: none
    bool range = true;
    int64_t first = 0;
    int64_t last = -1;
};

// The head of the final answer to a request (no 1xx, no proxy's CONNECT
// answer): its status line and header lines without line ends, and the
// absolute URL a redirect points at (empty when none).
struct HttpAnswer {
    std::vector<std::string> lines;
    std::string redirect;
};

// The network side of an HttpSource. One transfer at a time; not
// thread-safe. Every function reports a failure by filling the HttpFailure
// given (see http_errors.hpp) and never throws but std::bad_alloc.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Ends any transfer under way, sends request and waits for the head of
    // its answer. false (failure filled) when no head came.
    virtual bool begin(const HttpRequest& request, HttpAnswer& answer, HttpFailure& failure) = 0;
    // Up to n > 0 bytes of the current answer's body into buf: the count,
    // 0 at the end of the body, -1 with failure filled.
    virtual long body(unsigned char* buf, std::size_t n, HttpFailure& failure) = 0;
    // Ends the current transfer, if any.
    virtual void end() noexcept = 0;
    // Waits that many seconds before a retry.
    virtual void pause(double seconds) = 0;
    // Whether another() makes a transport (a fake one of a test need not).
    // Throws nothing.
    virtual bool canMakeAnother() const noexcept { return false; }
    // A new transport made as this one was, for a second source over the
    // same URL (owned by the caller); null when canMakeAnother() is false.
    // Reads only what was fixed at construction, so any thread may call it
    // while another uses this one. Throws what the transport's constructor
    // throws.
    virtual std::unique_ptr<HttpTransport> another() const { return nullptr; }
};

namespace http {

inline bool equalNoCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

inline std::string trim(const std::string& s) {
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) {
        ++a;
    }
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) {
        --b;
    }
    return s.substr(a, b - a);
}

// The value of the first header called name (any case), trimmed; false when
// there is none. lines[0] is the status line.
inline bool header(const std::vector<std::string>& lines, const char* name, std::string& value) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon != std::string::npos && equalNoCase(trim(lines[i].substr(0, colon)), name)) {
            value = trim(lines[i].substr(colon + 1));
            return true;
        }
    }
    return false;
}

// Decimal digits [at, end) of s as a non-negative int64_t; false when there
// are none, another byte, or more than int64_t holds.
inline bool number(const std::string& s, std::size_t at, std::size_t end, int64_t& out) {
    if (at >= end || end > s.size()) {
        return false;
    }
    int64_t v = 0;
    for (std::size_t i = at; i < end; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        const int d = s[i] - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// "HTTP/<version> <code>[ <reason>]": the code (100 to 999) and the reason;
// false for anything else.
inline bool statusLine(const std::string& line, int& status, std::string& reason) {
    if (line.compare(0, 5, "HTTP/") != 0) {
        return false;
    }
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) {
        return false;
    }
    std::size_t end = line.find(' ', sp + 1);
    if (end == std::string::npos) {
        end = trim(line).size();
    }
    int64_t code = 0;
    if (end != sp + 4 || !number(line, sp + 1, end, code) || code < 100) {
        return false;
    }
    status = static_cast<int>(code);
    reason = end < line.size() ? trim(line.substr(end + 1)) : std::string();
    return true;
}

// "bytes <first>-<last>/<total>" or "bytes */<total>" (total "*": -1);
// first = last = -1 for the second form. false for anything else, or
// last < first, or total <= last.
inline bool contentRange(const std::string& value, int64_t& first, int64_t& last, int64_t& total) {
    if (value.compare(0, 6, "bytes ") != 0) {
        return false;
    }
    const std::size_t slash = value.find('/', 6);
    if (slash == std::string::npos) {
        return false;
    }
    if (value.compare(slash + 1, std::string::npos, "*") == 0) {
        total = -1;
    } else if (!number(value, slash + 1, value.size(), total)) {
        return false;
    }
    if (value.compare(6, slash - 6, "*") == 0) {
        first = last = -1;
        return total >= 0;
    }
    const std::size_t dash = value.find('-', 6);
    if (dash == std::string::npos || dash > slash || !number(value, 6, dash, first) ||
        !number(value, dash + 1, slash, last) || last < first) {
        return false;
    }
    return total < 0 || last < total;
}

// The standard reason phrase of the statuses a server commonly sends
// without one (HTTP/2 has none); empty for others.
inline const char* standardReason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

inline HttpFailure statusFailure(int status, const std::string& reason) {
    HttpFailure f;
    f.kind = HttpFailure::Kind::Status;
    f.status = status;
    const std::string why = reason.empty() ? standardReason(status) : reason;
    f.text = "HTTP " + std::to_string(status) + (why.empty() ? "" : " " + why);
    return f;
}

inline HttpFailure protocolFailure(std::string text) {
    HttpFailure f;
    f.kind = HttpFailure::Kind::Protocol;
    f.text = std::move(text);
    return f;
}

// "scheme://authority" of url, the scheme in lower case; the user
// information is left out. Empty for a URL without "://".
inline std::string origin(const std::string& url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos) {
        return {};
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t end = url.find_first_of("/?#", colon + 3);
    if (end == std::string::npos) {
        end = url.size();
    }
    std::string authority = url.substr(colon + 3, end - colon - 3);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    for (char& c : authority) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme + "://" + authority;
}

inline bool isHttps(const std::string& url) { return origin(url).compare(0, 8, "https://") == 0; }

}  // namespace http

// "Name: value", the line an HttpOptions header is sent as. Throws
// std::invalid_argument "header name <name> is not a token" (the name as
// Python's repr shows a plain str, in single quotes) when name is empty or
// holds a byte other than RFC 9110's token characters, and "the value of
// header <name> holds a line break or a NUL byte" for a value with CR, LF or
// NUL. The value never appears in a message. Throws std::bad_alloc.
inline std::string headerLine(const std::string& name, const std::string& value) {
    static const char kTokenExtra[] = "!#$%&'*+-.^_`|~";
    bool token = !name.empty();
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        token = token && (std::isalnum(u) != 0 || (c != '\0' && std::string(kTokenExtra).find(c) != std::string::npos));
    }
    if (!token) {
        std::string shown;
        for (const char c : name) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f || c == '\'' || c == '\\') {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", u);
                shown += esc;
            } else {
                shown += c;
            }
        }
        throw std::invalid_argument("header name '" + shown + "' is not a token");
    }
    if (http::equalNoCase(name, "Range")) {
        throw std::invalid_argument("header 'Range' is tavro's own");
    }
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw std::invalid_argument("the value of header '" + name + "' holds a line break or a NUL byte");
    }
    return name + ": " + http::trim(value);
}

class HttpSource final : public Source {
public:
    static constexpr int64_t kFirstPiece = 16 * 1024;
    static constexpr int64_t kLastPiece = 8 * 1024 * 1024;
    static constexpr int64_t kReadOn = 64 * 1024;
    static constexpr double kLongestPause = 8.0;

    // Opens url through transport (taken over): the first request and the
    // head of its answer, following redirects and retrying as above.
    // Throws std::invalid_argument "embedded null byte" for a NUL in url or
    // a proxy option; HttpError "Could not open <url>: <sentence>" (the URL
    // as displayUrl shows it) when the answer is not the stream or the
    // transfer failed; std::bad_alloc.
    HttpSource(std::unique_ptr<HttpTransport> transport, const std::string& url, HttpOptions options)
        : transport_(std::move(transport)), options_(std::move(options)), given_(url), url_(url),
          display_(displayUrl(url)), origin_(http::origin(url)) {
        rejectEmbeddedNul(url);
        rejectEmbeddedNul(options_.proxyHost);
        rejectEmbeddedNul(options_.proxyUser);
        rejectEmbeddedNul(options_.proxyPass);
        open();
        cb_.read = &HttpSource::readCb;
        if (seekable_) {
            cb_.seek = &HttpSource::seekCb;
            cb_.tell = &HttpSource::tellCb;
        }
        stream_ = this;
    }
    ~HttpSource() override { transport_->end(); }

    bool seekable() const noexcept { return seekable_; }
    int64_t size() const noexcept { return size_; }
    // The total length, or an unseekable answer's Content-Length; -1 when
    // the server gave neither.
    int64_t length() const noexcept override { return size_; }
    bool readsInOrder() const noexcept override { return true; }
    const std::string& display() const noexcept { return display_; }
    // The last failure of a read (kind None before any).
    const HttpFailure& lastFailure() const noexcept { return failure_; }
    // Every failure of a read is copied to *sink too (null: not), which the
    // caller keeps alive for the life of the source: a reader that fails to
    // open destroys its source, and the failure is then still there.
    void reportTo(HttpFailure* sink) noexcept { sink_ = sink; }
    std::string failure() const override { return failure_.text; }

    // A second source over the URL given (its redirects followed again), with
    // the same options and a transport of its own, for a seekable source
    // whose transport can make another. Throws as the constructor does.
    std::unique_ptr<Source> reopen() const override {
        if (!reopenable()) {
            return nullptr;
        }
        return std::make_unique<HttpSource>(transport_->another(), given_, options_);
    }
    bool reopenable() const noexcept override { return seekable_ && transport_->canMakeAnother(); }

    // Reads up to n bytes at the source's position; the count, 0 at the end,
    // -1 after a failure (failure() says which). Never throws but
    // std::bad_alloc.
    long read(unsigned char* buf, std::size_t n) {
        if (n == 0) {
            return 0;
        }
        for (;;) {
            if (seekable_ && pos_ >= size_) {
                return 0;
            }
            HttpFailure f;
            if (active_ && streamPos_ != pos_ && !readOn(f)) {
                if (!again(f)) {
                    return -1;
                }
                continue;
            }
            if (!active_) {
                if (!seekable_) {
                    return 0;  // the one answer has ended
                }
                if (!fetch(pos_, f)) {
                    failed(f);
                    return -1;
                }
            }
            const long got = transport_->body(buf, n, f);
            if (got > 0) {
                pos_ += got;
                streamPos_ += got;
                attempts_ = 0;
                return got;
            }
            active_ = false;
            if (got == 0 && (!seekable_ || streamPos_ >= answerEnd_)) {
                if (!seekable_) {
                    return 0;
                }
                continue;  // the next piece
            }
            if (got == 0) {
                f.kind = HttpFailure::Kind::Transfer;
                f.dropped = true;
                f.text = "The answer ended before its length";
            }
            if (!again(f)) {
                return -1;
            }
        }
    }

    // Moves the position (opusfile's seek: SEEK_SET, SEEK_CUR, SEEK_END).
    // 0, or -1 for a position before 0 or beyond int64_t, another whence, or
    // an unseekable source.
    int seek(int64_t offset, int whence) noexcept {
        int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = pos_;
        } else if (whence == SEEK_END) {
            base = size_;
        } else if (whence != SEEK_SET) {
            return -1;
        }
        if (!seekable_ || (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
            return -1;
        }
        pos_ = base + offset;
        return 0;
    }
    int64_t tell() const noexcept { return pos_; }

private:
    // opusfile is C: nothing may be thrown through it.
    static int readCb(void* stream, unsigned char* ptr, int nbytes) {
        auto* self = static_cast<HttpSource*>(stream);
        try {
            return static_cast<int>(self->read(ptr, nbytes > 0 ? static_cast<std::size_t>(nbytes) : 0));
        } catch (const std::bad_alloc&) {
            HttpFailure f;
            f.kind = HttpFailure::Kind::Transfer;
            f.text = "Out of memory";  // short enough to need no allocation
            self->failed(f);
            return -1;
        }
    }
    static int seekCb(void* stream, opus_int64 offset, int whence) {
        return static_cast<HttpSource*>(stream)->seek(offset, whence);
    }
    static opus_int64 tellCb(void* stream) { return static_cast<HttpSource*>(stream)->tell(); }

    void failed(const HttpFailure& f) {
        failure_ = f;
        if (sink_ != nullptr) {
            *sink_ = f;
        }
    }

    void open() {
        HttpFailure f;
        if (!fetch(0, f)) {
            throw HttpError("Could not open " + display_ + ": " + f.text, f);
        }
    }

    // After the failure f of a read: true when it is to be tried again (the
    // pause made), false with failure_ set otherwise.
    bool again(const HttpFailure& f) {
        transport_->end();
        active_ = false;
        if (!seekable_ || !f.retryable() || attempts_ >= options_.retries) {
            failed(f);
            return false;
        }
        pauseBeforeRetry();
        return true;
    }

    void pauseBeforeRetry() {
        double wait = options_.backoff;
        for (int i = 0; i < attempts_ && wait < kLongestPause; ++i) {
            wait *= 2;
        }
        ++attempts_;
        transport_->pause(std::min(wait, kLongestPause));
    }

    // Reads on from streamPos_ to pos_ inside the current answer when that is
    // near; else ends it. false with f filled after a failure.
    bool readOn(HttpFailure& f) {
        if (pos_ < streamPos_ || pos_ - streamPos_ > kReadOn || pos_ >= answerEnd_) {
            transport_->end();
            active_ = false;
            return true;
        }
        unsigned char skip[4096];
        while (streamPos_ < pos_) {
            const auto want = static_cast<std::size_t>(std::min<int64_t>(pos_ - streamPos_, sizeof skip));
            const long got = transport_->body(skip, want, f);
            if (got <= 0) {
                if (got == 0) {
                    transport_->end();
                    active_ = false;
                    return true;
                }
                return false;
            }
            streamPos_ += got;
        }
        return true;
    }

    // The request for the bytes from `from`, followed through redirects and
    // retried: true with the answer's body under way, false with f filled.
    bool fetch(int64_t from, HttpFailure& f) {
        piece_ = (from == answerEnd_ && from > 0) ? std::min(piece_ * 2, kLastPiece) : kFirstPiece;
        bool range = opened_ ? true : !noTotal_;
        for (;;) {
            HttpRequest request;
            request.url = url_;
            request.headers = http::origin(url_) == origin_ ? &options_.headers : nullptr;
            request.range = range;
            request.first = from;
            request.last = from + piece_ - 1;
            if (size_ >= 0 && request.last >= size_) {
                request.last = size_ - 1;
            }
            int redirects = 0;
            HttpAnswer answer;
            bool ok = transport_->begin(request, answer, f);
            while (ok && isRedirect(answer)) {
                if (!redirected(answer, redirects, f)) {
                    transport_->end();
                    return false;
                }
                request.url = url_;
                request.headers = http::origin(url_) == origin_ ? &options_.headers : nullptr;
                answer = HttpAnswer();
                ok = transport_->begin(request, answer, f);
            }
            if (ok && accept(answer, request, f)) {
                active_ = size_ != 0 || !seekable_;
                if (!active_) {
                    transport_->end();
                }
                return true;
            }
            transport_->end();
            active_ = false;
            if (ok && !opened_ && noTotal_ && range) {
                range = false;  // a 206 without a total: ask for the whole
                continue;
            }
            if (!f.retryable() || attempts_ >= options_.retries) {
                return false;
            }
            pauseBeforeRetry();
        }
    }

    static bool isRedirect(const HttpAnswer& a) {
        int status = 0;
        std::string reason;
        if (a.lines.empty() || !http::statusLine(a.lines[0], status, reason)) {
            return false;
        }
        return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
               !a.redirect.empty();
    }

    // Takes the redirect of a: false with f filled when it is one too many
    // or leaves https for http.
    bool redirected(const HttpAnswer& a, int& redirects, HttpFailure& f) {
        if (++redirects > kMaxRedirects) {
            f = http::protocolFailure("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
            return false;
        }
        if (a.redirect.find('\0') != std::string::npos) {
            f = http::protocolFailure("A redirect to a URL with a NUL byte");
            return false;
        }
        if (http::isHttps(url_) && !http::isHttps(a.redirect)) {
            f = http::protocolFailure("Refused a redirect from https to " + displayUrl(a.redirect));
            return false;
        }
        url_ = a.redirect;
        return true;
    }

    // Checks the answer to request; true when its body is the bytes asked
    // for (the source's shape set by the first), false with f filled.
    bool accept(const HttpAnswer& a, const HttpRequest& request, HttpFailure& f) {
        int status = 0;
        std::string reason;
        if (a.lines.empty() || !http::statusLine(a.lines[0], status, reason)) {
            f = http::protocolFailure("The server sent no HTTP status line");
            return false;
        }
        std::string value;
        int64_t first = -1;
        int64_t last = -1;
        int64_t total = -1;
        const bool ranged = status == 206 || status == 416;
        if (ranged && !(http::header(a.lines, "Content-Range", value) && http::contentRange(value, first, last, total))) {
            f = http::protocolFailure("The server answered a range request with no valid Content-Range");
            return false;
        }
        if (!opened_) {
            return acceptFirst(a, status, reason, first, last, total, f);
        }
        if (status != 206) {
            f = status == 200 ? http::protocolFailure("The server answered a range request with the whole resource")
                              : http::statusFailure(status, reason);
            return false;
        }
        if (total != size_) {
            f = http::protocolFailure("The resource changed size from " + std::to_string(size_) + " to " +
                                      (total < 0 ? std::string("an unknown number of") : std::to_string(total)) +
                                      " bytes");
            return false;
        }
        if (first != request.first) {
            f = http::protocolFailure("The server answered a range request with bytes " + std::to_string(first) +
                                      "-" + std::to_string(last));
            return false;
        }
        streamPos_ = first;
        answerEnd_ = last + 1;
        return true;
    }

    bool acceptFirst(const HttpAnswer& a, int status, const std::string& reason, int64_t first, int64_t last,
                     int64_t total, HttpFailure& f) {
        std::string value;
        if (status == 206 && first == 0 && total < 0) {
            noTotal_ = true;
            f = http::protocolFailure("The server answered a range request without a total length");
            return false;
        }
        if (status == 206 && first == 0) {
            seekable_ = true;
            size_ = total;
            streamPos_ = 0;
            answerEnd_ = last + 1;
        } else if (status == 416 && first < 0 && total == 0) {
            seekable_ = true;  // an empty resource
            size_ = 0;
            streamPos_ = answerEnd_ = 0;
        } else if (status == 200) {
            int64_t length = -1;
            if (http::header(a.lines, "Content-Length", value) && !http::number(value, 0, value.size(), length)) {
                length = -1;
            }
            seekable_ = false;
            size_ = length;
            streamPos_ = 0;
            answerEnd_ = length;
        } else if (status == 206) {
            f = http::protocolFailure("The server answered a range request with bytes " + std::to_string(first) +
                                      "-" + std::to_string(last));
            return false;
        } else {
            f = http::statusFailure(status, reason);
            return false;
        }
        opened_ = true;
        return true;
    }

    std::unique_ptr<HttpTransport> transport_;
    HttpOptions options_;
    std::string given_;  // the URL given
    std::string url_;  // where requests go: the URL given, or where its redirects led
    std::string display_;
    std::string origin_;  // of the URL given: the headers go there only
    bool opened_ = false;
    bool noTotal_ = false;
    bool seekable_ = false;
    bool active_ = false;     // an answer's body is under way
    int64_t size_ = -1;       // total length; -1 unknown (unseekable only)
    int64_t pos_ = 0;         // the position opusfile sees
    int64_t streamPos_ = 0;   // the offset of the next byte of the answer under way
    int64_t answerEnd_ = -1;  // the offset its body ends at; -1 unknown
    int64_t piece_ = kFirstPiece;
    int attempts_ = 0;  // retries since the last byte received
    HttpFailure failure_;
    HttpFailure* sink_ = nullptr;
};

}  // namespace tavro

#endif  // TAVRO_SOURCE_HTTP_SOURCE_HPP
