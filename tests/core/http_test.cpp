// HttpSource's own rules over a scripted transport (no network): retries and
// their pauses, resuming from the byte reached, headers kept to the origin
// given, redirects, and the parsers and display forms behind them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/source/http_source.hpp"

namespace {

// One scripted answer; the body is the resource's bytes from the request's
// first byte (to its last, or cut after `cut` bytes).
struct Step {
    // Honest serves the range asked for with a 206, Status sends a bare status line with no body,
    // Redirect sends a 302, Fail ends before any answer, and Whole ignores the range and sends
    // everything with a 200.
    enum Kind { Honest, Status, Redirect, Fail, Whole } kind = Honest;
    int status = 200;
    std::string target;  // Redirect
    bool dropped = true; // Fail
    // -1 means no cut, while 0 would still send the 206 lines and then drop before the first byte.
    int64_t cut = -1;    // Honest: bytes before the connection drops
};

// Kept outside the transport because the source takes ownership of that, so a test can still read
// the log after an open that threw. begin() adds one entry to each of the first three vectors, so
// equal indexes describe the same request; pauses are counted apart.
struct Log {
    std::vector<std::string> urls;
    std::vector<bool> withHeaders;
    std::vector<int64_t> firsts;
    std::vector<double> pauses;
};

// Each begin() takes the next step and sets the window [at_, end_) of the resource that body()
// then hands out. The log is held by reference and must outlive the transport.
class Scripted final : public tavro::HttpTransport {
public:
    Scripted(std::string resource, std::deque<Step> steps, Log& log)
        : resource_(std::move(resource)), steps_(std::move(steps)), log_(log) {}

    bool begin(const tavro::HttpRequest& r, tavro::HttpAnswer& a, tavro::HttpFailure& f) override {
        log_.urls.push_back(r.url);
        log_.withHeaders.push_back(r.headers != nullptr && !r.headers->empty());
        log_.firsts.push_back(r.first);
        // Once the script runs out, requests are answered honestly, so a test lists only the steps
        // up to its last special one.
        const Step s = steps_.empty() ? Step() : steps_.front();
        if (!steps_.empty()) {
            steps_.pop_front();
        }
        const auto total = static_cast<int64_t>(resource_.size());
        // An empty window is the default, so a failed, status or redirect answer leaves no bytes
        // over from the request before.
        at_ = end_ = 0;
        cut_ = false;
        switch (s.kind) {
            case Step::Fail:
                f.kind = tavro::HttpFailure::Kind::Transfer;
                f.dropped = s.dropped;
                f.text = s.dropped ? "dropped" : "refused";
                return false;
            case Step::Status:
                // There is no reason phrase here, so any words in the resulting error text come
                // from the code under test.
                a.lines = {"HTTP/1.1 " + std::to_string(s.status)};
                return true;
            case Step::Redirect:
                a.lines = {"HTTP/1.1 302 Found"};
                a.redirect = s.target;
                return true;
            case Step::Whole:
                a.lines = {"HTTP/1.1 200 OK", "Content-Length: " + std::to_string(total)};
                end_ = total;
                return true;
            case Step::Honest:
                break;
        }
        // r.last is inclusive and negative when the request has no upper end. For 1000 bytes asked
        // from 0 with no end, last is 999, the range line reads "bytes 0-999/1000" and end_
        // becomes 1000.
        const int64_t last = std::min(r.last < 0 ? total - 1 : r.last, total - 1);
        a.lines = {"HTTP/1.1 206 Partial Content",
                   "Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(last) + "/" +
                       std::to_string(total)};
        at_ = r.first;
        end_ = last + 1;
        // Content-Range already promises the full piece, so shortening only the window makes the
        // body end early, as a lost connection does.
        if (s.cut >= 0) {
            end_ = std::min(end_, at_ + s.cut);
            cut_ = true;
        }
        return true;
    }
    long body(unsigned char* buf, std::size_t n, tavro::HttpFailure& f) override {
        // The bytes before the cut are all delivered first; only the read after them returns -1.
        // Without a cut the same spot returns 0, the normal end of the body.
        if (at_ >= end_) {
            if (cut_) {
                f.kind = tavro::HttpFailure::Kind::Transfer;
                f.dropped = true;
                f.text = "Transferred a partial file";
                return -1;
            }
            return 0;
        }
        const auto got = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - at_));
        resource_.copy(reinterpret_cast<char*>(buf), got, static_cast<std::size_t>(at_));
        at_ += static_cast<int64_t>(got);
        return static_cast<long>(got);
    }
    void end() noexcept override { at_ = end_ = 0; }
    // The pause is noted rather than slept, so the tests see the exact waits without taking that
    // time.
    void pause(double seconds) override { log_.pauses.push_back(seconds); }

