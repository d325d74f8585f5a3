// The decoded audio record and the allocator of its sample buffer.
#ifndef TAVRO_RECORD_HPP
#define TAVRO_RECORD_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavro {

// An allocator that leaves new floats uninitialised: the decoder writes every
// element before it is read, so zero-filling the buffer first would only
// touch (and commit) memory for nothing.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // Through the nothrow operator new: a sanitizer's throwing operator new
    // ends the process on a refused request instead of throwing, which would
    // defeat the fallback from a failed reservation.
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        void* p = ::operator new(n * sizeof(T), std::nothrow);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Interleaved 32-bit float samples at 48 kHz.
using SampleVector = std::vector<float, DefaultInitAllocator<float>>;

// The decoded stream of one source: every sample, with the facts opusfile
// reports about it. A plain value: copies own their own buffer and text, a
// move leaves the source empty.
struct OpusAudio {
    // Channels interleaved, in opusfile's channel order; frames x channelCount.
    SampleVector samples;
    // Compressed size of the whole stream, low 32 bits of op_raw_total().
    uint32_t sizeInBytes = 0;
    // Whole seconds: op_pcm_total() / 48000, truncated, as a float.
    float duration = 0.0f;
    // Fields of the identification header of the link decoding starts at.
    // Reported only: no gain is applied and no pre-skip trimmed here.
    uint32_t inputSampleRate = 0;
    uint32_t preSkip = 0;
    int32_t streamCount = 0;
    int32_t channelCount = 0;
    int32_t outputGain = 0;  // Q7.8 dB
    int32_t mappingFamily = 0;
    // Encoder vendor text of the comment header, not validated.
    std::string vendor;
};

}  // namespace tavro

#endif  // TAVRO_RECORD_HPP
