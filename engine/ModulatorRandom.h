#pragma once

#include <cstdint>
#include <type_traits>

namespace nalvo
{
/** The random generator of one modulator slot: the 48-bit linear congruential generator of
    juce::Random, kept as plain data so the runtime can hold fourteen of them in place.

    Draws stay at or below maxDraw. juce::Random::nextFloat rounds the top 32 bits to a float
    before scaling, so states near the top give 0.99999994; that would put a distribution
    lookup or a per-target index on the far edge of its range. */
struct ModulatorRandom
{
    static constexpr float maxDraw = 0.99999988f;   // 1 - 2^-23
    static constexpr int numSlots = 14;
    static constexpr std::uint64_t stateMask = 0xFFFFFFFFFFFFULL;   // 48 bits

    std::uint64_t state = 0;
    std::uint64_t seed = 0;
    std::uint64_t drawCount = 0;   // random sets made so far; keys the hashed per-target values

    /** The fixed seed of a slot 0..13 (slots outside wrap round). */
    static constexpr std::uint64_t slotSeed (int slot) noexcept
    {
        constexpr std::uint64_t seeds[numSlots] {
            0x8FF347CC21D10EFCULL, 0x2E2AC177A0A78A93ULL, 0xCC623AB1207C06A6ULL, 0x6A99B4F8AF3282BDULL,
            0x08D12E222E871F50ULL, 0xA708A86DAE5D9B67ULL, 0x9E3779F027052E54ULL, 0x3C6EF33BA6DBAA6BULL,
            0xDAA66D652590267EULL, 0x78DDE6ACA566A215ULL, 0x171560D6243B3E28ULL, 0xB54CDA11A3F1BA3FULL,
            0x5384545B234636D2ULL, 0xF1BBCD82A21CB2E9ULL
        };

        return seeds[((slot % numSlots) + numSlots) % numSlots];
    }

    /** A generator started from the slot's seed. */
    static constexpr ModulatorRandom forSlot (int slot) noexcept
    {
        ModulatorRandom generator;
        generator.seedWith (slotSeed (slot));
        return generator;
    }

    constexpr void seedWith (std::uint64_t newSeed) noexcept
    {
        state = seed = newSeed;
        drawCount = 0;
    }

    /** Steps the generator; the top 32 of its 48 bits. */
    constexpr std::uint32_t nextBits() noexcept
    {
        state = (state * 0x5DEECE66DULL + 11u) & stateMask;
        return (std::uint32_t) (state >> 16);
    }

    /** A draw in [0, maxDraw]. */
    constexpr float nextFloat() noexcept { return drawOf (nextBits()); }

    /** The draw the top 32 bits of a state give. */
    static constexpr float drawOf (std::uint32_t bits) noexcept
    {
        const float u = (float) ((double) bits * 0x1p-32);
        return u < maxDraw ? u : maxDraw;
    }

    /** n steps in one: state_n = (state_0 x multiplier + increment) mod 2^48. */
    struct Jump
    {
        std::uint64_t multiplier = 1, increment = 0;

        constexpr std::uint64_t from (std::uint64_t origin) const noexcept
        {
            return (origin * multiplier + increment) & stateMask;
        }
    };

    static constexpr Jump jumpOf (int steps) noexcept
    {
        Jump jump;

        for (int i = 0; i < steps; ++i)
        {
            jump.multiplier = (jump.multiplier * 0x5DEECE66DULL) & stateMask;
            jump.increment = (jump.increment * 0x5DEECE66DULL + 11u) & stateMask;
        }

        return jump;
    }
};

static_assert (std::is_trivially_copyable_v<ModulatorRandom>);
} // namespace nalvo
