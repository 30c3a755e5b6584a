// The chunk scans against the plain per-sample tests they stand for, over changes at every
// position of short chunks (inside and after a group of four), signed zeros, NaN and changes
// in entries the scans must not look at.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/ChunkScans.h"

namespace nalvo
{
namespace
{
    using Frame = std::array<float, 5>;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();

    int plainRunEnd (const std::vector<Frame>& frames, int from, int count)
    {
        int end = from + 1;
        while (end < count && chunkScans::sameFilterOffsets (frames[(size_t) end], frames[(size_t) from]))
            ++end;
        return end;
    }

    bool plainPanMoves (const std::vector<std::array<float, 2>>& pairs, int count)
    {
        for (int i = 1; i < count; ++i)
            if (! (pairs[(size_t) i][1] == pairs[0][1]))
                return true;
        return false;
    }
} // namespace

TEST (FilterRunEnd, EndsWhereThePlainTestEnds)
{
    struct Change
    {
        const char* name;
        int entry;
        float value;
    };
    // An entry of 3 or 4 is not a filter offset: changing it must not end a run.
    const Change changes[] = { { "cutoff", 0, 0.25f }, { "resonance", 1, -0.5f }, { "drive", 2, 1.0f },
                               { "negative zero", 0, -0.0f }, { "NaN", 1, nan }, { "fourth entry", 3, 9.0f },
                               { "fifth entry", 4, 9.0f } };
    for (const auto& change : changes)
        for (int count = 1; count <= 14; ++count)
            for (int from = 0; from < count; ++from)
                for (int at = from + 1; at <= count; ++at)   // at == count: no change in the chunk
                {
                    std::vector<Frame> frames ((size_t) count, Frame { 0.0f, 0.1f, 0.0f, 3.0f, 4.0f });
                    for (int i = at; i < count; ++i)
                        frames[(size_t) i][(size_t) change.entry] = change.value;
                    EXPECT_EQ (chunkScans::filterRunEnd (frames, from, count), plainRunEnd (frames, from, count))
                        << change.name << " count " << count << " from " << from << " at " << at;
                }
}

TEST (FilterRunEnd, ANaNOffsetEqualsNothingNotEvenItself)
{
    std::vector<Frame> frames (9, Frame { nan, 0.0f, 0.0f, 0.0f, 0.0f });
    for (int from = 0; from < 9; ++from)
        EXPECT_EQ (chunkScans::filterRunEnd (frames, from, 9), from + 1) << from;
}

TEST (PanMoves, AgreesWithThePlainTest)
{
    const float moves[] = { 0.3f, -0.0f, nan };
    for (const float to : moves)
        for (const float first : { 0.0f, 0.3f, nan })
            for (int count = 1; count <= 13; ++count)
                for (int at = 0; at <= count; ++at)   // at == count: the pan rests; at == 0: only the first differs
                {
                    std::vector<std::array<float, 2>> pairs ((size_t) count, { 1.0f, first });
                    for (int i = 0; i < count; ++i)
                        pairs[(size_t) i][0] = 0.5f + (float) i;   // the width moves always and must not count
                    for (int i = std::max (at, 1); i < count && at < count; ++i)
                        pairs[(size_t) i][1] = to;
                    EXPECT_EQ (chunkScans::panMoves (pairs.data(), count), plainPanMoves (pairs, count))
                        << "first " << first << " to " << to << " count " << count << " at " << at;
                }
}

TEST (MovingValues, MarksExactlyTheOffsetsThatAreNotZero)
{
    for (int count : { 1, 3, 4, 5, 42 })
        for (int at = 0; at < count; ++at)
            for (const float offset : { 0.5f, -1.0e-30f, nan, -0.0f })
            {
                std::vector<float> offsets ((size_t) count + 4, 0.0f);
                offsets[(size_t) at] = offset;
                offsets[(size_t) count] = 1.0f;   // past the end: never marked
                const auto expected = offset != 0.0f ? std::uint64_t { 1 } << at : 0;
                EXPECT_EQ (chunkScans::movingValues (offsets.data(), count), expected)
                    << "count " << count << " at " << at << " offset " << offset;
            }
}
} // namespace nalvo
