// OpusAudio is a plain value: copies own their buffer and text, moves empty the source.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support.hpp"

namespace {

tavro::OpusAudio decoded() {
    tavro::OpusAudio a = tavro::openOpusFile(tavro_test::fixture("stereo_48000.opus"));
    // longer than any short-string buffer, so a shallow copy would show
    a.vendor = std::string(100, 'v');
    return a;
}

TEST(OpusAudioRecord, CopyIsDeep) {
    const tavro::OpusAudio original = decoded();
    const tavro::SampleVector before = original.samples;
    ASSERT_FALSE(before.empty());

    tavro::OpusAudio copy = original;
    EXPECT_EQ(copy.samples, original.samples);
    EXPECT_NE(copy.samples.data(), original.samples.data());
    EXPECT_EQ(copy.vendor, original.vendor);
    EXPECT_EQ(copy.channelCount, 2);
    copy.samples[0] += 1.0f;
    copy.samples.back() = 7.0f;
    copy.vendor[0] = 'x';
    EXPECT_EQ(original.samples, before);
    EXPECT_EQ(original.vendor, std::string(100, 'v'));

    tavro::OpusAudio assigned;
    assigned = original;
    assigned.samples[1] = -3.0f;
    EXPECT_EQ(original.samples, before);
}

TEST(OpusAudioRecord, MoveLeavesTheSourceEmpty) {
    tavro::OpusAudio source = decoded();
    const tavro::SampleVector before = source.samples;
    const float* buffer = source.samples.data();

    tavro::OpusAudio moved = std::move(source);
    EXPECT_EQ(moved.samples.data(), buffer);  // taken over, not copied
    EXPECT_EQ(moved.samples, before);
    EXPECT_EQ(moved.vendor, std::string(100, 'v'));
    EXPECT_TRUE(source.samples.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.vendor.empty());   // NOLINT(bugprone-use-after-move)

    tavro::OpusAudio assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.samples.data(), buffer);
    EXPECT_TRUE(moved.samples.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.vendor.empty());   // NOLINT(bugprone-use-after-move)
}

}  // namespace
