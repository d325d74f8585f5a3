// What went wrong with an HTTP(S) source, as data and as an exception.
//
// The sentences (HttpFailure::text), decided here once:
//   "HTTP <status> <reason>"            an answer that is not the stream
//                                      ("HTTP 404 Not Found"); the reason is
//                                      the server's own phrase, or the
//                                      standard one when the server sends
//                                      none (HTTP/2), or nothing
//   "<curl's sentence>: <detail>"       a transfer that failed: curl's
//                                      sentence for its code, then the
//                                      system's for errno when there is one
//                                      ("Couldn't connect to server:
//                                      Connection refused"), or curl's own
//                                      detail for host names and TLS ("SSL
//                                      peer certificate or SSH remote key was
//                                      not OK: SSL certificate problem:
//                                      self-signed certificate")
//   "The proxy refused the tunnel: HTTP <status> <reason>"
//                                      a proxy's answer to CONNECT (https)
//   "Timeout was reached: nothing received for <s> s"
//   "Too many redirects (more than <n>)"
//   "Refused a redirect from https to <url>"  (the URL as displayUrl shows it)
//   "A redirect to a URL with a NUL byte"
//   "The server sent no HTTP status line"
//   "The server answered a range request with <what>"  (the whole resource,
//                                      other bytes, no valid Content-Range,
//                                      no total length)
//   "The resource changed size from <a> to <b> bytes"
//   "The answer ended before its length"
//   "Out of memory"
#ifndef TAVRO_SOURCE_HTTP_ERRORS_HPP
#define TAVRO_SOURCE_HTTP_ERRORS_HPP

#include <string>
#include <utility>

#include "tavro/failures.hpp"

namespace tavro {

struct HttpFailure {
    enum class Kind {
        None,       // no failure
        Status,     // an HTTP answer other than the stream (status set)
        Transfer,   // the transfer failed (errnum set when the system gave one)
        Timeout,    // nothing arrived for the timeout
        Protocol,   // redirects, ranges or sizes the source cannot accept
    };
    Kind kind = Kind::None;
    int status = 0;   // HTTP status for Kind::Status, else 0
    int errnum = 0;   // errno of the failed system call, else 0
    std::string text; // the sentence (see above); empty for Kind::None

    bool failed() const noexcept { return kind != Kind::None; }
    // A dropped connection or a 5xx: worth a retry from the byte reached.
    bool retryable() const noexcept {
        return (kind == Kind::Status && status >= 500 && status <= 599) || (kind == Kind::Transfer && dropped);
    }
    bool dropped = false;  // Kind::Transfer: the connection broke (not a refusal, not TLS, not DNS)
};

// SourceError of an HTTP(S) source, with the failure it reports.
struct HttpError : SourceError {
    // The reason is the failure's sentence.
    HttpError(const std::string& message, HttpFailure failure_)
        : SourceError(message, failure_.text), failure(std::move(failure_)) {}
    HttpFailure failure;
};

}  // namespace tavro

#endif  // TAVRO_SOURCE_HTTP_ERRORS_HPP
