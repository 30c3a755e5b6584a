/*
 * Maps each slot number of the cache to a parameter id and stores the pointer found for that id,
 * so later reads are an array access without a string lookup. fill walks the slots from 0 and asks
 * idForSlot for each id, which picks one of four consecutive ranges: layers, globals, EQ bands and
 * the rest. The tables here and the enums in the header describe the same order, so a parameter
 * has to be added at the same position in both.
 */
#include "plugin/ParameterCache.h"

#include "plugin/params/ParameterIds.h"

namespace nalvo
{
namespace
{
    using namespace params;

    juce::String layerId (int layerIndex, int param)
    {
        using Builder = juce::String (*) (int);
        // Indexed by LayerParam, so the order must match that enum. A list that is too short still
        // compiles and leaves null pointers at its end.
        static constexpr Builder builders[cache::numLayerParams] = {
            materialStartId, materialEndId, materialProbeId, materialMagnifyId, materialFragmentId,
            materialGainId, materialTuneId, materialRootId, materialPlayStyleId, materialShapeId,
            materialFadeInId, materialFadeOutId, materialPanId, materialDirectionId
        };
        return builders[param](layerIndex);
    }

    juce::String eqId (int band, int param)
    {
        switch (param)
        {
            case cache::eqFrequency: return eqBandFrequencyId (band);
            case cache::eqGain:      return eqBandGainId (band);
            case cache::eqQ:         return eqBandQId (band);
            case cache::eqEnabled:   return eqBandEnabledId (band);
            // Bands count from 0 here, so band 1 is the middle one of three. Its empty id makes
            // fill store null without calling find.
            case cache::eqShelf:     return band == 1 ? juce::String() : eqBandShelfId (band);
            default:                 return {};
        }
    }

    constexpr const char* globalIds[] = {
        ids::material_selector, ids::material_randomness, ids::drone_mode, ids::fracture_probe,
        ids::fracture_fragment, ids::fragment_unified, ids::fracture_magnify, ids::fracture_density,
        ids::scheduler_character, ids::scheduler_mode, ids::scheduler_single, ids::scheduler_quantize,
        ids::fracture_pitch, ids::fracture_fade_in, ids::fracture_fade_out, ids::fracture_shape,
        ids::spawn_sync_mode, ids::spawn_sync_rate, ids::fx_ladder_enabled, ids::fx_ladder_cutoff,
        ids::fx_ladder_resonance, ids::fx_ladder_drive, ids::fx_ladder_mode, ids::fracture_width,
        ids::fracture_pan, ids::grain_cloud_x, ids::grain_cloud_y, ids::macro_1, ids::macro_2,
        ids::fracture_drift, ids::fx_ladder_slope, ids::fx_filter_model, ids::fx_eq_enabled, ids::fx_chain_order
    };
    // Checks the number of entries only; two swapped ids would still compile and silently exchange
    // their values.
    static_assert (std::size (globalIds) == cache::firstEq - cache::firstGlobal);

    constexpr const char* otherIds[] = {
        ids::fx_delay_enabled, ids::fx_delay_time_left, ids::fx_delay_time_right, ids::fx_delay_link,
        ids::fx_delay_sync, ids::fx_delay_time_left_ms, ids::fx_delay_time_right_ms, ids::fx_delay_ping_pong,
        ids::fx_delay_feedback, ids::fx_delay_tone, ids::fx_delay_mix, ids::fx_space_enabled, ids::fx_space_size,
        ids::fx_space_color, ids::fx_space_mix, ids::fx_limiter_enabled, ids::fx_limiter_threshold,
        ids::fx_limiter_release, ids::fx_limiter_ratio, ids::fx_limiter_attack, ids::fx_limiter_limit,
        ids::fx_compressor_input, ids::fx_compressor_auto_gain, ids::fx_compressor_mode,
        ids::output_limiter_enabled, ids::output_limiter_ceiling, ids::output_gain
    };
    static_assert (std::size (otherIds) == cache::numSlots - cache::firstOther);
} // namespace

juce::String ParameterCache::idForSlot (ParamSlot slot)
{
    // Layers are stored one after another with 14 parameters each: slot 30 gives layer 30 / 14 = 2
    // and parameter 30 % 14 = 2, which is probe.
    if (slot < cache::firstGlobal)
        return layerId (slot / cache::numLayerParams, slot % cache::numLayerParams);
    if (slot < cache::firstEq)
        return globalIds[slot - cache::firstGlobal];
    // The EQ range starts at 84 + 34 = 118, so slot 127 is offset 9: band 9 / 5 = 1, parameter 9 %
    // 5 = 4, the shelf without an id.
    if (slot < cache::firstOther)
        return eqId ((slot - cache::firstEq) / cache::numEqParams, (slot - cache::firstEq) % cache::numEqParams);
    if (slot < cache::numSlots)
        return otherIds[slot - cache::firstOther];
    return {};
}

void ParameterCache::fill (const std::function<std::atomic<float>* (const juce::String&)>& find)
{
    for (int slot = 0; slot < cache::numSlots; ++slot)
    {
        const auto id = idForSlot (slot);
        pointers[(size_t) slot] = id.isEmpty() ? nullptr : find (id);
    }
    // Set even if find returned null for some ids, so a filled cache can still hold empty slots.
    filled = true;
}
} // namespace nalvo
