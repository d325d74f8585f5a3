// Text read from a stream, as the core hands it to its callers.
//
// Every text field a container holds (a document type, a codec ID, a
// track's name and language, tags, the vendor, a picture's MIME type and
// description) and every message that may quote bytes of a stream passes
// through validUtf8 before it leaves the core, so that a caller may take any
// string the core gives as valid UTF-8 (a binding converts it as such).
#ifndef TAVRO_TEXT_HPP
#define TAVRO_TEXT_HPP

#include <cstddef>
#include <string>

namespace tavro {

// bytes as valid UTF-8: every maximal part of a sequence that is not valid
// UTF-8 (a stray continuation byte, a sequence cut short, an overlong form,
// a surrogate, a code point above U+10FFFF) replaced by U+FFFD, as Python's
// bytes.decode("utf-8", "replace") and WHATWG's decoder replace them; valid
// bytes, NUL included, kept as they are. Throws std::bad_alloc only.
inline std::string validUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n && s[i] < 0x80) {
        ++i;  // the common case: ASCII, kept whole
    }
    if (i == n) {
        return bytes;
    }
    std::string out(bytes, 0, i);
    out.reserve(n + 8);
    static const char kReplacement[] = "\xEF\xBF\xBD";
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The length of the sequence b starts, and the range its second
        // byte must lie in (which rules out overlong forms, surrogates and
        // code points above U+10FFFF).
        std::size_t length = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t k = 1;  // bytes of the sequence that are valid so far
        if (length > 0) {
            while (k < length && i + k < n) {
                const unsigned char c = s[i + k];
                if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
                    break;
                }
                ++k;
            }
        }
        if (length > 0 && k == length) {
            out.append(bytes, i, length);
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

}  // namespace tavro

#endif  // TAVRO_TEXT_HPP
