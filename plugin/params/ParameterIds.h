/*
 * Names the host parameters as text ids: constants for the global ones, builder functions for
 * those repeated per layer or per equaliser band. The constants feed the effect table in
 * ParameterRange.h and the factory preset builder, which looks up parameters and modulation
 * targets by these texts. A mismatch between an id here and a registered parameter therefore shows
 * up at run time as a failed lookup, not as a compile error. Layer ids combine a suffix with a
 * layer index, so a caller can loop over suffixes or use one of the named builders. The header
 * holds no state.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace nalvo::params
{

// Fixed ids of the global host parameters. They are stored in presets, host
// projects and automation lanes, so the texts must never change.
namespace ids
{
    // These are constexpr pointers to literals, so fxParameterSpecs can turn them into string
    // views at compile time and they stay valid for the whole run.
    inline constexpr const char* material_selector = "material_selector";
    inline constexpr const char* material_randomness = "material_randomness";
    inline constexpr const char* fracture_probe = "fracture_probe";
    inline constexpr const char* fracture_magnify = "fracture_magnify";
    inline constexpr const char* fracture_fragment = "fracture_fragment";
    inline constexpr const char* fracture_pitch = "fracture_pitch";
    // Cutoff, resonance and drive have no row in fxParameterSpecs, yet the factory presets route
    // modulators to the cutoff, so look for its target outside that table.
    inline constexpr const char* fx_ladder_cutoff = "fx_ladder_cutoff";
    inline constexpr const char* fracture_density = "fracture_density";
    inline constexpr const char* spawn_sync_rate = "spawn_sync_rate";
    inline constexpr const char* fracture_width = "fracture_width";
    inline constexpr const char* drone_mode = "drone_mode";
    inline constexpr const char* fracture_drift = "fracture_drift";
    inline constexpr const char* spawn_sync_mode = "spawn_sync_mode";
    inline constexpr const char* fx_ladder_enabled = "fx_ladder_enabled";
    inline constexpr const char* fx_ladder_resonance = "fx_ladder_resonance";
    inline constexpr const char* fx_ladder_drive = "fx_ladder_drive";
    inline constexpr const char* fx_ladder_mode = "fx_ladder_mode";
    inline constexpr const char* fx_ladder_slope = "fx_ladder_slope";
    inline constexpr const char* fx_delay_enabled = "fx_delay_enabled";
    // A whole-number position from 0 to 20 in the effect table, unlike fx_delay_time_left_ms,
    // which holds milliseconds.
    inline constexpr const char* fx_delay_time_left = "fx_delay_time_left";
    inline constexpr const char* fx_delay_time_right = "fx_delay_time_right";
    inline constexpr const char* fx_delay_ping_pong = "fx_delay_ping_pong";
    inline constexpr const char* fx_delay_feedback = "fx_delay_feedback";
    inline constexpr const char* fx_delay_tone = "fx_delay_tone";
    inline constexpr const char* fx_delay_mix = "fx_delay_mix";
    inline constexpr const char* fx_space_enabled = "fx_space_enabled";
    inline constexpr const char* fx_space_size = "fx_space_size";
    inline constexpr const char* fx_space_color = "fx_space_color";
    inline constexpr const char* fx_space_mix = "fx_space_mix";
    inline constexpr const char* output_gain = "output_gain";

    inline constexpr const char* fracture_fade_in = "fracture_fade_in";
    inline constexpr const char* fracture_fade_out = "fracture_fade_out";
    inline constexpr const char* fracture_shape = "fracture_shape";
    inline constexpr const char* scheduler_mode = "scheduler_mode";
    inline constexpr const char* scheduler_character = "scheduler_character";
    inline constexpr const char* scheduler_quantize = "scheduler_quantize";
    inline constexpr const char* grain_cloud_x = "grain_cloud_x";
    inline constexpr const char* grain_cloud_y = "grain_cloud_y";
    inline constexpr const char* fracture_pan = "fracture_pan";
    // The modulation table names enabled, threshold, ratio, attack and release of this group as
    // Compressor parameters, next to fx_compressor_input and fx_compressor_auto_gain. The
    // output_limiter_ ids are separate and have no row there.
    inline constexpr const char* fx_limiter_enabled = "fx_limiter_enabled";
    inline constexpr const char* fx_limiter_threshold = "fx_limiter_threshold";
    inline constexpr const char* fx_limiter_release = "fx_limiter_release";
    inline constexpr const char* fx_limiter_ratio = "fx_limiter_ratio";
    inline constexpr const char* fx_limiter_attack = "fx_limiter_attack";
    inline constexpr const char* fx_limiter_limit = "fx_limiter_limit";
    inline constexpr const char* fx_delay_link = "fx_delay_link";
    inline constexpr const char* fx_compressor_model = "fx_compressor_model";
    inline constexpr const char* fx_compressor_input = "fx_compressor_input";
    inline constexpr const char* fx_compressor_auto_gain = "fx_compressor_auto_gain";
    inline constexpr const char* output_limiter_enabled = "output_limiter_enabled";
    inline constexpr const char* output_limiter_ceiling = "output_limiter_ceiling";
    inline constexpr const char* fx_filter_model = "fx_filter_model";
    inline constexpr const char* fx_eq_enabled = "fx_eq_enabled";

    // One number from 0 to 119 that stands for a whole ordering of the five effects;
    // decodeFxChainOrder unpacks it.
    inline constexpr const char* fx_chain_order = "fx_chain_order";
    inline constexpr const char* fragment_unified = "fragment_unified";
    inline constexpr const char* scheduler_single = "scheduler_single";
    inline constexpr const char* macro_1 = "macro_1";
    inline constexpr const char* macro_2 = "macro_2";
    inline constexpr const char* fx_delay_sync = "fx_delay_sync";
    // Runs from 5 to 5000 on a logarithmic curve, so the middle position is about 158 ms, not
    // 2502.5 ms.
    inline constexpr const char* fx_delay_time_left_ms = "fx_delay_time_left_ms";
    inline constexpr const char* fx_delay_time_right_ms = "fx_delay_time_right_ms";
    inline constexpr const char* fx_compressor_mode = "fx_compressor_mode";
    inline constexpr const char* fx_space_duck = "fx_space_duck";
} // namespace ids

// The 14 per-layer parameter suffixes in their fixed block order.
inline constexpr std::array<const char*, 14> materialParameterSuffixes {
    "start", "end", "probe", "magnify", "gain", "tune", "root", "play_style",
    "shape", "fade_in", "fade_out", "pan", "direction", "fragment"
};

// Builders take indices from 0 and write numbers from 1. They do not check the
// index: callers pass layers 0..5 and bands 0..2 only.
juce::String materialParameterId (const juce::String& suffix, int layerIndex);
// Takes the arguments in the opposite order. An int does not convert implicitly to juce::String,
// so the compiler picks the overload from the argument types.
juce::String materialParameterId (int layerIndex, const juce::String& suffix);

// Named shortcuts for the suffixes above, which spare callers a typed suffix that the compiler
// could not check.
juce::String materialStartId (int layerIndex);
juce::String materialEndId (int layerIndex);
juce::String materialProbeId (int layerIndex);
juce::String materialMagnifyId (int layerIndex);
juce::String materialGainId (int layerIndex);
juce::String materialTuneId (int layerIndex);
juce::String materialRootId (int layerIndex);
juce::String materialPlayStyleId (int layerIndex);
juce::String materialShapeId (int layerIndex);
juce::String materialFadeInId (int layerIndex);
juce::String materialFadeOutId (int layerIndex);
juce::String materialPanId (int layerIndex);
juce::String materialDirectionId (int layerIndex);
juce::String materialFragmentId (int layerIndex);

// Band indices also start at 0 while the texts count from 1: index 2 belongs to the ids beginning
// fx_eq_3_.
juce::String eqBandFrequencyId (int bandIndex);
juce::String eqBandGainId (int bandIndex);
juce::String eqBandQId (int bandIndex);
juce::String eqBandShelfId (int bandIndex); // bands 0 and 2 only have a shelf parameter
juce::String eqBandEnabledId (int bandIndex);

} // namespace nalvo::params
