// Opening sources: the failure texts, passwords kept out of them, NUL bytes
// refused before opusfile sees them, and the handle freed on every way out.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "support.hpp"

namespace {

using tavro_test::calls;
using tavro_test::fixture;
using tavro_test::sentence;

// The runtime_error text thrown by f, or a failure.
std::string runtimeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a runtime_error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// --- files that do not open ---------------------------------------------------

struct OpenFailure {
    const char* name;  // in the fixture directory
    int code;
};

void PrintTo(const OpenFailure& f, std::ostream* os) { *os << f.name; }

class FileOpenFailure : public testing::TestWithParam<OpenFailure> {};

TEST_P(FileOpenFailure, ThrowsTheWholeText) {
    const std::string path = tavro_test::fixtureDir() + "/" + GetParam().name;
    tavro_test::reset();
    EXPECT_EQ(runtimeErrorOf([&] { tavro::openOpusFile(path); }),
              "Could not open " + path + ": " + sentence(GetParam().code));
    EXPECT_EQ(calls().file_opens, 1);
    EXPECT_EQ(calls().handles, 0);
    EXPECT_EQ(calls().reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FileOpenFailure,
                         testing::Values(OpenFailure{"no_such_file.opus", OP_EFAULT},
                                         OpenFailure{"not_opus.opus", OP_ENOTFORMAT},
                                         OpenFailure{"zero_bytes.opus", OP_ENOTFORMAT},
                                         OpenFailure{"truncated_head.opus", OP_ENOTFORMAT},
                                         OpenFailure{"head_only.opus", OP_EBADHEADER}));

// A path is shown as given, even one that looks like a URL with a password.
TEST(FilePathText, ShowsAPathUnchanged) {
    const std::string path = tavro_test::fixtureDir() + "/http://user:secret@host/x.opus";
    EXPECT_EQ(runtimeErrorOf([&] { tavro::openOpusFile(path); }),
              "Could not open " + path + ": " + sentence(OP_EFAULT));
}

// --- URLs that do not open (nothing listens on port 1 of the loopback) --------

struct UrlFailure {
    const char* url;
    const char* shown;
    const char* proxy_host;
    int proxy_port;
};

void PrintTo(const UrlFailure& f, std::ostream* os) { *os << f.url << " proxy " << f.proxy_host; }

class UrlOpenFailure : public testing::TestWithParam<UrlFailure> {};

TEST_P(UrlOpenFailure, ThrowsTheTextWithoutThePassword) {
    const UrlFailure& f = GetParam();
    tavro_test::reset();
    EXPECT_EQ(runtimeErrorOf([&] { tavro::openOpusFileByUrl(f.url, f.proxy_host, f.proxy_port, false); }),
              std::string("Could not open ") + f.shown + ": " + sentence(OP_EFAULT));
    EXPECT_EQ(calls().url_opens, 1);
    EXPECT_EQ(calls().handles, calls().frees);
    EXPECT_EQ(calls().reads, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlOpenFailure,
    testing::Values(
        UrlFailure{"http://user:secret@127.0.0.1:1/x.opus", "http://user:***@127.0.0.1:1/x.opus", "", 8080},
        UrlFailure{"http://user@127.0.0.1:1/x.opus", "http://user@127.0.0.1:1/x.opus", "", 8080},
        UrlFailure{"http://127.0.0.1:1/x.opus", "http://127.0.0.1:1/x.opus", "", 8080},
        UrlFailure{"https://user:secret@127.0.0.1:1/x.opus", "https://user:***@127.0.0.1:1/x.opus", "", 8080},
        // no path after the authority
        UrlFailure{"http://user:secret@127.0.0.1:1", "http://user:***@127.0.0.1:1", "", 8080},
        // ':' and '@' after the authority are not a password
        UrlFailure{"http://127.0.0.1:1/a:b@c.opus", "http://127.0.0.1:1/a:b@c.opus", "", 8080},
        // through a proxy that is not there the text still names the URL
        UrlFailure{"http://user:secret@127.0.0.1:1/x.opus", "http://user:***@127.0.0.1:1/x.opus", "127.0.0.1", 1}));

// --- NUL bytes ------------------------------------------------------------------

struct NulCase {
    const char* what;
    std::function<void()> call;
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.what; }

class EmbeddedNul : public testing::TestWithParam<NulCase> {};

TEST_P(EmbeddedNul, IsRefusedBeforeOpusfileIsCalled) {
    tavro_test::reset();
    try {
        GetParam().call();
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "embedded null byte");
    }
    EXPECT_EQ(calls().file_opens, 0);
    EXPECT_EQ(calls().url_opens, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, EmbeddedNul,
    testing::Values(
        // the part before the NUL names a stream that would open
        NulCase{"filepath", [] { tavro::openOpusFile(fixture("mono_48000.opus") + std::string("\0x", 2)); }},
        NulCase{"filepath_leading", [] { tavro::openOpusFile(std::string("\0", 1)); }},
        NulCase{"url", [] { tavro::openOpusFileByUrl(std::string("http://127.0.0.1:1/\0x", 21), "", 8080, false); }},
        NulCase{"proxy_host",
                [] { tavro::openOpusFileByUrl("http://127.0.0.1:1/x", std::string("127.0.0.1\0x", 11), 1, false); }}),
    [](const testing::TestParamInfo<NulCase>& info) { return std::string(info.param.what); });

// --- the handle is freed on every way out ----------------------------------------

struct Exit {
    const char* what;
    std::function<void()> call;
    int handles;  // the opens that gave a handle
};

void PrintTo(const Exit& e, std::ostream* os) { *os << e.what; }

class HandleRelease : public testing::TestWithParam<Exit> {};

TEST_P(HandleRelease, FreesWhatWasOpened) {
    tavro_test::reset();
    testing::internal::CaptureStderr();
    try {
        GetParam().call();
    } catch (...) {
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls().handles, GetParam().handles);
    EXPECT_EQ(calls().frees, calls().handles);
}

// openOpusFile of mono_96000.opus with the n-th read throwing std::bad_alloc.
std::function<void()> throwingOnRead(int n) {
    return [n] {
        tavro_test::throwOnRead(n);
        tavro::openOpusFile(fixture("mono_96000.opus"));
    };
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, HandleRelease,
    testing::Values(
        Exit{"success", [] { tavro::openOpusFile(fixture("stereo_96000.opus")); }, 1},
        Exit{"success_with_hole", [] { tavro::openOpusFile(fixture("hole.opus")); }, 1},
        Exit{"empty_stream", [] { tavro::openOpusFile(fixture("empty.opus")); }, 1},
        Exit{"open_failure", [] { tavro::openOpusFile(fixture("not_opus.opus")); }, 0},
        Exit{"url_open_failure", [] { tavro::openOpusFileByUrl("http://127.0.0.1:1/x.opus", "", 8080, false); }, 0},
        Exit{"decoding_failure", [] { tavro::openOpusFile(fixture("bad_packet.opus")); }, 1},
        Exit{"other_channel_count", [] { tavro::openOpusFile(fixture("chained_mixed.opus")); }, 1},
        Exit{"exception_on_first_read", throwingOnRead(1), 1},
        Exit{"exception_part_way", throwingOnRead(5), 1}),
    [](const testing::TestParamInfo<Exit>& info) { return std::string(info.param.what); });

// A std::bad_alloc out of the decoding leaves openOpusFile as it is.
TEST(BadAllocFromDecoding, PassesThroughAndFreesTheHandle) {
    tavro_test::reset();
    EXPECT_THROW(throwingOnRead(3)(), std::bad_alloc);
    EXPECT_EQ(calls().reads, 3);
    EXPECT_EQ(calls().handles, 1);
    EXPECT_EQ(calls().frees, 1);
}

}  // namespace
