// An HTTP(S) URL as a byte source (libopusurl), kept apart from sources.hpp
// so that code without libopusurl can use the others.
#ifndef TAVRO_URL_SOURCE_HPP
#define TAVRO_URL_SOURCE_HPP

#include <opusfile.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/source.hpp"
#include "tavro/sources.hpp"

namespace tavro {

struct UrlOptions {
    std::string proxyHost;  // empty: no proxy
    int32_t proxyPort = 8080;
    std::string proxyUser;  // with proxyPass: proxy authentication
    std::string proxyPass;
    bool verifyTls = true;
};

class UrlSource final : public Source {
public:
    // Connects to url (and reads the answer's headers).
    // Throws std::invalid_argument "embedded null byte" when url or an option
    // holds a NUL byte; SourceError "Could not open <url>: <sentence>" (the
    // URL in its display form) when opusfile cannot reach it.
    UrlSource(const std::string& url, const UrlOptions& options) : url_(url), options_(options) {
        rejectEmbeddedNul(url);
        rejectEmbeddedNul(options.proxyHost);
        rejectEmbeddedNul(options.proxyUser);
        rejectEmbeddedNul(options.proxyPass);
        const char* host = options.proxyHost.empty() ? nullptr : options.proxyHost.c_str();
        const bool auth = host != nullptr && !options.proxyUser.empty();
        stream_ = op_url_stream_create(
            &cb_, url.c_str(), OP_HTTP_PROXY_HOST(host), OP_HTTP_PROXY_PORT(options.proxyPort),
            OP_HTTP_PROXY_USER(auth ? options.proxyUser.c_str() : nullptr),
            OP_HTTP_PROXY_PASS(auth ? options.proxyPass.c_str() : nullptr),
            OP_SSL_SKIP_CERTIFICATE_CHECK(options.verifyTls ? 0 : 1), static_cast<const char*>(nullptr));
        if (stream_ == nullptr) {
            throw SourceError("Could not open " + displaySource(url) + ": " + ERR2STR(OP_EFAULT));
        }
    }
    ~UrlSource() override {
        if (cb_.close != nullptr) {
            cb_.close(stream_);
        }
    }

    // A second connection to the same URL with the same options; throws as
    // the constructor does.
    std::unique_ptr<Source> reopen() const override { return std::make_unique<UrlSource>(url_, options_); }
    bool reopenable() const noexcept override { return true; }

private:
    std::string url_;
    UrlOptions options_;
};

}  // namespace tavro

#endif  // TAVRO_URL_SOURCE_HPP
