#pragma once

#include "engine/EngineMath.h"
#include "engine/ShapeCurve.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace nalvo
{
/** Modulator slots: 0..5 the fixed sources, 6..13 the user modulators. */
inline constexpr int numModulatorSlots = 14;
inline constexpr int numFixedModulatorSlots = 6;

namespace domain
{
    /** A modulator slot 0..13. Slots 0..5 hold macro X, macro Y, macro 1, macro 2, key and
        velocity; 6..13 user modulators of kind random or shape. */
    using ModulatorId = std::int32_t;
} // namespace domain

/** An index 0..113 into the modulation target catalogue. */
using ModulationTarget = std::int32_t;

/** One possible route: a source slot and a target. */
struct ModulationAssignment
{
    domain::ModulatorId source = -1;
    ModulationTarget target = -1;

    bool operator== (const ModulationAssignment& other) const noexcept
    {
        return source == other.source && target == other.target;
    }

    bool operator!= (const ModulationAssignment& other) const noexcept { return ! (*this == other); }

    /** Route lists are sorted by target alone. */
    static bool lessByTarget (const ModulationAssignment& a, const ModulationAssignment& b) noexcept
    {
        return a.target < b.target;
    }
};

/** A slot reference that goes stale once the slot is freed or reassigned: it stays valid only
    while the slot's generation still equals the handle's. */
struct ModulatorHandle
{
    domain::ModulatorId id = -1;
    std::uint32_t generation = 0;

    bool operator== (const ModulatorHandle& other) const noexcept
    {
        return id == other.id && generation == other.generation;
    }

    bool operator!= (const ModulatorHandle& other) const noexcept { return ! (*this == other); }
};

/** The kinds of modulation source, in the order of the stored "type" texts. */
enum class ModulatorKind : std::int32_t
{
    random = 0,
    shape = 1,
    macroX = 2,
    macroY = 3,
    macro1 = 4,
    macro2 = 5,
    key = 6,
    velocity = 7
};

inline constexpr int numModulatorKinds = 8;

/** A route's range in the target's modulation units. */
struct ModulationRange
{
    float min = 0.0f;
    float max = 0.0f;

    bool operator== (const ModulationRange& other) const noexcept = default;
};

/** One bit per modulation target. */
struct ModulationTargetMask
{
    std::array<std::uint64_t, 2> words {};

    void set (ModulationTarget target) noexcept { words[word (target)] |= bit (target); }
    void clear (ModulationTarget target) noexcept { words[word (target)] &= ~bit (target); }

    void assign (ModulationTarget target, bool on) noexcept
    {
        if (on)
            set (target);
        else
            clear (target);
    }

    bool test (ModulationTarget target) const noexcept { return (words[word (target)] & bit (target)) != 0; }
    bool none() const noexcept { return (words[0] | words[1]) == 0; }

    bool operator== (const ModulationTargetMask& other) const noexcept = default;

private:
    static std::size_t word (ModulationTarget target) noexcept { return (std::size_t) ((std::uint32_t) target >> 6) & 1u; }
    static std::uint64_t bit (ModulationTarget target) noexcept { return std::uint64_t { 1 } << ((std::uint32_t) target & 63u); }
};

static_assert (EngineMath::numTargets <= 128, "every modulation target needs a mask bit");

namespace domain
{
    /** The value distribution of a random source, taken from its shape. */
    struct RandomDistribution
    {
        static constexpr int cdfSize = 513;

        std::array<float, cdfSize> cdf {};   // cdf[0] = 0 rising to cdf[512] = 1
        bool uniform = true;                 // draw uniformly and ignore cdf

        bool operator== (const RandomDistribution& other) const noexcept = default;
    };

    struct RandomSettings
    {
        std::int32_t trigger = 0;      // 0 "grain", 1 "note", 2 "cyclic"
        bool linked = false;
        bool sync = false;             // same value as ShapeSettings::sync
        float hz = 1.0f;               // 0.01..40, same value as ShapeSettings::hz
        float smooth = 0.0f;           // 0..1
        std::int32_t division = 6;     // note division 0..18, same value as ShapeSettings::division
        RandomDistribution distribution;

        bool operator== (const RandomSettings& other) const noexcept = default;
    };

    struct ShapeSettings
    {
        std::int32_t trigger = 0;      // 0 "off", 1 "note", 2 "grain"
        std::int32_t loop = 1;         // 0 "off", 1 "on", 2 "pingpong"
        bool sync = false;
        bool step = false;
        float hz = 1.0f;               // 0.01..40
        float phase = 0.0f;            // start phase in degrees, 0..360
        std::int32_t division = 6;     // note division 0..18
        std::int32_t grid = 16;        // 0 (none), 4, 8, 16 or 32
        ShapeCurve curve;              // the rising ramp by default

        bool operator== (const ShapeSettings& other) const noexcept = default;
    };

    struct EvolutionSettings
    {
        bool enabled = false;          // acts once per grain; drives grain-level targets only
        std::int32_t advance = 0;      // 0 "lifetime", 1 "wrap"
        bool grainLength = true;
        std::int32_t wraps = 4;        // 1..128

        bool operator== (const EvolutionSettings& other) const noexcept = default;
    };

    /** One slot's settings. Fixed size with no pointers, so the model copies it whole into the
        bank and the audio thread copies the bank as one block. The defaults are a free slot. */
    struct ModulatorConfig
    {
        bool inUse = false;
        ModulatorKind kind = ModulatorKind::random;
        RandomSettings random;
        std::uint32_t restartCount = 0;   // a change tells the engine to restart the source
        ShapeSettings shape;
        bool bypassed = false;
        EvolutionSettings evolution;
        float staticValue = 0.0f;         // the model keeps 0; the engine writes macro values into its copy

        bool operator== (const ModulatorConfig& other) const noexcept = default;
    };
} // namespace domain

/** One slot as the audio thread receives it: its settings and its routes to every target. */
struct ModulatorSlot
{
    domain::ModulatorConfig config;
    std::array<ModulationRange, EngineMath::numTargets> ranges {};   // in each target's offset units
    ModulationTargetMask activeMask;     // the route exists and is not bypassed
    ModulationTargetMask invertedMask;   // the route is inverted

    bool operator== (const ModulatorSlot& other) const noexcept = default;
};

/** The whole modulation setup handed from the model to the audio thread. */
struct ModulatorSlotBank
{
    std::array<ModulatorSlot, numModulatorSlots> slots {};
    std::uint64_t publishCount = 0;   // 0 until the first publication

    /** Every slot back to a free configuration with no routes, and publishCount 0.
        Allocation-free; slot by slot so no bank-sized temporary lands on the stack. */
    void reset() noexcept
    {
        for (auto& slot : slots)
            slot = ModulatorSlot {};

        publishCount = 0;
    }

    bool operator== (const ModulatorSlotBank& other) const noexcept = default;
};

static_assert (std::is_trivially_copyable_v<ModulationAssignment>);
static_assert (std::is_trivially_copyable_v<ModulatorHandle>);
static_assert (std::is_trivially_copyable_v<ModulationRange>);
static_assert (std::is_trivially_copyable_v<ModulationTargetMask>);
static_assert (std::is_trivially_copyable_v<domain::RandomDistribution>);
static_assert (std::is_trivially_copyable_v<domain::RandomSettings>);
static_assert (std::is_trivially_copyable_v<domain::ShapeSettings>);
static_assert (std::is_trivially_copyable_v<domain::EvolutionSettings>);
static_assert (std::is_trivially_copyable_v<domain::ModulatorConfig>);
static_assert (std::is_trivially_copyable_v<ModulatorSlot>);
static_assert (std::is_trivially_copyable_v<ModulatorSlotBank>);
} // namespace nalvo
