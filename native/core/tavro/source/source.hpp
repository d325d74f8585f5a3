// Checks on the text that names a source, and the form in which a source
// may appear in a message.
#ifndef TAVRO_SOURCE_SOURCE_HPP
#define TAVRO_SOURCE_SOURCE_HPP

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavro {

// Throws std::invalid_argument "embedded null byte" when text holds a NUL
// byte: opusfile takes C strings and would silently open a shorter name.
inline void rejectEmbeddedNul(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
}

// The source as it may appear in a message: the password of a URL
// ("scheme://user:password@host...") is replaced by "***", every other byte
// stays as given. Throws std::bad_alloc only.
inline std::string displaySource(const std::string& source) {
    const std::size_t scheme_end = source.find("://");
    if (scheme_end == std::string::npos) {
        return source;
    }
    const std::size_t authority = scheme_end + 3;
    std::size_t authority_end = source.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) {
        authority_end = source.size();
    }
    const std::size_t at = source.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < authority) {
        return source;
    }
    const std::size_t colon = source.find(':', authority);
    if (colon == std::string::npos || colon >= at || colon + 1 == at) {
        return source;
    }
    return source.substr(0, colon + 1) + "***" + source.substr(at);
}

// The form in which the package shows a URL: displaySource's, and besides
// every value of the query ("?name=value&..." up to a "#") replaced by
// "***", since presigned and token URLs carry their credentials there
// ("?X-Amz-Signature=***&token=***"). Names, and parameters without "=",
// stay as given; so does the fragment, which is never sent. Throws
// std::bad_alloc only.
inline std::string displayUrl(const std::string& url) {
    std::string shown = displaySource(url);
    const std::size_t query = shown.find('?');
    if (query == std::string::npos) {
        return shown;
    }
    std::size_t end = shown.find('#', query);
    if (end == std::string::npos) {
        end = shown.size();
    }
    std::string out = shown.substr(0, query + 1);
    std::size_t at = query + 1;
    while (at <= end) {
        std::size_t next = shown.find('&', at);
        if (next == std::string::npos || next > end) {
            next = end;
        }
        const std::size_t eq = shown.find('=', at);
        if (eq != std::string::npos && eq < next) {
            out += shown.substr(at, eq + 1 - at) + "***";
        } else {
            out += shown.substr(at, next - at);
        }
        if (next < end) {
            out += '&';
        }
        at = next + 1;
    }
    return out + shown.substr(end);
}

}  // namespace tavro

#endif  // TAVRO_SOURCE_SOURCE_HPP
