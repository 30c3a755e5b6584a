/*
 * Checks the modulation targets against literal ids and names written here, against the parameter
 * tables, and against the parameters that a ParameterHost creates. The spec array and the
 * catalogue are both indexed by target number, so the tests walk that number and compare the two
 * entries. The numbers run in blocks: 0 to 11 are probe and magnify per layer, 12 to 15 the shared
 * fracture macros, 16 to 63 the other layer values, 64 to 71 single targets, and the effect rows
 * start at 72. Inserting a target in the middle shifts the later ones and breaks these
 * expectations.
 */
#include "modulation/ModulationTargetCatalog.h"

#include "plugin/params/ParameterCatalog.h"

#include "support/ParameterHost.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <set>

using namespace nalvo;

namespace
{
    using test::ParameterHost;

    // Compares member by member so that a failure names the differing one. Equality is exact,
    // without a tolerance, because both sides should carry the same constants. A member added to
    // ParameterRange stays unchecked until it gets a line here.
    void expectSameRange (const params::ParameterRange& actual, const params::ParameterRange& expected)
    {
        EXPECT_EQ (actual.minimum, expected.minimum);
        EXPECT_EQ (actual.maximum, expected.maximum);
        EXPECT_EQ (actual.offsetScale, expected.offsetScale);
        EXPECT_EQ (actual.curve, expected.curve);
        EXPECT_EQ (actual.skew, expected.skew);
        EXPECT_EQ (actual.wraps, expected.wraps);
    }

    // Restates the grain-level rule by number, independently of the spec table it is compared
    // with. It holds for target 15 (fracture pitch) and for the pitch, pan and gain of each layer.
    bool isGrainLevelTarget (int t)
    {
        if (t == 15)
            return true;

        if (t < 16 || t > 63)
            return false;

        // From 16 on, each layer owns eight consecutive targets, so the remainder is the place
        // inside the layer's block. Target 40 gives 24 % 8 = 0, the pitch of layer 4, and is
        // accepted; target 22 gives 6, a fragment, and is not.
        const int k = (t - 16) % 8;
        return k == 0 || k == 1 || k == 7;
    }
} // namespace

TEST (ModulationTargetCatalog, EntryKHoldsTargetKWithDistinctIdsAndNames)
{
    const auto& catalogue = getModulationTargetCatalogue();
    // Two calls must return the same object, since the loop below compares the addresses of
    // entries as well as their contents.
    EXPECT_EQ (&catalogue, &getModulationTargetCatalogue());

    std::set<juce::String> ids, names;

    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        const auto& info = catalogue[(size_t) t];
        EXPECT_EQ (info.target, t);
        EXPECT_EQ (&getModulationTargetInfo (t), &info);
        // The depth limit shown for a target is the offset scale of its range, so the two cannot
        // be changed separately.
        EXPECT_EQ (info.maxDepth, modulationTargetSpecs[(size_t) t].range.offsetScale) << t;
        EXPECT_EQ (getModulationTargetMaxDepth (t), info.maxDepth) << t;
        ids.insert (info.parameterId);
        names.insert (info.displayName);
    }

    // Routes name their target by parameter id, so two targets must never share one.
    EXPECT_EQ (ids.size(), (size_t) EngineMath::numTargets);
    EXPECT_EQ (names.size(), (size_t) EngineMath::numTargets);
}

TEST (ModulationTargetCatalog, EveryTargetDrivesAHostParameterWithTheSameMapping)
{
    ParameterHost host;
    ASSERT_EQ (host.getParameters().size(), params::parameterCount);

    // Positions away from the halfway ties, where the stepped curve rounds to even and the
    // host's choices round up.
    const float positions[] = { 0.0f, 0.13f, 0.37f, 0.61f, 0.89f, 1.0f };

    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        const auto& info = getModulationTargetInfo (t);
        const auto& range = modulationTargetSpecs[(size_t) t].range;
        SCOPED_TRACE ("target " + std::to_string (t) + " " + info.parameterId.toStdString());

        auto* parameter = host.parameters.getParameter (info.parameterId);
        // An assertion rather than an expectation, because the pointer is dereferenced straight
        // after.
        ASSERT_NE (parameter, nullptr);

        const auto& hostRange = parameter->getNormalisableRange();
        EXPECT_FLOAT_EQ (hostRange.start, range.minimum);
        EXPECT_FLOAT_EQ (hostRange.end, range.maximum);

        // The host snaps to its interval; the release parameter snaps to whole milliseconds.
        const float snap = info.parameterId == "fx_limiter_release" ? 1.0f : hostRange.interval;
        const float span = range.maximum - range.minimum;

        for (float x : positions)
        {
            const float expected = parameter->convertFrom0to1 (x);
            // Half a snap step covers the host's rounding to its nearest legal value; the other
            // two terms cover float error from the span and the magnitude. For the release, with a
            // snap of 1 and a span of 999, this allows about 0.6 ms.
            const float tolerance = 0.5f * snap + 1.0e-4f * span + 1.0e-5f * std::abs (expected);
            EXPECT_NEAR (range.fromNormalised (x), expected, tolerance) << "at " << x;
        }
    }
}

