// libFuzzer target: HttpSource (the package's URL source) through a fake
// transport whose every answer the input chooses: honest ranges, a server
// that ignores them, statuses, redirects, raw header lines, answers cut
// short, failed transfers; with opusfile's reader on top (a whole read, or a
// crop). Also feeds the header, status-line and Content-Range parsers and
// the URL display forms the raw text. Built by tools/dev.py fuzz.
//
// Input: 1 option byte, 16 control bytes (one per request, used in turn),
// then header text up to a NUL, then the resource (an Ogg Opus stream).
//   option: bits 0-1 retries, bit 2 a crop at the middle, bit 3 exact,
//           bit 4 bytes read and checked through the source alone
//   control: bits 0-2 the answer (0-3 honest, 4 the whole resource with 200,
//            5 a status, 6 the raw header lines, 7 a failed transfer);
//            bits 3-7 where an honest body is cut short (0: not), which
//            status, or whether a failure is a dropped connection
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/read/crop.hpp"
#include "tavro/failures.hpp"
#include "tavro/source/http_source.hpp"
#include "tavro/read/output.hpp"
#include "tavro/read/opus_reader.hpp"

namespace {

constexpr int kMaxRequests = 200;

struct Script {
    const uint8_t* control;
    std::size_t controls;
    std::vector<std::string> rawLines;
    const uint8_t* resource;
    std::size_t size;
};

class FakeTransport final : public tavro::HttpTransport {
public:
    explicit FakeTransport(const Script& s) : s_(s) {}

    bool begin(const tavro::HttpRequest& request, tavro::HttpAnswer& answer, tavro::HttpFailure& failure) override {
        end();
        answer = tavro::HttpAnswer();
        if (request.first < 0 || (request.range && request.last >= 0 && request.last < request.first)) {
            __builtin_trap();  // the source never asks for that
        }
        if (++requests_ > kMaxRequests) {
            failure.kind = tavro::HttpFailure::Kind::Transfer;
            failure.text = "enough";
            return false;
        }
        const uint8_t c = s_.controls == 0 ? 0 : s_.control[(requests_ - 1) % s_.controls];
        const int kind = c & 7;
        const int arg = c >> 3;
        const auto total = static_cast<int64_t>(s_.size);
        if (kind == 7) {
            failure.kind = tavro::HttpFailure::Kind::Transfer;
            failure.dropped = (arg & 1) != 0;
            failure.text = "fake failure";
            return false;
        }
        if (kind == 5) {
            static const int kStatus[] = {500, 503, 404, 301, 302, 307, 416, 206, 200, 100, 999, 204};
            const int status = kStatus[arg % 12];
            answer.lines.push_back("HTTP/1.1 " + std::to_string(status) + (arg & 16 ? "" : " Reason"));
            if (arg & 8) {
                answer.redirect = arg & 4 ? "http://elsewhere.invalid/x?k=v" : "https://127.0.0.1/y";
            }
            return true;
        }
        if (kind == 6) {
            answer.lines = s_.rawLines;
            answer.redirect = s_.rawLines.size() > 1 ? s_.rawLines.back() : std::string();
            first_ = std::min(request.first, total);
            end_ = total;
            active_ = true;
            return true;
        }
        if (kind == 4 || !request.range) {
            answer.lines = {"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(total)};
            first_ = 0;
            end_ = total;
        } else if (request.first >= total) {
            answer.lines = {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(total)};
            return true;
        } else {
            const int64_t last = request.last < 0 ? total - 1 : std::min(request.last, total - 1);
            answer.lines = {"HTTP/2 206", "content-range: bytes " + std::to_string(request.first) + "-" +
                                              std::to_string(last) + "/" + std::to_string(total)};
            first_ = request.first;
            end_ = last + 1;
        }
        if (arg != 0) {
            end_ = std::min(end_, first_ + static_cast<int64_t>(arg) * 97);
            cut_ = true;
        }
        active_ = true;
        return true;
    }

    long body(unsigned char* buf, std::size_t n, tavro::HttpFailure& failure) override {
        if (!active_) {
            return 0;
        }
        if (first_ >= end_) {
            active_ = false;
            if (cut_) {
                failure.kind = tavro::HttpFailure::Kind::Transfer;
                failure.dropped = true;
                failure.text = "cut";
                return -1;
            }
            return 0;
        }
        const auto got = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - first_));
        std::memcpy(buf, s_.resource + first_, got);
        first_ += static_cast<int64_t>(got);
        return static_cast<long>(got);
    }

