/*
 * Builds the parameter layout of the plugin and the identifier strings by which its layer and
 * equaliser parameters are found. The identifier functions turn zero-based indices into one-based
 * text, and the layout code calls these same functions, so a lookup and a registration cannot
 * drift apart. Small helpers wrap each parameter type, group functions append their parameters to
 * one layout passed by reference, and the function at the end runs the groups in a fixed order.
 * That order, the identifiers and the order of the choice texts are what saved projects and hosts
 * depend on.
 */
#include "plugin/params/ParameterCatalog.h"

#include <cmath>
#include <memory>

namespace nalvo::params
{

//==============================================================================
juce::String materialParameterId (const juce::String& suffix, int layerIndex)
{
    // Layer 0 with "gain" gives "material_1_gain" and layer 5 gives "material_6_gain". The index
    // is not checked: 6 yields a well-formed identifier for which the layout holds no parameter.
    return "material_" + juce::String (layerIndex + 1) + "_" + suffix;
}

// The same identifier with the arguments swapped; it forwards, so the format is defined in one
// place only.
juce::String materialParameterId (int layerIndex, const juce::String& suffix)
{
    return materialParameterId (suffix, layerIndex);
}

juce::String materialStartId (int layerIndex)      { return materialParameterId ("start", layerIndex); }
juce::String materialEndId (int layerIndex)        { return materialParameterId ("end", layerIndex); }
juce::String materialProbeId (int layerIndex)      { return materialParameterId ("probe", layerIndex); }
juce::String materialMagnifyId (int layerIndex)    { return materialParameterId ("magnify", layerIndex); }
juce::String materialGainId (int layerIndex)       { return materialParameterId ("gain", layerIndex); }
juce::String materialTuneId (int layerIndex)       { return materialParameterId ("tune", layerIndex); }
juce::String materialRootId (int layerIndex)       { return materialParameterId ("root", layerIndex); }
juce::String materialPlayStyleId (int layerIndex)  { return materialParameterId ("play_style", layerIndex); }
juce::String materialShapeId (int layerIndex)      { return materialParameterId ("shape", layerIndex); }
juce::String materialFadeInId (int layerIndex)     { return materialParameterId ("fade_in", layerIndex); }
juce::String materialFadeOutId (int layerIndex)    { return materialParameterId ("fade_out", layerIndex); }
juce::String materialPanId (int layerIndex)        { return materialParameterId ("pan", layerIndex); }
juce::String materialDirectionId (int layerIndex)  { return materialParameterId ("direction", layerIndex); }
juce::String materialFragmentId (int layerIndex)   { return materialParameterId ("fragment", layerIndex); }

static juce::String eqBandId (int bandIndex, const char* field)
{
    // Band 0 with "gain" gives "fx_eq_1_gain".
    return "fx_eq_" + juce::String (bandIndex + 1) + "_" + field;
}

juce::String eqBandFrequencyId (int bandIndex) { return eqBandId (bandIndex, "frequency"); }
juce::String eqBandGainId (int bandIndex)      { return eqBandId (bandIndex, "gain"); }
juce::String eqBandQId (int bandIndex)         { return eqBandId (bandIndex, "q"); }
// The layout registers a shelf switch for bands 0 and 2 only, so a lookup with the identifier for
// band 1 finds no parameter.
juce::String eqBandShelfId (int bandIndex)     { return eqBandId (bandIndex, "shelf"); }
juce::String eqBandEnabledId (int bandIndex)   { return eqBandId (bandIndex, "enabled"); }

//==============================================================================
namespace
{
    using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;
    using Range = juce::NormalisableRange<float>;

