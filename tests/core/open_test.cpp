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

const char kReadFailed[] = "An underlying read, seek, or tell operation failed when it should have succeeded.";
const char kNotFormat[] =
    "A purported Ogg Opus stream did not begin with an Ogg page, a purported header packet did not start "
    "with one of the required strings, 'OpusHead' or 'OpusTags', or a link in a chained file was "
    "encountered that did not contain any logical Opus streams.";
const char kBadHeader[] =
    "A required header packet was not properly formatted, contained illegal values, or was missing "
    "altogether.";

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
    const char* sentence;
};

void PrintTo(const OpenFailure& f, std::ostream* os) { *os << f.name; }

class FileOpenFailure : public testing::TestWithParam<OpenFailure> {};

TEST_P(FileOpenFailure, ThrowsTheWholeText) {
    const std::string path = tavro_test::fixtureDir() + "/" + GetParam().name;
    tavro_test::reset();
    EXPECT_EQ(runtimeErrorOf([&] { tavro::openOpusFile(path); }),
              "Could not open " + path + ": " + GetParam().sentence);
    EXPECT_EQ(calls().file_opens, 1);
    EXPECT_EQ(calls().handles, 0);
    EXPECT_EQ(calls().reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FileOpenFailure,
                         testing::Values(OpenFailure{"no_such_file.opus", kReadFailed},
                                         OpenFailure{"not_opus.opus", kNotFormat},
                                         OpenFailure{"zero_bytes.opus", kNotFormat},
                                         OpenFailure{"truncated_head.opus", kNotFormat},
                                         OpenFailure{"head_only.opus", kBadHeader}));

// A path is shown as given, even one that looks like a URL with a password.
TEST(FilePathText, ShowsAPathUnchanged) {
    const std::string path = tavro_test::fixtureDir() + "/http://user:secret@host/x.opus";
    EXPECT_EQ(runtimeErrorOf([&] { tavro::openOpusFile(path); }),
              "Could not open " + path + ": " + kReadFailed);
}

// --- URLs that do not open (nothing listens on port 1 of the loopback) --------

struct UrlFailure {
    const char* url;
    const char* shown;
    const char* sentence;
};

void PrintTo(const UrlFailure& f, std::ostream* os) { *os << f.url; }

class UrlOpenFailure : public testing::TestWithParam<UrlFailure> {};

TEST_P(UrlOpenFailure, ThrowsTheTextWithoutThePassword) {
    const UrlFailure& f = GetParam();
    tavro_test::reset();
    EXPECT_EQ(runtimeErrorOf([&] { tavro::openOpusFileByUrl(f.url, "", 8080, false); }),
              std::string("Could not open ") + f.shown + ": " + f.sentence);
    EXPECT_EQ(calls().url_opens, 1);
    EXPECT_EQ(calls().handles, calls().frees);
    EXPECT_EQ(calls().reads, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlOpenFailure,
    testing::Values(
        UrlFailure{"http://user:secret@127.0.0.1:1/x.opus", "http://user:***@127.0.0.1:1/x.opus", kReadFailed},
        UrlFailure{"http://user@127.0.0.1:1/x.opus", "http://user@127.0.0.1:1/x.opus", kReadFailed},
        UrlFailure{"http://127.0.0.1:1/x.opus", "http://127.0.0.1:1/x.opus", kReadFailed},
        UrlFailure{"https://user:secret@127.0.0.1:1/x.opus", "https://user:***@127.0.0.1:1/x.opus", kReadFailed},
        // no path after the authority
        UrlFailure{"http://user:secret@127.0.0.1:1", "http://user:***@127.0.0.1:1", kReadFailed},
        // ':' and '@' after the authority are not a password
        UrlFailure{"http://127.0.0.1:1/a:b@c.opus", "http://127.0.0.1:1/a:b@c.opus", kReadFailed}));

// Through a proxy that is not there: the URL is still what the text names.
TEST(UrlText, ThroughAnAbsentProxy) {
    tavro_test::reset();
    EXPECT_EQ(runtimeErrorOf([] {
                  tavro::openOpusFileByUrl("http://user:secret@127.0.0.1:1/x.opus", "127.0.0.1", 1, false);
              }),
              std::string("Could not open http://user:***@127.0.0.1:1/x.opus: ") + kReadFailed);
    EXPECT_EQ(calls().url_opens, 1);
    EXPECT_EQ(calls().handles, calls().frees);
}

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
        Exit{"exception_on_first_read",
             [] {
                 tavro_test::throwOnRead(1);
                 tavro::openOpusFile(fixture("mono_96000.opus"));
             },
             1},
        Exit{"exception_part_way",
             [] {
                 tavro_test::throwOnRead(5);
                 tavro::openOpusFile(fixture("mono_96000.opus"));
             },
             1}),
    [](const testing::TestParamInfo<Exit>& info) { return std::string(info.param.what); });

// A std::bad_alloc out of the decoding leaves openOpusFile as it is.
TEST(BadAllocFromDecoding, PassesThroughAndFreesTheHandle) {
    const std::string path = fixture("mono_96000.opus");
    tavro_test::reset();
    tavro_test::throwOnRead(3);
    EXPECT_THROW(tavro::openOpusFile(path), std::bad_alloc);
    EXPECT_EQ(calls().reads, 3);
    EXPECT_EQ(calls().handles, 1);
    EXPECT_EQ(calls().frees, 1);
}

}  // namespace