private:
    std::string resource_;
    std::deque<Step> steps_;
    Log& log_;
    // at_ and end_ are offsets into the whole resource, not into the current answer, with end_ one
    // past the last byte to send.
    int64_t at_ = 0;
    int64_t end_ = 0;
    bool cut_ = false;
};

std::string resource(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // i * 131 alone would repeat every 256 bytes; adding i / 256 shifts each block by one
        // (byte 0 is 0, byte 256 is 1), so data resumed one block off does not compare equal. The
        // pattern repeats after 65536 bytes.
        s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
    }
    return s;
}

// The source makes its first request while being constructed, so opening errors are thrown from
// here. The one Authorization header gives withHeaders something to record.
std::unique_ptr<tavro::HttpSource> open(const std::string& data, std::deque<Step> steps, Log& log,
                                        int retries = 3, const std::string& url = "http://host/x") {
    tavro::HttpOptions o;
    o.retries = retries;
    o.headers = {tavro::headerLine("Authorization", "Bearer t")};
    return std::make_unique<tavro::HttpSource>(std::make_unique<Scripted>(data, std::move(steps), log), url, o);
}

std::string readAll(tavro::HttpSource& s) {
    std::string out;
    unsigned char buf[5000];
    for (;;) {
        const long got = s.read(buf, sizeof buf);
        if (got <= 0) {
            // A negative result is a failed read: the test is marked failed with the source's own
            // text, and the bytes so far are returned.
            EXPECT_EQ(got, 0) << s.failure();
            return out;
        }
        out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(got));
    }
}

std::string openFailure(const std::string& data, std::deque<Step> steps, Log& log, int retries = 3,
                        const std::string& url = "http://host/x") {
    try {
        // The opened source is dropped at once; if nothing is thrown, the "opened" returned below
        // makes a comparison with an error text fail readably.
        open(data, std::move(steps), log, retries, url);
    } catch (const tavro::HttpError& e) {
        return e.what();
    }
    return "opened";
}

TEST(HttpSource, TwoDropsResumeFromTheByteReached) {
    const std::string data = resource(100000);
    Log log;
    Step first;
    first.cut = 7000;
    Step later;
    later.cut = 1234;
    auto s = open(data, {first, Step(), Step(), later}, log);
    EXPECT_TRUE(s->seekable());
    EXPECT_EQ(s->size(), 100000);
    EXPECT_EQ(readAll(*s), data);
    ASSERT_GE(log.firsts.size(), 4u);
    EXPECT_EQ(log.firsts[0], 0);
    EXPECT_EQ(log.firsts[1], 7000);  // resumed where the cut left off
    EXPECT_EQ(log.firsts[4], log.firsts[3] + 1234);
    EXPECT_EQ(log.pauses, (std::vector<double>{0.25, 0.25}));  // the count starts again after each byte
}

TEST(HttpSource, RetriesPauseTwiceAsLongEachTimeUpToTheirNumber) {
    const std::string data = resource(1000);
    Log log;
    Step busy;
    busy.kind = Step::Status;
    busy.status = 503;
    // Three retries make four attempts, so the fifth busy step is never used and there are three
    // pauses.
    EXPECT_EQ(openFailure(data, {busy, busy, busy, busy, busy}, log, 3), "Could not open http://host/x: HTTP 503 Service Unavailable");
    EXPECT_EQ(log.pauses, (std::vector<double>{0.25, 0.5, 1.0}));
    Log later;
    // Two busy answers use up both retries, and the third request falls to the honest default and
    // brings all 1000 bytes.
    auto s = open(data, {busy, busy}, later, 2);
    EXPECT_EQ(readAll(*s), data);
    EXPECT_EQ(later.urls.size(), 3u);
}

TEST(HttpSource, PausesStopGrowingAtEightSeconds) {
    Log log;
    Step fail;
    fail.kind = Step::Fail;
    // Seven retries after the first attempt use all eight failures. Doubling from 0.25 reaches 8
    // at the sixth pause; the seventh would be 16 and is held at 8.
    EXPECT_EQ(openFailure(resource(10), std::deque<Step>(8, fail), log, 7), "Could not open http://host/x: dropped");
    EXPECT_EQ(log.pauses, (std::vector<double>{0.25, 0.5, 1, 2, 4, 8, 8}));
}