    // The position in a choice list is the parameter's value, so saved state holds an index and
    // not the text. Inserting or reordering entries changes what existing projects select; the
    // same holds for the other choice lists below.
    juce::StringArray windowShapeChoices() { return { "OFF", "Gaussian", "Falling Saw", "Hann", "Triangle", "Rising Saw" }; }
    juce::StringArray syncRateChoices() { return { "2/1", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32" }; }

    // Plain, dotted, triplet.
    juce::StringArray delayDivisionChoices()
    {
        // Each row repeats the seven rates in the same order, so index / 7 is the row and index %
        // 7 the rate: index 10 is row 1, rate 3, "1/4D", and index 17 is "1/4T".
        return { "2/1", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32",
                 "2/1D", "1/1D", "1/2D", "1/4D", "1/8D", "1/16D", "1/32D",
                 "2/1T", "1/1T", "1/2T", "1/4T", "1/8T", "1/16T", "1/32T" };
    }

    // Values snap to steps of 0.0001, which gives 10000 steps over the travel.
    Range unitRange() { return { 0.0f, 1.0f, 0.0001f }; }

    // value = start * (end / start)^x; no snapping, values move continuously.
    Range logarithmicRange (float start, float end)
    {
        // Both ends must be above 0 and differ, since the code divides by the start and by the
        // logarithm of their ratio. From 20 to 20000 the middle of the travel is 20 * sqrt (1000),
        // about 632, so each factor of ten takes a third of the way.
        return { start, end,
                 [] (float s, float e, float x) { return (float) ((double) s * std::pow ((double) e / s, (double) x)); },
                 [] (float s, float e, float v)
                 {
                     // Clamp first: the logarithm of a value at or below 0 is not a number.
                     const double clamped = juce::jlimit ((double) s, (double) e, (double) v);
                     // The inverse of the function above: 1000 in the range 20 to 20000 gives log
                     // (50) / log (1000), about 0.566. The start gives 0 and the end gives 1.
                     return (float) (std::log (clamped / s) / std::log ((double) e / s));
                 } };
    }

    juce::AudioParameterFloatAttributes percentTypedAttributes()
    {
        // The parser's result is taken in the parameter's own units and normalised by JUCE
        // afterwards, so percentFromText has to answer on the 0 to 1 scale of the ranges used with
        // these attributes.
        return floatAttributes (percentText).withValueFromStringFunction (
            [] (const juce::String& text) { return percentFromText (text); });
    }

    // The version goes into the ParameterID as JUCE's version hint, which influences how
    // parameters are ordered in Audio Units. Changing it on an existing parameter can therefore
    // disturb hosts that know the old order.
    void addFloat (Layout& layout, const juce::String& id, int version, const juce::String& name,
                   Range range, float defaultValue,
                   juce::AudioParameterFloatAttributes attributes = {})
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, version }, name,
                                                                 std::move (range), defaultValue,
                                                                 std::move (attributes)));
    }

    // The default is an index into the choices, counted from 0. The version hint is fixed at 0
    // here, so a choice that needs another one cannot go through this helper.
    void addChoice (Layout& layout, const juce::String& id, const juce::String& name,
                    const juce::StringArray& choices, int defaultIndex, bool automatable = true)
    {
        layout.add (std::make_unique<juce::AudioParameterChoice> (
            juce::ParameterID { id, 0 }, name, choices, defaultIndex,
            juce::AudioParameterChoiceAttributes().withAutomatable (automatable)));
    }

    void addBool (Layout& layout, const juce::String& id, const juce::String& name, bool defaultValue)
    {
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, 0 }, name, defaultValue));
    }

    void addGlobalsFront (Layout& layout)
    {
        addFloat (layout, ids::material_selector, 0, "Material Selector", unitRange(), 0.0f);
        addFloat (layout, ids::material_randomness, 0, "Material Randomness", unitRange(), 0.0f);
        // The macros from here to the pitch run equally far to both sides of 0, so their default
        // sits at the middle of the travel.
        addFloat (layout, ids::fracture_probe, 1, "Probe Macro", { -1.0f, 1.0f, 0.0001f }, 0.0f, floatAttributes (percentText));
        addFloat (layout, ids::fracture_magnify, 1, "Mag Macro", { -1.0f, 1.0f, 0.0001f }, 0.0f, floatAttributes (percentText));
        addFloat (layout, ids::fracture_fragment, 1, "Fragment Macro", { -1.0f, 1.0f, 0.0001f }, 0.0f, floatAttributes (percentText));
        addFloat (layout, ids::fracture_pitch, 1, "Pitch Macro", { -24.0f, 24.0f, 0.01f }, 0.0f, floatAttributes (semitoneText));
        addFloat (layout, ids::fx_ladder_cutoff, 1, "FilterCutoff", cutoffRange(), 18000.0f, floatAttributes (cutoffText));
        addFloat (layout, ids::fracture_density, 0, "Density", unitRange(), 0.5f);
        // Index 3 is "1/4".
        addChoice (layout, ids::spawn_sync_rate, "Spawn Sync Rate", syncRateChoices(), 3);
        addFloat (layout, ids::fracture_width, 0, "Width", { 0.0f, 2.0f, 0.0001f }, 1.0f);
        addBool (layout, ids::drone_mode, "Drone Mode", false);
        addFloat (layout, ids::fracture_drift, 0, "Drift", unitRange(), 0.0f);
        addBool (layout, ids::spawn_sync_mode, "Spawn Sync", false);
        addBool (layout, ids::fx_ladder_enabled, "FilterFilter", false);
        addFloat (layout, ids::fx_ladder_resonance, 0, "FilterResonance", unitRange(), 0.1f);
        // A skew below 1 gives the low values more of the travel: the middle position lies at 1 +
        // 7 * 0.5^(1 / 0.55), about 2.98, and not at 4.5.
        addFloat (layout, ids::fx_ladder_drive, 0, "FilterDrive", { 1.0f, 8.0f, 0.0001f, 0.55f }, 1.0f);
        // The defaults are "LP" here and "24 dB" for the slope, the last entry of each list.
        addChoice (layout, ids::fx_ladder_mode, "FilterMode", { "HP", "BP", "LP" }, 2);
        addChoice (layout, ids::fx_ladder_slope, "FilterSlope", { "12 dB", "24 dB" }, 1);
        addBool (layout, ids::fx_delay_enabled, "Delay", false);
        // Both sides start at index 3, the plain "1/4".
        addChoice (layout, ids::fx_delay_time_left, "Delay Time L", delayDivisionChoices(), 3);
        addChoice (layout, ids::fx_delay_time_right, "Delay Time R", delayDivisionChoices(), 3);
        addBool (layout, ids::fx_delay_ping_pong, "Delay Ping Pong", false);
        addFloat (layout, ids::fx_delay_feedback, 0, "Delay Feedback", unitRange(), 0.35f);
        addFloat (layout, ids::fx_delay_tone, 1, "Delay Tone", { -1.0f, 1.0f, 0.01f }, 0.0f);
        addFloat (layout, ids::fx_delay_mix, 0, "Delay Mix", unitRange(), 0.22f);
        addBool (layout, ids::fx_space_enabled, "Space", false);
        addFloat (layout, ids::fx_space_size, 0, "Space Size", unitRange(), 0.65f);
        addFloat (layout, ids::fx_space_color, 1, "Space Color", { -1.0f, 1.0f, 0.01f }, 0.0f);
        addFloat (layout, ids::fx_space_mix, 0, "Space Mix", unitRange(), 0.25f);
        addFloat (layout, ids::output_gain, 1, "Gain", gainRange(), 1.0f, floatAttributes (gainToDecibelText));
    }

    juce::String layerName (int layerIndex, const char* name)
    {
        return "Material " + juce::String (layerIndex + 1) + " " + name;
    }

    // All six layers' first group comes before any layer's second group.
    void addLayersFirstGroup (Layout& layout)
    {
        // Eight parameters for each of the six layers, 48 in all. The fixed 6 here must match the
        // loop of the second group, or some layers would have only half of their parameters.
        for (int layer = 0; layer < 6; ++layer)
        {
            addFloat (layout, materialStartId (layer), 0, layerName (layer, "Start"), unitRange(), 0.0f);
            addFloat (layout, materialEndId (layer), 0, layerName (layer, "End"), unitRange(), 1.0f);
            addFloat (layout, materialProbeId (layer), 0, layerName (layer, "Probe"), unitRange(), 0.0f);
            addFloat (layout, materialMagnifyId (layer), 0, layerName (layer, "Magnify"), unitRange(), 0.0f);
            addFloat (layout, materialGainId (layer), 1, layerName (layer, "Gain"), gainRange(), 1.0f, floatAttributes (gainToDecibelText));
            // The identifier says "tune" while the displayed name says "Pitch". State is keyed by
            // the identifier, so the two may differ, but only the displayed name can change
            // without losing saved values.
            addFloat (layout, materialTuneId (layer), 1, layerName (layer, "Pitch"), { -24.0f, 24.0f, 0.01f }, 0.0f, floatAttributes (semitoneText));
            // There is no helper for integer parameters, so this one is added directly. Both
            // limits are inclusive.
            layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { materialRootId (layer), 0 },
                                                                   layerName (layer, "Root"), 0, 127, 60));
            // The default is "Wrap Loop".
            addChoice (layout, materialPlayStyleId (layer), layerName (layer, "Play Style"),
                       { "One Shot", "Wrap Loop", "Ping Pong Loop" }, 1);
        }
    }

    void addLayersSecondGroup (Layout& layout)
    {
        for (int layer = 0; layer < 6; ++layer)
        {
            // A layer starts with "Hann", whereas the global shape in the next group starts with
            // "OFF", although both use the same list.
            addChoice (layout, materialShapeId (layer), layerName (layer, "Shape"), windowShapeChoices(), 3);
            addFloat (layout, materialFadeInId (layer), 0, layerName (layer, "Fade In"), unitRange(), 0.0f);
            addFloat (layout, materialFadeOutId (layer), 0, layerName (layer, "Fade Out"), unitRange(), 0.0f);
            addFloat (layout, materialPanId (layer), 0, layerName (layer, "Pan"), { -1.0f, 1.0f, 0.01f }, 0.0f, floatAttributes (panText));
            addChoice (layout, materialDirectionId (layer), layerName (layer, "Direction"), { "FWD", "BACK" }, 0);
            // sqrt (5 * 5000): the middle of the fragment range's travel.
            addFloat (layout, materialFragmentId (layer), 1, layerName (layer, "Fragment"), fragmentRange(), 158.11388f, floatAttributes (fragmentText));
        }
    }

    void addGlobalsMiddle (Layout& layout)
    {
        addFloat (layout, ids::fracture_fade_in, 0, "Fracture Fade In", unitRange(), 0.0f, floatAttributes (fadeTimeText));
        addFloat (layout, ids::fracture_fade_out, 0, "Fracture Fade Out", unitRange(), 0.0f, floatAttributes (fadeTimeText));
        addChoice (layout, ids::fracture_shape, "Fracture Shape", windowShapeChoices(), 0);
        addChoice (layout, ids::scheduler_mode, "Scheduler Mode", { "Clock", "Cloud", "Chain", "Weave" }, 0);
        addFloat (layout, ids::scheduler_character, 0, "Character", unitRange(), 0.5f);
        addChoice (layout, ids::scheduler_quantize, "Scheduler Quantize", { "Normal", "Dotted", "Triplet" }, 0);
        addFloat (layout, ids::grain_cloud_x, 0, "Macro X", unitRange(), 0.5f, percentTypedAttributes());
        addFloat (layout, ids::grain_cloud_y, 0, "Macro Y", unitRange(), 0.5f, percentTypedAttributes());
        addFloat (layout, ids::fracture_pan, 0, "Pan Macro", { -1.0f, 1.0f, 0.0001f }, 0.0f);
        addBool (layout, ids::fx_limiter_enabled, "FX Compressor", false);
        addFloat (layout, ids::fx_limiter_threshold, 1, "Compressor Threshold", { -24.0f, 0.0f, 0.1f }, -1.0f, floatAttributes (decibelText));
        addFloat (layout, ids::fx_limiter_release, 1, "Compressor Release", limiterReleaseRange(), 100.0f, floatAttributes (timeText));
        addFloat (layout, ids::fx_limiter_ratio, 1, "Dynamics Ratio", { 1.0f, 20.0f, 0.1f }, 4.0f, floatAttributes (ratioText));
        // An interval of 0 means no snapping, and the skew of 0.3 favours short times: the middle
        // position gives 100 * 0.5^(1 / 0.3), about 9.9, so the default of 10 sits almost exactly
        // at mid-travel.
        addFloat (layout, ids::fx_limiter_attack, 1, "Dynamics Attack", { 0.001f, 100.0f, 0.0f, 0.3f }, 10.0f, floatAttributes (timeText));
        addBool (layout, ids::fx_limiter_limit, "Dynamics Limit", false);
        addBool (layout, ids::fx_delay_link, "Delay Link", false);
        // Legacy: kept so old projects and presets still find it; hidden from automation.
        addChoice (layout, ids::fx_compressor_model, "Compressor Model (legacy)", { "Original", "Original" }, 0, false);
        addFloat (layout, ids::fx_compressor_input, 1, "Compressor Input", { -24.0f, 24.0f, 0.1f }, 0.0f, floatAttributes (decibelText));
        addBool (layout, ids::fx_compressor_auto_gain, "Compressor Auto Gain", true);
        addBool (layout, ids::output_limiter_enabled, "Output Limiter", false);
        addFloat (layout, ids::output_limiter_ceiling, 1, "Output Ceiling", { -24.0f, 0.0f, 0.1f }, -1.0f, floatAttributes (ceilingText));
        addChoice (layout, ids::fx_filter_model, "Filter Model", { "Clean", "Dirty" }, 0);
        addBool (layout, ids::fx_eq_enabled, "FX EQ", false);
    }

    void addEqBands (Layout& layout)
    {
        // Both tables are indexed by band and need an entry for each pass of the loop below. The
        // outer bands, which also have the shelf switch, share the Q of 1 / sqrt (2).
        constexpr float frequencyDefaults[] = { 80.0f, 1000.0f, 8000.0f };
        constexpr float qDefaults[] = { 0.70710677f, 1.0f, 0.70710677f };

        for (int band = 0; band < 3; ++band)
        {
            const juce::String bandName = "EQ " + juce::String (band + 1) + " ";

            // Moves by equal ratios, so a step on the control changes the pitch by the same
            // interval anywhere in the range.
            addFloat (layout, eqBandFrequencyId (band), 1, bandName + "Frequency", logarithmicRange (20.0f, 20000.0f),
                      frequencyDefaults[band], floatAttributes (frequencyText));
            addFloat (layout, eqBandGainId (band), 1, bandName + "Gain", { -18.0f, 18.0f, 0.1f }, 0.0f, floatAttributes (decibelText));
            addFloat (layout, eqBandQId (band), 1, bandName + "Q", logarithmicRange (0.25f, 12.0f),
                      qDefaults[band], floatAttributes (qText));

            // The middle band has no shelf switch, which leaves it with three parameters in this
            // loop against four for each outer band.
            if (band != 1)
                addBool (layout, eqBandShelfId (band), bandName + "Shelf", true);
        }

        // A separate loop, so that the three switches follow all the other band parameters; moving
        // them into the loop above would shift the position of every later parameter.
        for (int band = 0; band < 3; ++band)
            addBool (layout, eqBandEnabledId (band), "EQ " + juce::String (band + 1) + " Enabled", true);
    }

    void addGlobalsBack (Layout& layout)
    {
        // The upper limit is inclusive, hence the count less one. A host stores the normalised
        // value, index / (count - 1), so a different count would make recorded automation point at
        // other orders, even if new ones were added at the end.
        layout.add (std::make_unique<juce::AudioParameterInt> (
            juce::ParameterID { ids::fx_chain_order, 1 }, "FX Order", 0, fxChainOrderCount - 1, 0,
            juce::AudioParameterIntAttributes().withStringFromValueFunction (
                [] (int value, int maximumLength) { return chainOrderText (value, maximumLength); })));
        addBool (layout, ids::fragment_unified, "Fragment Unified", false);
        addBool (layout, ids::scheduler_single, "Scheduler Single", false);
        addFloat (layout, ids::macro_1, 0, "Macro 1", unitRange(), 0.0f, percentTypedAttributes());
        addFloat (layout, ids::macro_2, 0, "Macro 2", unitRange(), 0.0f, percentTypedAttributes());
        addBool (layout, ids::fx_delay_sync, "Delay Sync", true);
        // The default lies at two thirds of the travel, since 500 is 100 times the start and the
        // whole range spans a factor of 1000: log (100) / log (1000).
        addFloat (layout, ids::fx_delay_time_left_ms, 1, "Delay Time L (ms)", logarithmicRange (5.0f, 5000.0f), 500.0f, floatAttributes (timeText));
        addFloat (layout, ids::fx_delay_time_right_ms, 1, "Delay Time R (ms)", logarithmicRange (5.0f, 5000.0f), 500.0f, floatAttributes (timeText));
        // The default is index 1, "Glue".
        addChoice (layout, ids::fx_compressor_mode, "Compressor Mode", { "Peak", "Glue" }, 1);
        addFloat (layout, ids::fx_space_duck, 1, "Space Duck", unitRange(), 0.0f, floatAttributes (wholePercentText));
    }
} // namespace

// Parameters are laid out in the order of these calls: 30 front globals, 48 and 36 for the layers,
// 23 middle globals, 14 for the equaliser and 10 at the back, 161 together. Counted from 0,
// "material_1_start" is therefore at 30 and "material_1_shape" at 78. Adding a parameter to an
// earlier group moves all that follow, while one appended to the last group moves none.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayoutFromCatalog()
{
    Layout layout;
    addGlobalsFront (layout);
    addLayersFirstGroup (layout);
    addLayersSecondGroup (layout);
    addGlobalsMiddle (layout);
    addEqBands (layout);
    addGlobalsBack (layout);
    // The layout owns its parameters through unique pointers and can only be moved, which is also
    // why the group functions take it by reference.
    return layout;
}

} // namespace nalvo::params
