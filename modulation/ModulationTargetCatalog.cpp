/*
 * Builds the table that gives each modulation target its display name, full parameter id, maximum
 * depth and value display. Depths, layer id suffixes and the FX rows come from the constant spec
 * tables, while the other names are written here, so the numbering must agree with
 * modulationTargetSpecs. The table is filled once, on first request, and later lookups return
 * references into it. The accepts check reads the constant specs directly and doesn't need the
 * table.
 */
#include "modulation/ModulationTargetCatalog.h"

#include "plugin/params/ParameterIds.h"

namespace nalvo
{
namespace
{
    juce::String toString (std::string_view text)
    {
        // A string_view need not end in a null character, so its length is passed along.
        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }

    juce::String layerPrefix (int layer)
    {
        // Layers count from 0 but are shown from 1 with two digits: layer 0 gives "M01 / ".
        return "M" + juce::String (layer + 1).paddedLeft ('0', 2) + " / ";
    }

    ModulationTargetInfo makeInfo (ModulationTarget target, const juce::String& displayName,
                                   const juce::String& parameterId, std::int32_t valueDisplay)
    {
        // The depth is looked up by target number, so a wrong number would pair a name with
        // another target's depth.
        return { target, displayName, parameterId,
                 modulationTargetSpecs[(size_t) target].range.offsetScale, valueDisplay };
    }

    std::array<ModulationTargetInfo, EngineMath::numTargets> buildCatalogue()
    {
        constexpr std::int32_t ownText = 0, percent = 1, milliseconds = 2;

        struct LayerEntry
        {
            const char* name;
            std::int32_t valueDisplay;
        };

        // Targets 16 + 8L + k: tune, pan, direction, shape, fade in, fade out, fragment, gain.
        static constexpr LayerEntry layerEntries[] = {
            { "Pitch", ownText }, { "Pan", ownText }, { "Direction", ownText }, { "Shape", ownText },
            { "Fade In", milliseconds }, { "Fade Out", milliseconds }, { "Fragment", ownText }, { "Gain", ownText }
        };

        // Entries start with target 0 and empty texts, so the blocks below must together fill
        // every index: 0..11, 12..15, 16..63, 64..71 and 72..113.
        std::array<ModulationTargetInfo, EngineMath::numTargets> catalogue;

        for (int layer = 0; layer < EngineMath::numLayers; ++layer)
        {
            const auto prefix = layerPrefix (layer);
            // Probe and magnify alternate: layer 2 takes targets 4 and 5.
            const int probe = 2 * layer;
            catalogue[(size_t) probe] = makeInfo (probe, prefix + "Probe", params::materialProbeId (layer), percent);
            catalogue[(size_t) probe + 1] = makeInfo (probe + 1, prefix + "Magnify", params::materialMagnifyId (layer), percent);
        }

        catalogue[12] = makeInfo (12, "Fracture / Probe", params::ids::fracture_probe, ownText);
        catalogue[13] = makeInfo (13, "Fracture / Mag", params::ids::fracture_magnify, ownText);
        catalogue[14] = makeInfo (14, "Fracture / Fragment", params::ids::fracture_fragment, ownText);
        catalogue[15] = makeInfo (15, "Fracture / Pitch", params::ids::fracture_pitch, ownText);

        for (int layer = 0; layer < EngineMath::numLayers; ++layer)
        {
            const auto prefix = layerPrefix (layer);

            for (int k = 0; k < 8; ++k)
            {
                // Layer 1 with k = 7 gives 16 + 8 + 7 = 31, the gain of "M02".
                const int target = 16 + 8 * layer + k;
                // Layer rows of the specs hold only a suffix such as "fade_in";
                // materialParameterId makes the layer's full id from it.
                const auto suffix = toString (modulationTargetSpecs[(size_t) target].parameterId);
                catalogue[(size_t) target] = makeInfo (target, prefix + layerEntries[k].name,
                                                       params::materialParameterId (suffix, layer),
                                                       layerEntries[k].valueDisplay);
            }
        }

        catalogue[64] = makeInfo (64, "FX / Filter Cutoff", params::ids::fx_ladder_cutoff, ownText);
        catalogue[65] = makeInfo (65, "FX / Filter Resonance", params::ids::fx_ladder_resonance, ownText);
        catalogue[66] = makeInfo (66, "FX / Filter Drive", params::ids::fx_ladder_drive, ownText);
        catalogue[67] = makeInfo (67, "Conduit / Selection", params::ids::material_selector, percent);
        catalogue[68] = makeInfo (68, "Rhythm / Density", params::ids::fracture_density, percent);
        catalogue[69] = makeInfo (69, "Rhythm / Character", params::ids::scheduler_character, percent);
        catalogue[70] = makeInfo (70, "Output / Pan", params::ids::fracture_pan, ownText);
        catalogue[71] = makeInfo (71, "Output / Width", params::ids::fracture_width, ownText);

        for (int i = 0; i < params::fxParameterSpecCount; ++i)
        {
            const auto& fx = params::fxParameterSpecs[(size_t) i];
            // Row 0 lands on target 72 and the last row on 113, so reordering the FX table
            // renumbers these targets.
            const int target = firstFxModulationTarget + i;
            catalogue[(size_t) target] = makeInfo (target, "FX / " + toString (fx.name), toString (fx.id), ownText);
        }

        return catalogue;
    }
} // namespace

bool ModulationTargetInfo::accepts (const domain::ModulatorConfig& config) const noexcept
{
    const auto kind = (std::int32_t) config.kind;

    if (kind < 0 || kind >= numModulatorKinds)
        return false;

    // An evolving modulator may drive target 16 (tune) but not 18 (direction), whose spec isn't
    // grain-level.
    return ! config.evolution.enabled || modulationTargetSpecs[(size_t) target].grainLevel;
}

const std::array<ModulationTargetInfo, EngineMath::numTargets>& getModulationTargetCatalogue()
{
    // The first call builds all the strings; concurrent first callers wait until it is done.
    static const auto catalogue = buildCatalogue();
    return catalogue;
}

const ModulationTargetInfo& getModulationTargetInfo (ModulationTarget target)
{
    // The index isn't checked, so the target must already lie in 0..113.
    return getModulationTargetCatalogue()[(size_t) target];
}
} // namespace nalvo