TEST (ModulationTargetCatalog, PerLayerTargetsUseTheValueKindRangesAndLayerIds)
{
    // Indexed by value kind, so the order is part of the expectation and the list needs at least
    // valueKindCount entries.
    const char* suffixes[] = { "probe", "magnify", "tune", "pan", "direction",
                               "shape", "fade_in", "fade_out", "fragment", "gain" };

    for (int layer = 0; layer < EngineMath::numLayers; ++layer)
    {
        for (int kind = 0; kind < params::valueKindCount; ++kind)
        {
            // Kinds 0 and 1 sit in pairs from target 0, and the remaining eight kinds sit in
            // blocks from target 16. Layer 3 with kind 2 gives 2 + 24 + 14 = 40, and layer 5 with
            // kind 9 gives 9 + 40 + 14 = 63, the last layer target.
            const int t = kind < 2 ? kind + 2 * layer : kind + 8 * layer + 14;
            const auto& spec = modulationTargetSpecs[(size_t) t];
            SCOPED_TRACE ("layer " + std::to_string (layer) + " kind " + std::to_string (kind));

            EXPECT_EQ (spec.layer, layer);
            EXPECT_EQ (spec.indexInGroup, kind);
            EXPECT_EQ (spec.stage, 0);
            // For a layer target the spec stores just the suffix; the catalogue entry checked
            // below carries the full id, with the layer counted from one.
            EXPECT_EQ (spec.parameterId, suffixes[kind]);
            expectSameRange (spec.range, params::rangeForValueKind (kind));
            EXPECT_EQ (getModulationTargetInfo (t).parameterId,
                       "material_" + juce::String (layer + 1) + "_" + suffixes[kind]);
        }

        // Counts over the whole table, which catches a target outside the formula above that
        // claims this layer by mistake.
        int targetsOfLayer = 0;
        for (const auto& spec : modulationTargetSpecs)
            targetsOfLayer += spec.layer == layer ? 1 : 0;

        EXPECT_EQ (targetsOfLayer, params::valueKindCount) << "layer " << layer;
    }
}

TEST (ModulationTargetCatalog, EffectTargetsFollowTheEffectParameterTable)
{
    // The stored order of the effect targets, independent of the parameter table.
    const char* ids[] = {
        "fx_ladder_enabled", "fx_ladder_mode", "fx_ladder_slope", "fx_filter_model", "fx_eq_enabled",
        "fx_eq_1_frequency", "fx_eq_1_gain", "fx_eq_1_q", "fx_eq_1_enabled", "fx_eq_1_shelf",
        "fx_eq_2_frequency", "fx_eq_2_gain", "fx_eq_2_q", "fx_eq_2_enabled",
        "fx_eq_3_frequency", "fx_eq_3_gain", "fx_eq_3_q", "fx_eq_3_enabled", "fx_eq_3_shelf",
        "fx_delay_enabled", "fx_delay_time_left", "fx_delay_time_right", "fx_delay_link", "fx_delay_ping_pong",
        "fx_delay_feedback", "fx_delay_tone", "fx_delay_mix",
        "fx_space_enabled", "fx_space_size", "fx_space_color", "fx_space_mix",
        "fx_limiter_enabled", "fx_compressor_input", "fx_limiter_threshold", "fx_limiter_ratio",
        "fx_limiter_attack", "fx_limiter_release", "fx_compressor_auto_gain", "fx_chain_order",
        "fx_delay_time_left_ms", "fx_delay_time_right_ms", "fx_space_duck"
    };
    // Adding an effect row without extending the list stops the build, so ids[i] below stays in
    // bounds.
    static_assert (std::size (ids) == params::fxParameterSpecCount);

    for (int i = 0; i < params::fxParameterSpecCount; ++i)
    {
        const int t = firstFxModulationTarget + i;
        const auto& row = params::fxParameterSpecs[(size_t) i];
        const auto& spec = modulationTargetSpecs[(size_t) t];
        const auto& info = getModulationTargetInfo (t);
        SCOPED_TRACE ("row " + std::to_string (i));

        EXPECT_EQ (info.parameterId, ids[i]);
        EXPECT_EQ (spec.parameterId, row.id);
        EXPECT_EQ (info.displayName, "FX / " + juce::String (std::string (row.name)));
        expectSameRange (spec.range, row.range);
        EXPECT_EQ (spec.stage, 1);
        // Slots 0 to 4 belong to targets 64, 65, 66, 70 and 71, so row 0 takes slot 5 and row 41
        // takes slot 46.
        EXPECT_EQ (spec.blockSlot, 5 + i);
        EXPECT_EQ (spec.voiceSlot, -1);
        EXPECT_EQ (info.maxDepth, 1.0f);
        EXPECT_EQ (info.valueDisplay, 0);
    }
}

