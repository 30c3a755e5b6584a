#pragma once

#include "modulation/ModulationRecords.h"
#include "plugin/params/ParameterRange.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace nalvo
{
/** Targets 72..113 are the rows of params::fxParameterSpecs, in table order. */
inline constexpr int firstFxModulationTarget = 72;

/** Targets the engine and the processor address by number. */
namespace modulationTargets
{
    inline constexpr ModulationTarget globalProbe = 12;
    inline constexpr ModulationTarget globalPitch = 15;
    inline constexpr ModulationTarget materialSelector = 67;
    inline constexpr ModulationTarget density = 68;
    inline constexpr ModulationTarget character = 69;
    inline constexpr ModulationTarget pan = 70;
    inline constexpr ModulationTarget width = 71;
} // namespace modulationTargets

/** Entries of the per-block offset array of the targets the processor modulates per block:
    cutoff 0, resonance 1, drive 2, output pan 3, output width 4, FX parameter i at 5 + i. */
inline constexpr int numBlockModulationSlots = 5 + params::fxParameterSpecCount;

static_assert (firstFxModulationTarget + params::fxParameterSpecCount == EngineMath::numTargets);

/** One constant row per modulation target, read by the engine (also on the audio thread),
    the model and the range displays. */
struct ModulationTargetSpec
{
    params::ParameterRange range;   // offsetScale is also the target's maximum depth
    std::int32_t stage = 0;         // 0 grain, 1 per block, 2 material selection, 3 scheduler
    std::int32_t group = 0;         // 1 layer, 2 fracture, 3 filter, 4 conduit, 5 rhythm, 6 output, 7 FX
    std::int32_t continuous = 0;
    std::int32_t fxStage = 0;       // 1 cutoff, resonance and FX; 2 drive; 3 output pan and width
    std::int32_t layer = -1;        // 0..5 for per-layer targets
    std::int32_t indexInGroup = 0;  // per layer: the params::ValueKind
    std::int32_t blockSlot = -1;    // index into the per-block offsets for stage-1 targets
    std::int32_t voiceSlot = -1;
    bool grainLevel = false;        // may be driven by a modulator in evolution mode
    std::string_view parameterId;   // the id suffix for per-layer rows, else the full id
};

namespace detail
{
    constexpr ModulationTargetSpec layerTargetSpec (int target, int layer, params::ValueKind kind,
                                                    std::string_view suffix, bool grainLevel)
    {
        return { params::rangeForValueKind (kind), 0, 1, 0, 0, layer, (std::int32_t) kind, -1, target, grainLevel, suffix };
    }

    constexpr std::array<ModulationTargetSpec, EngineMath::numTargets> makeModulationTargetSpecs()
    {
        using params::RangeCurve;
        using params::ValueKind;

        constexpr params::ParameterRange unit { 0.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 };
        constexpr params::ParameterRange fractureOffset { -1.0f, 1.0f, 2.0f, RangeCurve::linear, 1.0f, 0 };

        std::array<ModulationTargetSpec, EngineMath::numTargets> specs {};

        for (int layer = 0; layer < EngineMath::numLayers; ++layer)
        {
            const int probe = 2 * layer;
            specs[(size_t) probe] = layerTargetSpec (probe, layer, ValueKind::probe, "probe", false);
            specs[(size_t) probe + 1] = layerTargetSpec (probe + 1, layer, ValueKind::magnify, "magnify", false);

            const int first = 16 + 8 * layer;
            specs[(size_t) first + 0] = layerTargetSpec (first + 0, layer, ValueKind::pitch, "tune", true);
            specs[(size_t) first + 1] = layerTargetSpec (first + 1, layer, ValueKind::pan, "pan", true);
            specs[(size_t) first + 2] = layerTargetSpec (first + 2, layer, ValueKind::direction, "direction", false);
            specs[(size_t) first + 3] = layerTargetSpec (first + 3, layer, ValueKind::shape, "shape", false);
            specs[(size_t) first + 4] = layerTargetSpec (first + 4, layer, ValueKind::fadeIn, "fade_in", false);
            specs[(size_t) first + 5] = layerTargetSpec (first + 5, layer, ValueKind::fadeOut, "fade_out", false);
            specs[(size_t) first + 6] = layerTargetSpec (first + 6, layer, ValueKind::fragment, "fragment", false);
            specs[(size_t) first + 7] = layerTargetSpec (first + 7, layer, ValueKind::gain, "gain", true);
        }

        specs[12] = { fractureOffset, 0, 2, 0, 0, -1, 0, -1, 12, false, params::ids::fracture_probe };
        specs[13] = { fractureOffset, 0, 2, 0, 0, -1, 1, -1, 13, false, params::ids::fracture_magnify };
        specs[14] = { fractureOffset, 0, 2, 0, 0, -1, 2, -1, 14, false, params::ids::fracture_fragment };
        specs[15] = { params::rangeForValueKind (ValueKind::pitch), 0, 2, 0, 0, -1, 3, -1, 15, true, params::ids::fracture_pitch };

        specs[64] = { { 20.0f, 18000.0f, 1.0f, RangeCurve::logarithmic, 1.0f, 0 }, 1, 3, 1, 1, -1, 0, 0, 64, false, params::ids::fx_ladder_cutoff };
        specs[65] = { unit, 1, 3, 1, 1, -1, 1, 1, 65, false, params::ids::fx_ladder_resonance };
        specs[66] = { { 1.0f, 8.0f, 1.0f, RangeCurve::power, 0.55f, 0 }, 1, 3, 1, 2, -1, 2, 2, 66, false, params::ids::fx_ladder_drive };
        specs[67] = { unit, 2, 4, 0, 0, -1, 0, -1, 67, false, params::ids::material_selector };
        specs[68] = { unit, 3, 5, 1, 0, -1, 0, -1, 68, false, params::ids::fracture_density };
        specs[69] = { unit, 3, 5, 1, 0, -1, 1, -1, 69, false, params::ids::scheduler_character };
        specs[70] = { { -1.0f, 1.0f, 1.0f, RangeCurve::linear, 1.0f, 0 }, 1, 6, 1, 3, -1, 0, 3, 70, false, params::ids::fracture_pan };
        specs[71] = { { 0.0f, 2.0f, 1.0f, RangeCurve::linear, 1.0f, 0 }, 1, 6, 1, 3, -1, 1, 4, 71, false, params::ids::fracture_width };

        for (int i = 0; i < params::fxParameterSpecCount; ++i)
        {
            const auto& fx = params::fxParameterSpecs[(size_t) i];
            specs[(size_t) (firstFxModulationTarget + i)] = { fx.range, 1, 7, 1, 1, -1, 3 + i, 5 + i, -1, false, fx.id };
        }

        return specs;
    }
} // namespace detail

/** The constant rows of the 114 targets; row t belongs to target t. Constant-initialised,
    so the audio thread may read it at any time. */
inline constexpr std::array<ModulationTargetSpec, EngineMath::numTargets> modulationTargetSpecs =
    detail::makeModulationTargetSpecs();

/** One catalogue entry: how a target is named and how deep it may be modulated. */
struct ModulationTargetInfo
{
    ModulationTarget target = 0;
    juce::String displayName;
    juce::String parameterId;   // the full parameter id; also a route's "target" property
    float maxDepth = 1.0f;      // largest magnitude of a route's range ends
    std::int32_t valueDisplay = 0;   // 0 the parameter's own text, 1 percent, 2 milliseconds

    /** Whether a modulator with this configuration may drive the target: its kind is known
        and it is either not in evolution mode or the target is grain-level. Ignores inUse. */
    bool accepts (const domain::ModulatorConfig& config) const noexcept;
};

/** The 114 entries in target order; built on first use (thread-safe) and kept until exit. */
const std::array<ModulationTargetInfo, EngineMath::numTargets>& getModulationTargetCatalogue();

/** The catalogue entry of a target 0..113. */
const ModulationTargetInfo& getModulationTargetInfo (ModulationTarget target);

/** The maximum depth of a target 0..113: its range's offsetScale. */
constexpr float getModulationTargetMaxDepth (ModulationTarget target) noexcept
{
    return modulationTargetSpecs[(size_t) target].range.offsetScale;
}
} // namespace nalvo