TEST(HttpSource, WhatIsNeverRetried) {
    Log log;
    Step refused;
    refused.kind = Step::Fail;
    refused.dropped = false;
    Step missing;
    missing.kind = Step::Status;
    missing.status = 404;
    // A retry would find the script empty and get an honest answer, so the result would be
    // "opened" instead of this error.
    EXPECT_EQ(openFailure(resource(10), {refused}, log), "Could not open http://host/x: refused");
    EXPECT_EQ(openFailure(resource(10), {missing}, log), "Could not open http://host/x: HTTP 404 Not Found");
    EXPECT_TRUE(log.pauses.empty());
    // A server that ignores ranges is read front to back, and a drop there
    // cannot resume.
    Step whole;
    whole.kind = Step::Whole;
    Log front;
    auto s = open(resource(3000), {whole}, front);
    EXPECT_FALSE(s->seekable());
    // opusfile takes a null seek callback to mean a stream that cannot seek.
    EXPECT_EQ(s->callbacks()->seek, nullptr);
    EXPECT_EQ(readAll(*s), resource(3000));
    EXPECT_EQ(front.urls.size(), 1u);
}

TEST(HttpSource, HeadersStayWithTheOriginGiven) {
    Log log;
    Step same;
    same.kind = Step::Redirect;
    // Only the case of the host differs, which still counts as the same origin, so the headers go
    // along.
    same.target = "http://HOST/y";
    Step other;
    other.kind = Step::Redirect;
    other.target = "http://cdn.example/z?sig=abc";
    auto s = open(resource(40000), {same, other}, log);
    EXPECT_EQ(readAll(*s), resource(40000));
    EXPECT_EQ(log.urls[0], "http://host/x");
    EXPECT_EQ(log.urls[1], "http://HOST/y");
    EXPECT_EQ(log.urls[2], "http://cdn.example/z?sig=abc");
    EXPECT_EQ(log.urls.back(), "http://cdn.example/z?sig=abc");  // later pieces go where the redirects ended
    EXPECT_EQ(log.withHeaders[0], true);
    EXPECT_EQ(log.withHeaders[1], true);
    // Once the redirects have left the origin, no later request carries the headers, including
    // those for further pieces.
    for (std::size_t i = 2; i < log.withHeaders.size(); ++i) {
        EXPECT_FALSE(log.withHeaders[i]);
    }
}

TEST(HttpSource, RedirectRules) {
    Step down;
    down.kind = Step::Redirect;
    down.target = "http://host/x?token=t";
    Log log;
    // The move from https to http is refused even on the same host, and the target is shown with
    // its query value masked.
    EXPECT_EQ(openFailure(resource(10), {down}, log, 3, "https://host/x"),
              "Could not open https://host/x: Refused a redirect from https to http://host/x?token=***");
    Step loop;
    loop.kind = Step::Redirect;
    loop.target = "http://host/again";
    // Ten redirects are followed and the eleventh is refused.
    EXPECT_EQ(openFailure(resource(10), std::deque<Step>(11, loop), log),
              "Could not open http://host/x: Too many redirects (more than 10)");
}

TEST(HttpSource, SeeksAskForSmallPiecesAndGrowWhileReadsGoOn) {
    const std::string data = resource(3 << 20);
    Log log;
    auto s = open(data, {}, log);
    ASSERT_EQ(s->seek(2000000, SEEK_SET), 0);
    std::vector<unsigned char> buf(600000);
    std::string got;
    while (got.size() < 600000) {
        const long n = s->read(buf.data(), buf.size() - got.size());
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, data.substr(2000000, 600000));
    // The 0 is the request made on opening. After the seek the pieces double: 16384, 32768, 65536,
    // 131072 and 262144 bytes add up to 507904, and the last request covers the remaining 92096 of
    // the 600000.
    const std::vector<int64_t> expected{0, 2000000, 2000000 + 16384, 2000000 + 49152, 2000000 + 114688,
                                        2000000 + 245760, 2000000 + 507904};
    EXPECT_EQ(log.firsts, expected);
    EXPECT_EQ(s->seek(-1, SEEK_SET), -1);
    EXPECT_EQ(s->seek(0, SEEK_END), 0);
    EXPECT_EQ(s->tell(), 3 << 20);
}

struct RangeCase {
    // first, last and total are compared only when ok is true; there -1 stands for a part given as
    // "*".
    const char* text;
    bool ok;
    int64_t first, last, total;
};

// GoogleTest would otherwise print the struct as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ContentRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ContentRange, Parses) {
    const RangeCase& c = GetParam();
    // No case expects a 7, so an output the parser left unset shows up.
    int64_t first = 7, last = 7, total = 7;
    ASSERT_EQ(tavro::http::contentRange(c.text, first, last, total), c.ok);
    if (c.ok) {
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(total, c.total);
    }
}