// Pins literal values for a sample from each block of targets. Name and id cannot be derived from
// one another: the id ending in tune is shown as Pitch, and material_selector as Selection.
TEST (ModulationTargetCatalog, NamesDepthsAndValueDisplays)
{
    struct Row
    {
        int target;
        const char* name;
        const char* id;
        float depth;
        int valueDisplay;
    };

    // The fracture depths equal the full width of the host range, 2 for -1 to 1 and 48 for -24 to
    // 24 semitones. Layer pan also spans -1 to 1 but has depth 1, so depth does not follow from
    // the limits alone.
    const Row rows[] = {
        { 0, "M01 / Probe", "material_1_probe", 1.0f, 1 },
        { 3, "M02 / Magnify", "material_2_magnify", 1.0f, 1 },
        { 10, "M06 / Probe", "material_6_probe", 1.0f, 1 },
        { 12, "Fracture / Probe", "fracture_probe", 2.0f, 0 },
        { 13, "Fracture / Mag", "fracture_magnify", 2.0f, 0 },
        { 14, "Fracture / Fragment", "fracture_fragment", 2.0f, 0 },
        { 15, "Fracture / Pitch", "fracture_pitch", 48.0f, 0 },
        { 16, "M01 / Pitch", "material_1_tune", 48.0f, 0 },
        { 17, "M01 / Pan", "material_1_pan", 1.0f, 0 },
        { 18, "M01 / Direction", "material_1_direction", 1.0f, 0 },
        { 19, "M01 / Shape", "material_1_shape", 1.0f, 0 },
        { 20, "M01 / Fade In", "material_1_fade_in", 1.0f, 2 },
        { 21, "M01 / Fade Out", "material_1_fade_out", 1.0f, 2 },
        { 22, "M01 / Fragment", "material_1_fragment", 1.0f, 0 },
        { 23, "M01 / Gain", "material_1_gain", 1.0f, 0 },
        { 40, "M04 / Pitch", "material_4_tune", 48.0f, 0 },
        { 63, "M06 / Gain", "material_6_gain", 1.0f, 0 },
        { 64, "FX / Filter Cutoff", "fx_ladder_cutoff", 1.0f, 0 },
        { 65, "FX / Filter Resonance", "fx_ladder_resonance", 1.0f, 0 },
        { 66, "FX / Filter Drive", "fx_ladder_drive", 1.0f, 0 },
        { 67, "Conduit / Selection", "material_selector", 1.0f, 1 },
        { 68, "Rhythm / Density", "fracture_density", 1.0f, 1 },
        { 69, "Rhythm / Character", "scheduler_character", 1.0f, 1 },
        { 70, "Output / Pan", "fracture_pan", 1.0f, 0 },
        { 71, "Output / Width", "fracture_width", 1.0f, 0 },
        { 72, "FX / Filter Enabled", "fx_ladder_enabled", 1.0f, 0 },
        { 110, "FX / Chain Order", "fx_chain_order", 1.0f, 0 },
        { 113, "FX / Space Duck", "fx_space_duck", 1.0f, 0 },
    };

    for (const auto& row : rows)
    {
        const auto& info = getModulationTargetInfo (row.target);
        SCOPED_TRACE ("target " + std::to_string (row.target));
        EXPECT_EQ (info.displayName, row.name);
        EXPECT_EQ (info.parameterId, row.id);
        EXPECT_EQ (info.maxDepth, row.depth);
        EXPECT_EQ (info.valueDisplay, row.valueDisplay);
    }
}