    void end() noexcept override {
        active_ = false;
        cut_ = false;
    }
    void pause(double) override {}

private:
    const Script& s_;
    int requests_ = 0;
    bool active_ = false;
    bool cut_ = false;
    int64_t first_ = 0;
    int64_t end_ = 0;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

void parsers(const std::string& text, const std::vector<std::string>& ls) {
    int status = 0;
    std::string reason;
    int64_t a = 0;
    int64_t b = 0;
    int64_t t = 0;
    std::string value;
    for (const std::string& l : ls) {
        tavro::http::statusLine(l, status, reason);
        tavro::http::contentRange(l, a, b, t);
        if (tavro::http::contentRange(l, a, b, t) && a >= 0 && (b < a || (t >= 0 && b >= t))) {
            __builtin_trap();
        }
    }
    tavro::http::header(ls, "Content-Range", value);
    tavro::displayUrl(text);
    tavro::http::origin(text);
    const std::size_t colon = text.find(':');
    try {
        const std::string line = tavro::headerLine(text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1));
        if (line.find_first_of("\r\n") != std::string::npos) {
            __builtin_trap();
        }
    } catch (const std::invalid_argument&) {
    }
}

// Reads and seeks through the source alone: whatever the answers were,
// every byte it gives is the resource's byte at that position.
void bytes(const Script& s, uint8_t option) {
    tavro::HttpOptions o;
    o.retries = option & 3;
    std::unique_ptr<tavro::HttpSource> source;
    try {
        source = std::make_unique<tavro::HttpSource>(std::make_unique<FakeTransport>(s), "http://h/x", o);
    } catch (const tavro::HttpError&) {
        return;
    }
    unsigned char buf[4096];
    int64_t pos = 0;
    for (int i = 0; i < 64; ++i) {
        const uint8_t c = s.control[(i * 7) % s.controls];
        if (source->seekable() && (c & 0x80) != 0) {
            pos = static_cast<int64_t>(s.size) * (c & 0x7f) / 128;
            if (source->seek(pos, SEEK_SET) != 0) {
                __builtin_trap();
            }
        }
        const long got = source->read(buf, 1 + static_cast<std::size_t>(c & 0x3f) * 64);
        if (got < 0) {
            if (source->failure().empty()) {
                __builtin_trap();
            }
            return;
        }
        if (pos + got > static_cast<int64_t>(s.size) || std::memcmp(buf, s.resource + pos, static_cast<std::size_t>(got)) != 0) {
            __builtin_trap();
        }
        pos += got;
        if (source->tell() != pos && source->seekable()) {
            __builtin_trap();
        }
    }
}

void read(const Script& s, uint8_t option) {
    tavro::HttpOptions o;
    o.retries = option & 3;
    o.timeout = 1;
    std::unique_ptr<tavro::HttpSource> source;
    try {
        source = std::make_unique<tavro::HttpSource>(std::make_unique<FakeTransport>(s), "http://u:p@h/x?t=s", o);
    } catch (const tavro::HttpError&) {
        return;
    }
    try {
        tavro::OpusReader r(std::move(source), "http://u:***@h/x?t=***", tavro::GainMode::Header,
                            tavro::ChannelMode::AsStored);
        std::vector<float> scratch;
        if ((option & 4) && r.frames() > 0 && r.seekable()) {
            tavro::seekCrop(r, r.frames() / 2, (option & 8) != 0, tavro::PrerollPolicy());
        }
        int64_t n = 0;
        const int64_t limit = static_cast<int64_t>(s.size) * 2880;
        tavro::readFrames(r, 48000 * 4, tavro::SampleType::Float32, true, -1, limit, n);
    } catch (const tavro::FormatError&) {
    } catch (const tavro::DecodeError&) {
    } catch (const tavro::SourceError&) {
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 17) {
        return 0;
    }
    const uint8_t option = data[0];
    Script s;
    s.control = data + 1;
    s.controls = 16;
    const auto* text = data + 17;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(text, 0, size - 17));
    const std::size_t textSize = nul == nullptr ? size - 17 : static_cast<std::size_t>(nul - text);
    const std::string header(reinterpret_cast<const char*>(text), textSize);
    s.rawLines = lines(header);
    s.resource = nul == nullptr ? data + size : nul + 1;
    s.size = static_cast<std::size_t>(data + size - s.resource);
    parsers(header, s.rawLines);
    if (option & 16) {
        bytes(s, option);
    } else {
        read(s, option);
    }
    return 0;
}
