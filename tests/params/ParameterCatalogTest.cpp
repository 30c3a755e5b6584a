/*
 * Pins the plugin's parameter list as a host sees it: order, ids, names, types, ranges, defaults,
 * texts and value curves. Each test builds a fresh ParameterHost and compares its parameters with
 * literal tables, so a change in the catalogue shows up as a mismatch with a written number
 * instead of passing through both sides. The last two tests turn to the effect rows that
 * modulation uses and check that they name existing parameters and map positions as the host
 * ranges do. Values appear in two forms, real units and normalised 0 to 1, and each table states
 * which one it holds.
 */
#include "plugin/params/ParameterCatalog.h"

#include "support/ParameterHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace nalvo;

namespace
{
// Stands for the four JUCE parameter classes, so the table can state a type as plain data; kindOf
// turns a live parameter into one of these.
enum class Kind { Float, Choice, Bool, Int };

// One expected parameter. The limits and the default are in real units, while JUCE stores the
// default normalised, so the test converts it before comparing.
struct CatalogRow
{
    // Index into the host's parameter list. The test looks the parameter up by this number and not
    // by the place of the row in the table, so the rows must keep covering 0 to 160 without
    // repeats for each parameter to be visited.
    int position;
    const char* id;
    const char* name;
    Kind kind;
    float start;
    // Inclusive. For a choice it is the index of the last text, so the seven spawn sync rates end
    // at 6.
    float end;
    float defaultValue; // real value; the index for choices, 0/1 for switches
    // The JUCE version hint, which Audio Unit builds use when ordering parameters. It is part of
    // what a host can observe, so it is pinned along with the id.
    int version;
};

// Layer parameters come in two separate runs. The first holds eight per layer from position 30, so
// material_4_gain is at 30 + 3 * 8 + 4 = 58; the second holds six per layer from 78, so
// material_5_fragment is at 78 + 4 * 6 + 5 = 107. Recurring numbers are derived: 1.995262 is the
// gain for +6 dB, and 158.11388 is the geometric middle of 5 and 5000, the square root of 25000.
const CatalogRow catalogRows[] = {
    {   0, "material_selector", "Material Selector", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {   1, "material_randomness", "Material Randomness", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {   2, "fracture_probe", "Probe Macro", Kind::Float, -1.0f, 1.0f, 0.0f, 1 },
    {   3, "fracture_magnify", "Mag Macro", Kind::Float, -1.0f, 1.0f, 0.0f, 1 },
    {   4, "fracture_fragment", "Fragment Macro", Kind::Float, -1.0f, 1.0f, 0.0f, 1 },
    {   5, "fracture_pitch", "Pitch Macro", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {   6, "fx_ladder_cutoff", "FilterCutoff", Kind::Float, 20.0f, 18000.0f, 18000.0f, 1 },
    {   7, "fracture_density", "Density", Kind::Float, 0.0f, 1.0f, 0.5f, 0 },
    {   8, "spawn_sync_rate", "Spawn Sync Rate", Kind::Choice, 0.0f, 6.0f, 3.0f, 0 },
    {   9, "fracture_width", "Width", Kind::Float, 0.0f, 2.0f, 1.0f, 0 },
    {  10, "drone_mode", "Drone Mode", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    {  11, "fracture_drift", "Drift", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  12, "spawn_sync_mode", "Spawn Sync", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    {  13, "fx_ladder_enabled", "FilterFilter", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    {  14, "fx_ladder_resonance", "FilterResonance", Kind::Float, 0.0f, 1.0f, 0.1f, 0 },
    {  15, "fx_ladder_drive", "FilterDrive", Kind::Float, 1.0f, 8.0f, 1.0f, 0 },
    {  16, "fx_ladder_mode", "FilterMode", Kind::Choice, 0.0f, 2.0f, 2.0f, 0 },
    {  17, "fx_ladder_slope", "FilterSlope", Kind::Choice, 0.0f, 1.0f, 1.0f, 0 },
    {  18, "fx_delay_enabled", "Delay", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    {  19, "fx_delay_time_left", "Delay Time L", Kind::Choice, 0.0f, 20.0f, 3.0f, 0 },
    {  20, "fx_delay_time_right", "Delay Time R", Kind::Choice, 0.0f, 20.0f, 3.0f, 0 },
    {  21, "fx_delay_ping_pong", "Delay Ping Pong", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    {  22, "fx_delay_feedback", "Delay Feedback", Kind::Float, 0.0f, 1.0f, 0.35f, 0 },
    {  23, "fx_delay_tone", "Delay Tone", Kind::Float, -1.0f, 1.0f, 0.0f, 1 },
    {  24, "fx_delay_mix", "Delay Mix", Kind::Float, 0.0f, 1.0f, 0.22f, 0 },
    {  25, "fx_space_enabled", "Space", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    {  26, "fx_space_size", "Space Size", Kind::Float, 0.0f, 1.0f, 0.65f, 0 },
    {  27, "fx_space_color", "Space Color", Kind::Float, -1.0f, 1.0f, 0.0f, 1 },
    {  28, "fx_space_mix", "Space Mix", Kind::Float, 0.0f, 1.0f, 0.25f, 0 },
    {  29, "output_gain", "Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  30, "material_1_start", "Material 1 Start", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  31, "material_1_end", "Material 1 End", Kind::Float, 0.0f, 1.0f, 1.0f, 0 },
    {  32, "material_1_probe", "Material 1 Probe", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  33, "material_1_magnify", "Material 1 Magnify", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  34, "material_1_gain", "Material 1 Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  35, "material_1_tune", "Material 1 Pitch", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {  36, "material_1_root", "Material 1 Root", Kind::Int, 0.0f, 127.0f, 60.0f, 0 },
    {  37, "material_1_play_style", "Material 1 Play Style", Kind::Choice, 0.0f, 2.0f, 1.0f, 0 },
    {  38, "material_2_start", "Material 2 Start", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  39, "material_2_end", "Material 2 End", Kind::Float, 0.0f, 1.0f, 1.0f, 0 },
    {  40, "material_2_probe", "Material 2 Probe", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  41, "material_2_magnify", "Material 2 Magnify", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  42, "material_2_gain", "Material 2 Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  43, "material_2_tune", "Material 2 Pitch", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {  44, "material_2_root", "Material 2 Root", Kind::Int, 0.0f, 127.0f, 60.0f, 0 },
    {  45, "material_2_play_style", "Material 2 Play Style", Kind::Choice, 0.0f, 2.0f, 1.0f, 0 },
    {  46, "material_3_start", "Material 3 Start", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  47, "material_3_end", "Material 3 End", Kind::Float, 0.0f, 1.0f, 1.0f, 0 },
    {  48, "material_3_probe", "Material 3 Probe", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  49, "material_3_magnify", "Material 3 Magnify", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  50, "material_3_gain", "Material 3 Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  51, "material_3_tune", "Material 3 Pitch", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {  52, "material_3_root", "Material 3 Root", Kind::Int, 0.0f, 127.0f, 60.0f, 0 },
    {  53, "material_3_play_style", "Material 3 Play Style", Kind::Choice, 0.0f, 2.0f, 1.0f, 0 },
    {  54, "material_4_start", "Material 4 Start", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  55, "material_4_end", "Material 4 End", Kind::Float, 0.0f, 1.0f, 1.0f, 0 },
    {  56, "material_4_probe", "Material 4 Probe", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  57, "material_4_magnify", "Material 4 Magnify", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  58, "material_4_gain", "Material 4 Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  59, "material_4_tune", "Material 4 Pitch", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {  60, "material_4_root", "Material 4 Root", Kind::Int, 0.0f, 127.0f, 60.0f, 0 },
    {  61, "material_4_play_style", "Material 4 Play Style", Kind::Choice, 0.0f, 2.0f, 1.0f, 0 },
    {  62, "material_5_start", "Material 5 Start", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  63, "material_5_end", "Material 5 End", Kind::Float, 0.0f, 1.0f, 1.0f, 0 },
    {  64, "material_5_probe", "Material 5 Probe", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  65, "material_5_magnify", "Material 5 Magnify", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  66, "material_5_gain", "Material 5 Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  67, "material_5_tune", "Material 5 Pitch", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {  68, "material_5_root", "Material 5 Root", Kind::Int, 0.0f, 127.0f, 60.0f, 0 },
    {  69, "material_5_play_style", "Material 5 Play Style", Kind::Choice, 0.0f, 2.0f, 1.0f, 0 },
    {  70, "material_6_start", "Material 6 Start", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  71, "material_6_end", "Material 6 End", Kind::Float, 0.0f, 1.0f, 1.0f, 0 },
    {  72, "material_6_probe", "Material 6 Probe", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  73, "material_6_magnify", "Material 6 Magnify", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  74, "material_6_gain", "Material 6 Gain", Kind::Float, 0.0f, 1.995262f, 1.0f, 1 },
    {  75, "material_6_tune", "Material 6 Pitch", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    {  76, "material_6_root", "Material 6 Root", Kind::Int, 0.0f, 127.0f, 60.0f, 0 },
    {  77, "material_6_play_style", "Material 6 Play Style", Kind::Choice, 0.0f, 2.0f, 1.0f, 0 },
    {  78, "material_1_shape", "Material 1 Shape", Kind::Choice, 0.0f, 5.0f, 3.0f, 0 },
    {  79, "material_1_fade_in", "Material 1 Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  80, "material_1_fade_out", "Material 1 Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  81, "material_1_pan", "Material 1 Pan", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    {  82, "material_1_direction", "Material 1 Direction", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    {  83, "material_1_fragment", "Material 1 Fragment", Kind::Float, 5.0f, 5000.0f, 158.11388f, 1 },
    {  84, "material_2_shape", "Material 2 Shape", Kind::Choice, 0.0f, 5.0f, 3.0f, 0 },
    {  85, "material_2_fade_in", "Material 2 Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  86, "material_2_fade_out", "Material 2 Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  87, "material_2_pan", "Material 2 Pan", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    {  88, "material_2_direction", "Material 2 Direction", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    {  89, "material_2_fragment", "Material 2 Fragment", Kind::Float, 5.0f, 5000.0f, 158.11388f, 1 },
    {  90, "material_3_shape", "Material 3 Shape", Kind::Choice, 0.0f, 5.0f, 3.0f, 0 },
    {  91, "material_3_fade_in", "Material 3 Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  92, "material_3_fade_out", "Material 3 Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  93, "material_3_pan", "Material 3 Pan", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    {  94, "material_3_direction", "Material 3 Direction", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    {  95, "material_3_fragment", "Material 3 Fragment", Kind::Float, 5.0f, 5000.0f, 158.11388f, 1 },
    {  96, "material_4_shape", "Material 4 Shape", Kind::Choice, 0.0f, 5.0f, 3.0f, 0 },
    {  97, "material_4_fade_in", "Material 4 Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  98, "material_4_fade_out", "Material 4 Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    {  99, "material_4_pan", "Material 4 Pan", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    { 100, "material_4_direction", "Material 4 Direction", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    { 101, "material_4_fragment", "Material 4 Fragment", Kind::Float, 5.0f, 5000.0f, 158.11388f, 1 },
    { 102, "material_5_shape", "Material 5 Shape", Kind::Choice, 0.0f, 5.0f, 3.0f, 0 },
    { 103, "material_5_fade_in", "Material 5 Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 104, "material_5_fade_out", "Material 5 Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 105, "material_5_pan", "Material 5 Pan", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    { 106, "material_5_direction", "Material 5 Direction", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    { 107, "material_5_fragment", "Material 5 Fragment", Kind::Float, 5.0f, 5000.0f, 158.11388f, 1 },
    { 108, "material_6_shape", "Material 6 Shape", Kind::Choice, 0.0f, 5.0f, 3.0f, 0 },
    { 109, "material_6_fade_in", "Material 6 Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 110, "material_6_fade_out", "Material 6 Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 111, "material_6_pan", "Material 6 Pan", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    { 112, "material_6_direction", "Material 6 Direction", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    { 113, "material_6_fragment", "Material 6 Fragment", Kind::Float, 5.0f, 5000.0f, 158.11388f, 1 },
    { 114, "fracture_fade_in", "Fracture Fade In", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 115, "fracture_fade_out", "Fracture Fade Out", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 116, "fracture_shape", "Fracture Shape", Kind::Choice, 0.0f, 5.0f, 0.0f, 0 },
    { 117, "scheduler_mode", "Scheduler Mode", Kind::Choice, 0.0f, 3.0f, 0.0f, 0 },
    { 118, "scheduler_character", "Character", Kind::Float, 0.0f, 1.0f, 0.5f, 0 },
    { 119, "scheduler_quantize", "Scheduler Quantize", Kind::Choice, 0.0f, 2.0f, 0.0f, 0 },
    { 120, "grain_cloud_x", "Macro X", Kind::Float, 0.0f, 1.0f, 0.5f, 0 },
    { 121, "grain_cloud_y", "Macro Y", Kind::Float, 0.0f, 1.0f, 0.5f, 0 },
    { 122, "fracture_pan", "Pan Macro", Kind::Float, -1.0f, 1.0f, 0.0f, 0 },
    { 123, "fx_limiter_enabled", "FX Compressor", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 124, "fx_limiter_threshold", "Compressor Threshold", Kind::Float, -24.0f, 0.0f, -1.0f, 1 },
    { 125, "fx_limiter_release", "Compressor Release", Kind::Float, 1.0f, 1000.0f, 100.0f, 1 },
    { 126, "fx_limiter_ratio", "Dynamics Ratio", Kind::Float, 1.0f, 20.0f, 4.0f, 1 },
    { 127, "fx_limiter_attack", "Dynamics Attack", Kind::Float, 0.001f, 100.0f, 10.0f, 1 },
    { 128, "fx_limiter_limit", "Dynamics Limit", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 129, "fx_delay_link", "Delay Link", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 130, "fx_compressor_model", "Compressor Model (legacy)", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    { 131, "fx_compressor_input", "Compressor Input", Kind::Float, -24.0f, 24.0f, 0.0f, 1 },
    { 132, "fx_compressor_auto_gain", "Compressor Auto Gain", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 133, "output_limiter_enabled", "Output Limiter", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 134, "output_limiter_ceiling", "Output Ceiling", Kind::Float, -24.0f, 0.0f, -1.0f, 1 },
    { 135, "fx_filter_model", "Filter Model", Kind::Choice, 0.0f, 1.0f, 0.0f, 0 },
    { 136, "fx_eq_enabled", "FX EQ", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 137, "fx_eq_1_frequency", "EQ 1 Frequency", Kind::Float, 20.0f, 20000.0f, 80.0f, 1 },
    { 138, "fx_eq_1_gain", "EQ 1 Gain", Kind::Float, -18.0f, 18.0f, 0.0f, 1 },
    { 139, "fx_eq_1_q", "EQ 1 Q", Kind::Float, 0.25f, 12.0f, 0.70710677f, 1 },
    { 140, "fx_eq_1_shelf", "EQ 1 Shelf", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 141, "fx_eq_2_frequency", "EQ 2 Frequency", Kind::Float, 20.0f, 20000.0f, 1000.0f, 1 },
    { 142, "fx_eq_2_gain", "EQ 2 Gain", Kind::Float, -18.0f, 18.0f, 0.0f, 1 },
    { 143, "fx_eq_2_q", "EQ 2 Q", Kind::Float, 0.25f, 12.0f, 1.0f, 1 },
    { 144, "fx_eq_3_frequency", "EQ 3 Frequency", Kind::Float, 20.0f, 20000.0f, 8000.0f, 1 },
    { 145, "fx_eq_3_gain", "EQ 3 Gain", Kind::Float, -18.0f, 18.0f, 0.0f, 1 },
    { 146, "fx_eq_3_q", "EQ 3 Q", Kind::Float, 0.25f, 12.0f, 0.70710677f, 1 },
    { 147, "fx_eq_3_shelf", "EQ 3 Shelf", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 148, "fx_eq_1_enabled", "EQ 1 Enabled", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 149, "fx_eq_2_enabled", "EQ 2 Enabled", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 150, "fx_eq_3_enabled", "EQ 3 Enabled", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 151, "fx_chain_order", "FX Order", Kind::Int, 0.0f, 119.0f, 0.0f, 1 },
    { 152, "fragment_unified", "Fragment Unified", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 153, "scheduler_single", "Scheduler Single", Kind::Bool, 0.0f, 1.0f, 0.0f, 0 },
    { 154, "macro_1", "Macro 1", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 155, "macro_2", "Macro 2", Kind::Float, 0.0f, 1.0f, 0.0f, 0 },
    { 156, "fx_delay_sync", "Delay Sync", Kind::Bool, 0.0f, 1.0f, 1.0f, 0 },
    { 157, "fx_delay_time_left_ms", "Delay Time L (ms)", Kind::Float, 5.0f, 5000.0f, 500.0f, 1 },
    { 158, "fx_delay_time_right_ms", "Delay Time R (ms)", Kind::Float, 5.0f, 5000.0f, 500.0f, 1 },
    { 159, "fx_compressor_mode", "Compressor Mode", Kind::Choice, 0.0f, 1.0f, 1.0f, 0 },
    { 160, "fx_space_duck", "Space Duck", Kind::Float, 0.0f, 1.0f, 0.0f, 1 },
};

// Tries the concrete classes in turn. They are siblings in JUCE, so a parameter matches at most
// one of them and the order of the tests does not matter.
Kind kindOf (juce::AudioProcessorParameter* p)
{
    if (dynamic_cast<juce::AudioParameterFloat*> (p) != nullptr) return Kind::Float;
    if (dynamic_cast<juce::AudioParameterChoice*> (p) != nullptr) return Kind::Choice;
    if (dynamic_cast<juce::AudioParameterBool*> (p) != nullptr) return Kind::Bool;
    if (dynamic_cast<juce::AudioParameterInt*> (p) != nullptr) return Kind::Int;
    // Also reached for a null pointer, since each cast then yields null. Throwing makes a
    // parameter of a new class fail the test instead of being reported as one of the four kinds.
    throw std::runtime_error ("unexpected parameter class");
}

// The tolerance grows with the expected value but does not drop below 1e-6, because a purely
// relative one would be zero for an expected 0. With the default factor, 18000 allows 0.18 and 1
// allows 0.00001, and the floor takes over below 0.1. The expected value comes first; swapping the
// arguments would scale the tolerance by the measured value.
void expectClose (float expected, float actual, float relative = 1.0e-5f)
{
    EXPECT_NEAR (expected, actual, std::max (1.0e-6f, std::abs (expected) * relative));
}

// The parameters that belong neither to a single EQ band nor to a layer. fx_eq_enabled is here
// because it switches the whole equaliser. The list is kept by hand: a new global parameter has to
// be added to it, and the count in the coverage test raised, or that test fails.
const char* const globalIds[] = {
    params::ids::material_selector, params::ids::material_randomness, params::ids::fracture_probe,
    params::ids::fracture_magnify, params::ids::fracture_fragment, params::ids::fracture_pitch,
    params::ids::fx_ladder_cutoff, params::ids::fracture_density, params::ids::spawn_sync_rate,
    params::ids::fracture_width, params::ids::drone_mode, params::ids::fracture_drift,
    params::ids::spawn_sync_mode, params::ids::fx_ladder_enabled, params::ids::fx_ladder_resonance,
    params::ids::fx_ladder_drive, params::ids::fx_ladder_mode, params::ids::fx_ladder_slope,
    params::ids::fx_delay_enabled, params::ids::fx_delay_time_left, params::ids::fx_delay_time_right,
    params::ids::fx_delay_ping_pong, params::ids::fx_delay_feedback, params::ids::fx_delay_tone,
    params::ids::fx_delay_mix, params::ids::fx_space_enabled, params::ids::fx_space_size,
    params::ids::fx_space_color, params::ids::fx_space_mix, params::ids::output_gain,
    params::ids::fracture_fade_in, params::ids::fracture_fade_out, params::ids::fracture_shape,
    params::ids::scheduler_mode, params::ids::scheduler_character, params::ids::scheduler_quantize,
    params::ids::grain_cloud_x, params::ids::grain_cloud_y, params::ids::fracture_pan,
    params::ids::fx_limiter_enabled, params::ids::fx_limiter_threshold, params::ids::fx_limiter_release,
    params::ids::fx_limiter_ratio, params::ids::fx_limiter_attack, params::ids::fx_limiter_limit,
    params::ids::fx_delay_link, params::ids::fx_compressor_model, params::ids::fx_compressor_input,
    params::ids::fx_compressor_auto_gain, params::ids::output_limiter_enabled,
    params::ids::output_limiter_ceiling, params::ids::fx_filter_model, params::ids::fx_eq_enabled,
    params::ids::fx_chain_order, params::ids::fragment_unified, params::ids::scheduler_single,
    params::ids::macro_1, params::ids::macro_2, params::ids::fx_delay_sync,
    params::ids::fx_delay_time_left_ms, params::ids::fx_delay_time_right_ms,
    params::ids::fx_compressor_mode, params::ids::fx_space_duck,
};
} // namespace

// Walks the table and compares each row with the live parameter at its position. Host order
// matters because hosts may address parameters by index, so a parameter inserted in the middle
// shifts the ones after it and fails here.
TEST (ParameterCatalog, HostOrderMatchesTheRowTable)
{
    test::ParameterHost processor;
    const auto& parameters = processor.getParameters();

    // Checks both counts before the loop and stops the test if either is off, since a shorter
    // table would leave parameters unvisited without failing.
    ASSERT_EQ (std::size (catalogRows), 161u);
    ASSERT_EQ (parameters.size(), params::parameterCount);

    for (const auto& row : catalogRows)
    {
        SCOPED_TRACE (juce::String (row.position) + " " + row.id);
        // An index outside a JUCE array yields null, and so does the cast for a parameter of
        // another class, so the assertion below covers a wrong position as well as a wrong type.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[row.position]);
        ASSERT_NE (parameter, nullptr);

        EXPECT_EQ (parameter->getParameterID(), juce::String (row.id));
        // The length limit is far above the longest name in the table, so the comparison sees the
        // name without truncation.
        EXPECT_EQ (parameter->getName (1024), juce::String (row.name));
        EXPECT_EQ (kindOf (parameter), row.kind);
        EXPECT_EQ (parameter->getVersionHint(), row.version);

        const auto& range = parameter->getNormalisableRange();
        expectClose (row.start, range.start);
        expectClose (row.end, range.end);
        // The stored default is normalised, so it is mapped back to real units first. For
        // spawn_sync_rate, index 3 in 0 to 6 is stored as 0.5 and comes back as 3.
        expectClose (row.defaultValue, parameter->convertFrom0to1 (parameter->getDefaultValue()));
        // A fresh parameter sits at its default.
        EXPECT_FLOAT_EQ (parameter->getValue(), parameter->getDefaultValue());
    }
}

// Splits the parameters into global, EQ band and layer groups and shows that the groups together
// equal the host's set. It uses the id constants and id builders, so it also proves that each of
// those names a parameter that exists.
TEST (ParameterCatalog, GlobalEqAndLayerGroupsCoverEveryParameterOnce)
{
    test::ParameterHost processor;
    std::set<juce::String> seen;

    // The reference cast throws if a parameter is not a ranged one, which ends the test as a
    // failure.
    for (auto* p : processor.getParameters())
        seen.insert (dynamic_cast<juce::RangedAudioParameter&> (*p).getParameterID());

    // A set drops repeated ids, so a size of 161 means that no two parameters share one.
    EXPECT_EQ (seen.size(), 161u) << "ids must be distinct";

    std::set<juce::String> grouped;
    int globals = 0, eqBands = 0, layers = 0;

    for (const char* id : globalIds)
    {
        EXPECT_EQ (seen.count (id), 1u) << id;
        // insert reports whether the id was new, so an id listed twice, or already claimed by
        // another group, is not counted and the totals below come out too low.
        globals += grouped.insert (id).second ? 1 : 0;
    }

    for (int band = 0; band < 3; ++band)
    {
        for (const auto& id : { params::eqBandFrequencyId (band), params::eqBandGainId (band),
                                params::eqBandQId (band), params::eqBandEnabledId (band) })
        {
            EXPECT_EQ (seen.count (id), 1u) << id;
            eqBands += grouped.insert (id).second ? 1 : 0;
        }

        // The middle band has no shelf switch, so the builder's id for it must not be expected
        // here; the end of the test checks that it is absent.
        if (band != 1)
        {
            EXPECT_EQ (seen.count (params::eqBandShelfId (band)), 1u);
            eqBands += grouped.insert (params::eqBandShelfId (band)).second ? 1 : 0;
        }
    }

    for (int layer = 0; layer < 6; ++layer)
    {
        // Takes the suffixes from the production list, so a suffix added there is looked up for
        // all six layers and changes the total of 84.
        for (const char* suffix : params::materialParameterSuffixes)
        {
            const auto id = params::materialParameterId (suffix, layer);
            EXPECT_EQ (seen.count (id), 1u) << id;
            layers += grouped.insert (id).second ? 1 : 0;
        }
    }

    // The totals follow from the layout: three bands with four parameters plus two shelves give
    // 14, 14 suffixes for six layers give 84, and with 63 globals the sum is 161.
    EXPECT_EQ (globals, 63);
    EXPECT_EQ (eqBands, 14);
    EXPECT_EQ (layers, 84);
    // Equality works in both directions: it fails for a host parameter that no group claims and
    // for a grouped id that the host does not have.
    EXPECT_EQ (grouped, seen);

    // Band 2 has no shelf.
    EXPECT_EQ (processor.parameters.getParameter (params::eqBandShelfId (1)), nullptr);
}

// The compressor model stays in the list at position 130 although it cannot be automated. Removing
// it instead would move the parameters after it down by one.
TEST (ParameterCatalog, OnlyTheLegacyCompressorModelIsHiddenFromAutomation)
{
    test::ParameterHost processor;

    for (auto* p : processor.getParameters())
    {
        auto& parameter = dynamic_cast<juce::RangedAudioParameter&> (*p);
        SCOPED_TRACE (parameter.getParameterID());

        EXPECT_EQ (parameter.isAutomatable(), parameter.getParameterID() != params::ids::fx_compressor_model);
        // The unit is part of the value text, as in "20 Hz", so a label as well would let a host
        // print the unit twice.
        EXPECT_TRUE (parameter.getLabel().isEmpty());
        EXPECT_EQ (parameter.getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_FALSE (parameter.isMetaParameter());
    }
}

// Pins the texts of the choice parameters and their order. A choice is stored by position in its
// list, so inserting a text in the middle would change what existing index values mean.
TEST (ParameterCatalog, ChoiceTexts)
{
    // choices is a plain pointer that owns nothing. Some rows point into the strings declared
    // below, which must therefore outlive the table and stay unmodified.
    struct Case { juce::String id; const char* choices; };
    const juce::String shapes = "OFF|Gaussian|Falling Saw|Hann|Triangle|Rising Saw";
    // Seven plain divisions, the same seven ending in D and the same seven ending in T make 21
    // texts, which matches the 0 to 20 range of the delay times. Their default index 3 is 1/4.
    const juce::String divisions = "2/1|1/1|1/2|1/4|1/8|1/16|1/32|2/1D|1/1D|1/2D|1/4D|1/8D|1/16D|1/32D"
                                   "|2/1T|1/1T|1/2T|1/4T|1/8T|1/16T|1/32T";
    // Layer parameters are sampled at the first and the last layer, 0 and 5, where a mistake in
    // the layer count or offset would show.
    const Case cases[] = {
        { params::ids::spawn_sync_rate, "2/1|1/1|1/2|1/4|1/8|1/16|1/32" },
        { params::ids::fx_ladder_mode, "HP|BP|LP" },
        { params::ids::fx_ladder_slope, "12 dB|24 dB" },
        { params::ids::fx_delay_time_left, divisions.toRawUTF8() },
        { params::ids::fx_delay_time_right, divisions.toRawUTF8() },
        { params::ids::fracture_shape, shapes.toRawUTF8() },
        { params::ids::scheduler_mode, "Clock|Cloud|Chain|Weave" },
        { params::ids::scheduler_quantize, "Normal|Dotted|Triplet" },
        { params::ids::fx_compressor_model, "Original|Original" },
        { params::ids::fx_filter_model, "Clean|Dirty" },
        { params::ids::fx_compressor_mode, "Peak|Glue" },
        { params::materialPlayStyleId (0), "One Shot|Wrap Loop|Ping Pong Loop" },
        { params::materialShapeId (0), shapes.toRawUTF8() },
        { params::materialDirectionId (0), "FWD|BACK" },
        { params::materialPlayStyleId (5), "One Shot|Wrap Loop|Ping Pong Loop" },
        { params::materialShapeId (5), shapes.toRawUTF8() },
        { params::materialDirectionId (5), "FWD|BACK" },
    };

    test::ParameterHost processor;

    for (const auto& c : cases)
    {
        auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&processor.parameter (c.id));
        ASSERT_NE (choice, nullptr) << c.id;
        // Joining the list with a separator checks number, spelling and order in one comparison,
        // and a failure prints both lists whole.
        EXPECT_EQ (choice->choices.joinIntoString ("|"), juce::String (c.choices)) << c.id;
    }
}

// Checks the text a host displays for a given real value. The formats differ between parameters
// that look alike, so a shared formatter cannot be swapped in without looking at these rows.
TEST (ParameterCatalog, ValueTextsOfTheHostParameters)
{
    struct Case { juce::String id; float value; const char* text; };
    // Cases to notice: the gains show a plus sign and turn 0 into -INF, while the EQ gain has no
    // plus. The filter cutoff switches to kHz, but the EQ frequency stays in Hz at 8000. Times
    // switch to seconds at 1000 ms, and a fade of 1.0 reads 500 ms. Chain orders run from 0 to 119
    // because five effects have 5! = 120 arrangements, and the last one is the first reversed.
    const Case cases[] = {
        { params::ids::fracture_probe, -0.5f, "-50.0%" },
        { params::ids::fracture_magnify, 0.25f, "25.0%" },
        { params::ids::fracture_fragment, 1.0f, "100.0%" },
        { params::ids::fracture_pitch, -12.0f, "-12.0 st" },
        { params::ids::fx_ladder_cutoff, 18000.0f, "18.00 kHz" },
        { params::ids::fx_ladder_cutoff, 20.0f, "20 Hz" },
        { params::ids::output_gain, 1.0f, "+0.0 dB" },
        { params::ids::output_gain, 0.0f, "-INF dB" },
        { params::materialGainId (2), 1.995262f, "+6.0 dB" },
        { params::materialTuneId (2), 7.0f, "7.0 st" },
        { params::materialPanId (0), -0.25f, "25 L" },
        { params::materialPanId (5), 0.0f, "C" },
        { params::materialFragmentId (0), 158.11388f, "158 ms" },
        { params::ids::fracture_fade_in, 1.0f, "500 ms" },
        { params::ids::fracture_fade_out, 0.0f, "0.0 ms" },
        { params::ids::grain_cloud_x, 0.5f, "50.0%" },
        { params::ids::grain_cloud_y, 0.5f, "50.0%" },
        { params::ids::fx_limiter_threshold, -1.0f, "-1.0 dB" },
        { params::ids::fx_limiter_release, 100.0f, "100 ms" },
        { params::ids::fx_limiter_release, 1000.0f, "1.00 s" },
        { params::ids::fx_limiter_ratio, 4.0f, "4.0:1" },
        { params::ids::fx_limiter_attack, 50.0f, "50 ms" },
        { params::ids::fx_compressor_input, 0.0f, "0.0 dB" },
        { params::ids::output_limiter_ceiling, -1.0f, "-1.0 dBFS" },
        { params::eqBandFrequencyId (0), 80.0f, "80 Hz" },
        { params::eqBandFrequencyId (2), 8000.0f, "8000 Hz" },
        { params::eqBandGainId (1), 3.0f, "3.0 dB" },
        { params::eqBandQId (0), 0.70710677f, "0.71" },
        { params::ids::fx_chain_order, 0.0f, "Filter > EQ > Delay > Space > Compressor" },
        { params::ids::fx_chain_order, 119.0f, "Compressor > Space > Delay > EQ > Filter" },
        { params::ids::macro_1, 0.0f, "0.0%" },
        { params::ids::macro_2, 1.0f, "100.0%" },
        { params::ids::fx_delay_time_left_ms, 500.0f, "500 ms" },
        { params::ids::fx_delay_time_right_ms, 5000.0f, "5.00 s" },
        { params::ids::fx_space_duck, 0.5f, "50%" },
    };

    test::ParameterHost processor;

    for (const auto& c : cases)
    {
        auto& parameter = processor.parameter (c.id);
        // getText takes a normalised value, so the real value is converted first. The text
        // therefore also depends on the range: an error in the curve can fail this test even when
        // the formatter is right.
        EXPECT_EQ (parameter.getText (parameter.convertTo0to1 (c.value), 1024), juce::String (c.text))
            << c.id << " at " << c.value;
    }
}

TEST (ParameterCatalog, TypedPercentagesSetTheMacroValues)
{
    // value is the real parameter value expected after parsing, not the percentage that was typed.
    struct Case { juce::String id; const char* text; float value; };
    const Case cases[] = {
        { params::ids::grain_cloud_x, "50", 0.5f },
        { params::ids::grain_cloud_y, "12.5%", 0.125f },
        { params::ids::macro_1, "100", 1.0f },
        { params::ids::macro_2, "25 %", 0.25f },
        { params::ids::macro_1, "250", 1.0f }, // the host clamps to the range
    };

    test::ParameterHost processor;

    for (const auto& c : cases)
    {
        auto& parameter = processor.parameter (c.id);
        // The result is normalised, so it is mapped back before the comparison. For "250" the text
        // stands for 2.5, which ends at the upper limit 1.0.
        const float normalised = parameter.getValueForText (c.text);
        EXPECT_NEAR (parameter.convertFrom0to1 (normalised), c.value, 1.0e-4f) << c.id << " '" << c.text << "'";
    }
}

// Checks the curved ranges at chosen positions in both directions, from position to value and
// back. The limits alone would not reveal a wrong curve, so many of the cases lie in the middle,
// where a linear range would give a clearly different number.
TEST (ParameterCatalog, RemappedHostRanges)
{
    struct Case { juce::String id; float normalised; float value; };
    // Compared through the ranges themselves: the host parameters also snap to their intervals.
    const Case cases[] = {
        { params::ids::fx_ladder_cutoff, 0.0f, 20.0f },
        { params::ids::fx_ladder_cutoff, 0.5f, 600.0f },          // sqrt (20 * 18000)
        { params::ids::fx_ladder_cutoff, 1.0f, 18000.0f },
        { params::materialFragmentId (3), 0.5f, 158.11388f },
        { params::materialFragmentId (3), 1.0f, 5000.0f },
        { params::ids::output_gain, 0.75f, 1.0f },
        { params::ids::output_gain, 0.5f, 0.1f },
        { params::ids::fx_limiter_release, std::pow (99.0f / 999.0f, 0.4f), 100.0f },
        { params::eqBandFrequencyId (1), 0.5f, 632.45553f },     // 20 * sqrt (1000)
        { params::eqBandQId (1), 0.5f, 1.7320508f },             // 0.25 * sqrt (48)
        { params::ids::fx_delay_time_left_ms, 0.5f, 158.11388f },
        { params::ids::fx_ladder_drive, 0.5f, 1.0f + 7.0f * std::pow (0.5f, 1.0f / 0.55f) },
        { params::ids::fx_limiter_attack, 0.5f, 0.001f + 99.999f * std::pow (0.5f, 1.0f / 0.3f) },
    };

    test::ParameterHost processor;

    for (const auto& c : cases)
    {
        const auto& range = processor.parameter (c.id).getNormalisableRange();
        SCOPED_TRACE (c.id);
        // The value check is relative because the results run from 0.1 to 18000. The position
        // check below can use one absolute tolerance, since positions stay within 0 to 1.
        expectClose (c.value, range.convertFrom0to1 (c.normalised));
        EXPECT_NEAR (range.convertTo0to1 (c.value), c.normalised, 1.0e-5f);
    }
}

// Values beyond the limits must give exactly 0 or 1, hence the comparison without a tolerance.
// Zero and negative inputs matter most on the ranges with a constant ratio, where the inverse
// curve needs a logarithm that has no finite result for them unless the value is limited first.
TEST (ParameterCatalog, ValuesOutsideARemappedRangeNormaliseToItsEnds)
{
    struct Case { juce::String id; float value; float normalised; };
    const Case cases[] = {
        { params::ids::fx_limiter_release, 0.0f, 0.0f },
        { params::ids::fx_limiter_release, 5000.0f, 1.0f },
        { params::eqBandFrequencyId (0), 0.0f, 0.0f },
        { params::eqBandFrequencyId (0), -5.0f, 0.0f },
        { params::eqBandQId (2), 0.0f, 0.0f },
        { params::eqBandQId (2), 100.0f, 1.0f },
        { params::ids::fx_delay_time_right_ms, 0.0f, 0.0f },
        { params::ids::fx_ladder_cutoff, 0.0f, 0.0f },
        { params::materialFragmentId (0), 1.0f, 0.0f },
        { params::ids::output_gain, -1.0f, 0.0f },
    };

    test::ParameterHost processor;

    for (const auto& c : cases)
        EXPECT_EQ (processor.parameter (c.id).convertTo0to1 (c.value), c.normalised) << c.id << " at " << c.value;
}

// The release range carries its own rounding. Halves go up, so 100.5 becomes 101, and values
// outside the limits become 1 or 1000 rather than the nearest whole number beyond them.
TEST (ParameterCatalog, LimiterReleaseSnapsToWholeMilliseconds)
{
    test::ParameterHost processor;
    const auto& range = processor.parameter (params::ids::fx_limiter_release).getNormalisableRange();

    EXPECT_EQ (range.snapToLegalValue (100.4f), 100.0f);
    EXPECT_EQ (range.snapToLegalValue (100.5f), 101.0f);
    EXPECT_EQ (range.snapToLegalValue (0.2f), 1.0f);
    EXPECT_EQ (range.snapToLegalValue (1200.0f), 1000.0f);
    // The conversion from a position rounds as well, not just the explicit snap. Comparisons of
    // this range with an unrounded curve therefore have to allow half a millisecond, as the effect
    // row test below does.
    EXPECT_EQ (range.convertFrom0to1 (0.0f), 1.0f);
    EXPECT_EQ (range.convertFrom0to1 (1.0f), 1000.0f);
    EXPECT_EQ (range.convertFrom0to1 (0.5f), 178.0f); // 0.5^2.5 * 999 + 1 = 177.6
}

// Pins the spelling of generated ids. The builders take a layer or band counted from zero and
// write it counted from one, so layer 5 becomes material_6. Passing a number that already counts
// from one would name the next layer's parameter.
TEST (ParameterCatalog, IdBuilders)
{
    struct Case { juce::String actual; const char* expected; };
    // The first two rows cover the two overloads of materialParameterId, which accept suffix and
    // layer in either order and must build the same id.
    const Case cases[] = {
        { params::materialParameterId ("fade_in", 0), "material_1_fade_in" },
        { params::materialParameterId (0, "fade_in"), "material_1_fade_in" },
        { params::materialStartId (1), "material_2_start" },
        { params::materialEndId (2), "material_3_end" },
        { params::materialProbeId (3), "material_4_probe" },
        { params::materialMagnifyId (4), "material_5_magnify" },
        { params::materialGainId (5), "material_6_gain" },
        { params::materialTuneId (0), "material_1_tune" },
        { params::materialRootId (1), "material_2_root" },
        { params::materialPlayStyleId (2), "material_3_play_style" },
        { params::materialShapeId (3), "material_4_shape" },
        { params::materialFadeInId (4), "material_5_fade_in" },
        { params::materialFadeOutId (5), "material_6_fade_out" },
        { params::materialPanId (0), "material_1_pan" },
        { params::materialDirectionId (1), "material_2_direction" },
        { params::materialFragmentId (2), "material_3_fragment" },
        { params::eqBandFrequencyId (0), "fx_eq_1_frequency" },
        { params::eqBandGainId (1), "fx_eq_2_gain" },
        { params::eqBandQId (2), "fx_eq_3_q" },
        { params::eqBandShelfId (0), "fx_eq_1_shelf" },
        { params::eqBandEnabledId (2), "fx_eq_3_enabled" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.actual, juce::String (c.expected));
}

// Guards against parameter objects or values being shared between two processors in one process,
// as happens when a host loads the plugin twice.
TEST (ParameterCatalog, LayoutsAreIndependentPerProcessor)
{
    test::ParameterHost first, second;
    auto& a = first.parameter (params::ids::output_gain);
    // The argument is normalised, so this is a position of 0.2 and not a gain of 0.2. The other
    // processor must stay at 0.75, the position of the default gain 1.0.
    a.setValueNotifyingHost (0.2f);

    EXPECT_FLOAT_EQ (second.parameter (params::ids::output_gain).getValue(), 0.75f);
}

//==============================================================================
TEST (FxParameterSpecs, RowsNameCatalogueParametersInTargetOrder)
{
    // Both conditions are checked while compiling. The second ties the named index to its row, so
    // moving the chain order row without updating the constant stops the build.
    static_assert (params::fxParameterSpecs.size() == 42);
    static_assert (params::fxParameterSpecs[params::fxChainOrderSpecIndex].id == "fx_chain_order");

    test::ParameterHost processor;
    std::set<std::string_view> ids;

    for (const auto& spec : params::fxParameterSpecs)
    {
        // The row's id is a view with its own length and need not end in a null character, so the
        // length is passed along with the pointer.
        const juce::String id (spec.id.data(), spec.id.size());
        EXPECT_NE (processor.parameters.getParameter (id), nullptr) << id;
        EXPECT_TRUE (ids.insert (spec.id).second) << id;
        EXPECT_FALSE (spec.name.empty());
        // A scale of 1 means that a modulation depth is a share of the whole normalised range for
        // each effect row, which agrees with the maxDepth of 1 expected in the catalogue test. No
        // wrapping means an offset cannot carry a value past one end and back in at the other.
        EXPECT_EQ (spec.range.offsetScale, 1.0f) << id;
        EXPECT_EQ (spec.range.wraps, 0) << id;
    }

    // Spot checks on positions, because the loop would also pass with the rows in a different
    // order. Band 1 fills rows 5 to 9 with its shelf last, and band 2 has no shelf, so its enabled
    // switch at row 13 closes the band.
    EXPECT_EQ (params::fxParameterSpecs[0].id, "fx_ladder_enabled");
    EXPECT_EQ (params::fxParameterSpecs[5].id, "fx_eq_1_frequency");
    EXPECT_EQ (params::fxParameterSpecs[9].id, "fx_eq_1_shelf");
    EXPECT_EQ (params::fxParameterSpecs[13].id, "fx_eq_2_enabled");
    EXPECT_EQ (params::fxParameterSpecs[31].name, "Compressor Enabled");
    EXPECT_EQ (params::fxParameterSpecs[41].id, "fx_space_duck");
}

// A modulation offset must move the same normalised position host automation moves.
TEST (FxParameterSpecs, RangesReproduceTheHostNormalisation)
{
    test::ParameterHost processor;
    const float positions[] = { 0.0f, 0.1f, 0.25f, 0.4f, 0.6f, 0.75f, 0.9f, 1.0f };

    for (const auto& spec : params::fxParameterSpecs)
    {
        const juce::String id (spec.id.data(), spec.id.size());
        SCOPED_TRACE (id);
        auto& host = processor.parameter (id);
        const auto& hostRange = host.getNormalisableRange();

        EXPECT_EQ (spec.range.minimum, hostRange.start);
        // The tolerance scales with the upper limit: 0.02 for 20000 Hz. For the compressor
        // threshold the limit is 0, so the tolerance is 0 too and the two must be equal.
        EXPECT_NEAR (spec.range.maximum, hostRange.end, 1.0e-6f * hostRange.end);

        // Stepped and toggle rows have meaning just at whole numbers, and the halfway points
        // between them may round differently on the two sides, so they are compared value by value
        // instead of at the fixed positions.
        const bool discrete = spec.range.curve == params::RangeCurve::stepped
                           || spec.range.curve == params::RangeCurve::toggle;

        if (discrete)
        {
            // Both ends are included: a toggle runs through 0 and 1, and the chain order through
            // 120 values.
            for (int k = (int) spec.range.minimum; k <= (int) spec.range.maximum; ++k)
            {
                const float hostPosition = host.convertTo0to1 ((float) k);
                EXPECT_NEAR (spec.range.toNormalised ((float) k), hostPosition, 1.0e-6f) << k;
                // Starts from the host's position and must return the same whole number exactly,
                // since a value that is slightly off could select the neighbouring choice once it
                // is cut to an index.
                EXPECT_EQ (spec.range.fromNormalised (hostPosition), (float) k) << k;
            }
            continue;
        }

        // The range itself, not the parameter, which also snaps to its interval.
        for (const float x : positions)
        {
            const float hostValue = hostRange.convertFrom0to1 (x);
            // Both sides receive the same host value, so the rounding of the release cancels out
            // and this check needs no wider tolerance.
            EXPECT_NEAR (spec.range.toNormalised (hostValue), hostRange.convertTo0to1 (hostValue), 2.0e-6f) << x;

            // The host snaps the release to whole milliseconds; the row keeps fractions.
            const float tolerance = id == params::ids::fx_limiter_release ? 0.5f : 2.0e-6f * std::abs (hostValue) + 1.0e-6f;
            // At x = 0.25 the release row gives 0.25^2.5 * 999 + 1, about 32.22, while the host
            // gives 32, which is inside the 0.5 allowed. The other rows have to agree to about two
            // parts in a million.
            EXPECT_NEAR (spec.range.fromNormalised (x), hostValue, tolerance) << x;
        }
    }
}