TEST (ModulationTargetCatalog, GrainLevelAndPerBlockTargets)
{
    std::set<int> blockSlots;

    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        const auto& spec = modulationTargetSpecs[(size_t) t];
        EXPECT_EQ (spec.grainLevel, isGrainLevelTarget (t)) << "target " << t;

        // Three filter targets, two output targets and 42 effect rows make 47 per-block targets,
        // which is the number of slots expected below.
        const bool perBlock = (t >= 64 && t <= 66) || t == 70 || t == 71 || t >= firstFxModulationTarget;
        EXPECT_EQ (spec.stage == 1, perBlock) << "target " << t;

        if (perBlock)
            blockSlots.insert (spec.blockSlot);
        else
            EXPECT_EQ (spec.blockSlot, -1) << "target " << t;
    }

    // Every per-block offset has exactly one target, in 0..46.
    ASSERT_EQ (blockSlots.size(), (size_t) numBlockModulationSlots);
    // The set has dropped duplicates, so its size together with a smallest value of 0 and a
    // largest of count - 1 proves that the slots have no gaps.
    EXPECT_EQ (*blockSlots.begin(), 0);
    EXPECT_EQ (*blockSlots.rbegin(), numBlockModulationSlots - 1);

    const std::pair<int, int> fixedSlots[] = { { 64, 0 }, { 65, 1 }, { 66, 2 }, { 70, 3 }, { 71, 4 } };
    for (const auto& [target, slot] : fixedSlots)
        EXPECT_EQ (modulationTargetSpecs[(size_t) target].blockSlot, slot) << "target " << target;

    // Stages 2 and 3 are neither per-block nor the stage 0 of the layer targets, so these three
    // targets have no block slot.
    EXPECT_EQ (modulationTargetSpecs[67].stage, 2);
    EXPECT_EQ (modulationTargetSpecs[68].stage, 3);
    EXPECT_EQ (modulationTargetSpecs[69].stage, 3);
    EXPECT_EQ (modulationTargetSpecs[0].range.wraps, 1);
    EXPECT_EQ (modulationTargetSpecs[66].range.skew, 0.55f);
}

TEST (ModulationTargetCatalog, AcceptsEveryKindButEvolutionOnlyOnGrainLevelTargets)
{
    // Takes the kind as a plain int so that the cases below can also pass numbers outside the
    // valid kinds.
    auto configOf = [] (int kind, bool evolution, bool inUse)
    {
        domain::ModulatorConfig config;
        config.kind = static_cast<ModulatorKind> (kind);
        config.evolution.enabled = evolution;
        config.inUse = inUse;
        return config;
    };

    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        const auto& info = getModulationTargetInfo (t);
        SCOPED_TRACE ("target " + std::to_string (t));

        for (int kind = 0; kind < numModulatorKinds; ++kind)
            EXPECT_TRUE (info.accepts (configOf (kind, false, true))) << "kind " << kind;

        EXPECT_EQ (info.accepts (configOf (0, true, true)), isGrainLevelTarget (t));
        EXPECT_EQ (info.accepts (configOf (1, true, true)), isGrainLevelTarget (t));

        // A slot that is not in use is the query's concern, not the target's.
        EXPECT_TRUE (info.accepts (configOf (0, false, false)));

        // One value past the kinds and one below them. This holds as long as numModulatorKinds is
        // at most 8; a ninth kind would contradict the loop above.
        EXPECT_FALSE (info.accepts (configOf (8, false, true)));
        EXPECT_FALSE (info.accepts (configOf (-1, false, true)));
    }

    // Two literal cases, layer 1 pitch and layer 1 probe, that do not depend on isGrainLevelTarget
    // being right.
    EXPECT_TRUE (getModulationTargetInfo (16).accepts (configOf (0, true, true)));
    EXPECT_FALSE (getModulationTargetInfo (0).accepts (configOf (0, true, true)));
}