INSTANTIATE_TEST_SUITE_P(Http, ContentRange, ::testing::Values(
    RangeCase{"bytes 0-99/1000", true, 0, 99, 1000},
    RangeCase{"bytes 5-5/*", true, 5, 5, -1},
    RangeCase{"bytes */0", true, -1, -1, 0},
    RangeCase{"bytes */*", false, 0, 0, 0},
    RangeCase{"bytes 10-9/100", false, 0, 0, 0},
    RangeCase{"bytes 0-100/100", false, 0, 0, 0},
    RangeCase{"bytes -1-5/100", false, 0, 0, 0},
    RangeCase{"bytes 0-99999999999999999999/1", false, 0, 0, 0},
    RangeCase{"items 0-1/2", false, 0, 0, 0},
    RangeCase{"bytes 0-1/2 ", false, 0, 0, 0}));

struct ShownCase {
    const char* url;
    const char* shown;
};

void PrintTo(const ShownCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class DisplayUrl : public ::testing::TestWithParam<ShownCase> {};

TEST_P(DisplayUrl, HidesPasswordsAndQueryValues) { EXPECT_EQ(tavro::displayUrl(GetParam().url), GetParam().shown); }

// The user name, parameter names and fragment stay. A parameter without "=" is left alone, but an
// empty value is masked too, so "c=" becomes "c=***".
INSTANTIATE_TEST_SUITE_P(Http, DisplayUrl, ::testing::Values(
    ShownCase{"http://h/x.opus", "http://h/x.opus"},
    ShownCase{"http://u:p@h/x?a=1&b&c=&=d#e=f", "http://u:***@h/x?a=***&b&c=***&=***#e=f"},
    ShownCase{"https://h/x?X-Amz-Signature=abc&X-Amz-Credential=k%2F1", "https://h/x?X-Amz-Signature=***&X-Amz-Credential=***"},
    ShownCase{"http://h/x?", "http://h/x?"},
    ShownCase{"http://h/x?&&", "http://h/x?&&"},
    ShownCase{"/a/path?b=c", "/a/path?b=***"}));

TEST(HttpHeaders, LinesAndTheirChecks) {
    EXPECT_EQ(tavro::headerLine("X-Key", "  v w \t"), "X-Key: v w");
    EXPECT_EQ(tavro::headerLine("Empty", ""), "Empty: ");
    auto message = [](const std::string& name, const std::string& value) {
        try {
            tavro::headerLine(name, value);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message("a b", "x"), "header name 'a b' is not a token");
    EXPECT_EQ(message("a:b", "x"), "header name 'a:b' is not a token");
    // The length is given because a plain literal would end at the NUL; the message shows that
    // byte as the text \x00.
    EXPECT_EQ(message(std::string("a\0b", 3), "x"), "header name 'a\\x00b' is not a token");
    // The name is matched without regard to case and reported in the usual spelling.
    EXPECT_EQ(message("RANGE", "bytes=0-"), "header 'Range' is tavro's own");
    // The message names the header but leaves out its value, which may be a secret.
    EXPECT_EQ(message("X", "secret\r\nY: 1"), "the value of header 'X' holds a line break or a NUL byte");
    EXPECT_EQ(message("X", std::string("s\0", 2)), "the value of header 'X' holds a line break or a NUL byte");
}

TEST(HttpStatus, Lines) {
    int status = 0;
    std::string reason;
    ASSERT_TRUE(tavro::http::statusLine("HTTP/1.1 404 Not Found", status, reason));
    EXPECT_EQ(status, 404);
    EXPECT_EQ(reason, "Not Found");
    ASSERT_TRUE(tavro::http::statusLine("HTTP/2 206", status, reason));
    EXPECT_EQ(status, 206);
    // The "Not Found" from the line before must be cleared, not kept.
    EXPECT_EQ(reason, "");
    EXPECT_FALSE(tavro::http::statusLine("HTTP/1.1 20 OK", status, reason));
    EXPECT_FALSE(tavro::http::statusLine("ICY 200 OK", status, reason));
    // An empty reason is filled in from the code where a phrase is known; 599 has none and shows
    // only the number, and a reason the server sent is kept.
    EXPECT_EQ(tavro::http::statusFailure(503, "").text, "HTTP 503 Service Unavailable");
    EXPECT_EQ(tavro::http::statusFailure(599, "").text, "HTTP 599");
    EXPECT_EQ(tavro::http::statusFailure(404, "Gone Fishing").text, "HTTP 404 Gone Fishing");
}

}  // namespace
