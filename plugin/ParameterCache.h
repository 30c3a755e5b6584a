#pragma once

#include <array>
#include <atomic>
#include <functional>

#include <juce_core/juce_core.h>

namespace nalvo
{
/** Positions in the processor's cache of raw parameter values, in cache order. */
namespace cache
{
    enum LayerParam : int
    {
        start, end, probe, magnify, fragment, gain, tune, root, playStyle, shape, fadeIn, fadeOut, pan, direction,
        numLayerParams
    };

    enum EqParam : int
    {
        eqFrequency, eqGain, eqQ, eqEnabled, eqShelf,
        numEqParams
    };

    enum Slot : int
    {
        firstGlobal = 6 * numLayerParams,
        materialSelector = firstGlobal, materialRandomness, droneMode, fractureProbe, fractureFragment,
        fragmentUnified, fractureMagnify, fractureDensity, schedulerCharacter, schedulerMode, schedulerSingle,
        schedulerQuantize, fracturePitch, fractureFadeIn, fractureFadeOut, fractureShape, spawnSyncMode,
        spawnSyncRate, fxLadderEnabled, fxLadderCutoff, fxLadderResonance, fxLadderDrive, fxLadderMode,
        fractureWidth, fracturePan, grainCloudX, grainCloudY, macro1, macro2, fractureDrift, fxLadderSlope,
        fxFilterModel, fxEqEnabled, fxChainOrder,
        firstEq,
        firstOther = firstEq + 3 * numEqParams,
        fxDelayEnabled = firstOther, fxDelayTimeLeft, fxDelayTimeRight, fxDelayLink, fxDelaySync,
        fxDelayTimeLeftMs, fxDelayTimeRightMs, fxDelayPingPong, fxDelayFeedback, fxDelayTone, fxDelayMix,
        fxSpaceEnabled, fxSpaceSize, fxSpaceColor, fxSpaceMix, fxLimiterEnabled, fxLimiterThreshold,
        fxLimiterRelease, fxLimiterRatio, fxLimiterAttack, fxLimiterLimit, fxCompressorInput,
        fxCompressorAutoGain, fxCompressorMode, outputLimiterEnabled, outputLimiterCeiling, outputGain,
        numSlots
    };

    constexpr int layerSlot (int layerIndex, LayerParam p) noexcept { return layerIndex * numLayerParams + p; }
    constexpr int eqSlot (int bandIndex, EqParam p) noexcept { return firstEq + bandIndex * numEqParams + p; }
} // namespace cache

using ParamSlot = int;

/** Pointers to the framework's atomic raw parameter values, so the audio thread never looks an id up. */
class ParameterCache
{
public:
    /** The parameter id of each slot; empty for the one slot that has no parameter (band 2's shelf). */
    static juce::String idForSlot (ParamSlot slot);

    /** Looks every id up in cache order; a null result leaves the slot empty. */
    void fill (const std::function<std::atomic<float>* (const juce::String&)>& find);

    bool isFilled() const noexcept { return filled; }
    std::atomic<float>* operator[] (ParamSlot slot) const noexcept { return pointers[(size_t) slot]; }

    /** The raw value, or the fallback when the id was missing. */
    float value (ParamSlot slot, float fallback) const noexcept
    {
        auto* p = pointers[(size_t) slot];
        return p != nullptr ? p->load (std::memory_order_relaxed) : fallback;
    }

private:
    std::array<std::atomic<float>*, cache::numSlots> pointers {};
    bool filled = false;
};
} // namespace nalvo
