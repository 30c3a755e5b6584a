// Scans the processor makes over a chunk's per-sample frames before running the effect chain:
// where the filter's offsets stay the same, whether the pan moves, which effect values are
// modulated. Each gives what the plain per-sample test gives, a few samples at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>
#include <vector>

namespace nalvo::chunkScans
{
/** Whether two frames hold the same filter offsets (cutoff, resonance, drive: the first three
    entries, all the filter stage reads of a frame). A NaN entry counts as different. */
template <std::size_t frameSize>
bool sameFilterOffsets (const std::array<float, frameSize>& a, const std::array<float, frameSize>& b) noexcept
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

/** Where the run of frames from `from` that keep its filter offsets ends (at most `count`).
    Equal bits are equal values, so four frames at a time are compared by their bits, and the
    value test runs only in a group where some bits differ; a NaN entry ends the run at once,
    as it equals nothing. */
template <std::size_t frameSize>
int filterRunEnd (const std::vector<std::array<float, frameSize>>& frames, int from, int count) noexcept
{
    static_assert (frameSize >= 4, "a frame's first four entries are read at once");
    const auto& f = frames[(std::size_t) from];
    if (! sameFilterOffsets (f, f))
        return from + 1;

    const auto load = [&frames] (int i) { return _mm_loadu_si128 (reinterpret_cast<const __m128i*> (frames[(std::size_t) i].data())); };
    const auto reference = load (from);
    const auto offsetsOnly = _mm_set_epi32 (0, -1, -1, -1);

    int end = from + 1;
    for (; end + 4 <= count; end += 4)
    {
        auto differ = _mm_or_si128 (_mm_or_si128 (_mm_xor_si128 (load (end), reference), _mm_xor_si128 (load (end + 1), reference)),
                                    _mm_or_si128 (_mm_xor_si128 (load (end + 2), reference), _mm_xor_si128 (load (end + 3), reference)));
        differ = _mm_and_si128 (differ, offsetsOnly);
        if (_mm_movemask_epi8 (_mm_cmpeq_epi32 (differ, _mm_setzero_si128())) != 0xffff)
            break;
    }
    for (; end < count; ++end)
        if (! sameFilterOffsets (frames[(std::size_t) end], f))
            break;
    return end;
}

/** Whether the pan (the second entry of each width and pan pair) moves over `count` samples,
    that is, differs from the first sample's anywhere; a NaN pan counts as moving. Four samples
    at a time, every one tested. */
inline bool panMoves (const std::array<float, 2>* widthPan, int count) noexcept
{
    static_assert (sizeof (std::array<float, 2>) == 2 * sizeof (float), "the pairs lie back to back");
    if (count < 2)
        return false;
    const auto first = _mm_set1_ps (widthPan[0][1]);
    auto moves = _mm_setzero_ps();
    int i = 0;
    for (; i + 4 <= count; i += 4)
    {
        const auto pans = _mm_shuffle_ps (_mm_loadu_ps (widthPan[i].data()), _mm_loadu_ps (widthPan[i + 2].data()), _MM_SHUFFLE (3, 1, 3, 1));
        moves = _mm_or_ps (moves, _mm_cmpneq_ps (pans, first));
    }
    bool moved = _mm_movemask_ps (moves) != 0;
    for (; i < count; ++i)
        moved = moved || widthPan[i][1] != widthPan[0][1];   // a NaN first pan is moving here too: it equals nothing
    return moved;
}

/** One bit for each of `count` offsets that is not zero (a NaN is not zero): most chunks have
    few or none, so the effect values are walked by these bits. */
inline std::uint64_t movingValues (const float* offsets, int count) noexcept
{
    std::uint64_t moving = 0;
    int i = 0;
    for (; i + 4 <= count; i += 4)
        moving |= (std::uint64_t) _mm_movemask_ps (_mm_cmpneq_ps (_mm_loadu_ps (offsets + i), _mm_setzero_ps())) << i;
    for (; i < count; ++i)
        if (offsets[i] != 0.0f)
            moving |= std::uint64_t { 1 } << i;
    return moving;
}
} // namespace nalvo::chunkScans
