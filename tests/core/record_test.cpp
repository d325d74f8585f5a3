// The allocator of the sample buffer: the decode loop's fallback from a
// reservation sized by a lying announcement rests on its failures being
// std::bad_alloc, whatever operator new the process has.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <string>
#include <typeinfo>

#include "support.hpp"

namespace {

using Alloc = tavro::DefaultInitAllocator<float>;

static_assert(std::is_same<std::allocator_traits<Alloc>::rebind_alloc<double>,
                           tavro::DefaultInitAllocator<double>>::value,
              "a rebound allocator must still leave new elements uninitialised");

// The exact type of what allocate(n) throws, or "nothing".
std::string thrownBy(std::size_t n) {
    Alloc a;
    try {
        float* p = a.allocate(n);
        a.deallocate(p, n);
    } catch (const std::exception& e) {
        return typeid(e).name();
    }
    return "nothing";
}

TEST(DefaultInitAllocator, RefusesACountWhoseSizeOverflows) {
    // n * sizeof(float) would wrap around to a small request.
    EXPECT_EQ(thrownBy(std::numeric_limits<std::size_t>::max() / sizeof(float) + 1),
              typeid(std::bad_array_new_length).name());
    EXPECT_EQ(thrownBy(std::numeric_limits<std::size_t>::max()), typeid(std::bad_array_new_length).name());
}

TEST(DefaultInitAllocator, ReportsARefusedRequestAsBadAlloc) {
    // 512 TiB: more than any address space a process gets here.
    EXPECT_EQ(thrownBy(std::size_t{1} << 47), typeid(std::bad_alloc).name());
}

TEST(DefaultInitAllocator, GivesUsableMemory) {
    EXPECT_EQ(thrownBy(1), "nothing");
    tavro::SampleVector v;
    v.reserve(tavro::buffSize);
    v.resize(3);
    v[0] = 1.0f;
    v[2] = -2.0f;
    v.push_back(4.0f);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[2], -2.0f);
    EXPECT_EQ(v[3], 4.0f);
}

}  // namespace
