// The work of one audio block: tempo, modulation bank, engine stretches between MIDI events,
// the FX chain in its current order, width and pan, output gain, limiter, meters and tail.
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/ChunkScans.h"
#include "plugin/WidthPan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "engine/EngineMath.h"
#include "modulation/ModulationTargetCatalog.h"

namespace nalvo
{
namespace
{
    // Index of the chain order among the FX values. Adding the first FX target turns it into the
    // number that the bank's active masks are tested with.
    constexpr int chainOrderEntry = 38;
    constexpr int chainOrderTarget = firstFxModulationTarget + chainOrderEntry;

    // Stepped entries mostly hold whole numbers, which round to themselves: the call only for the rest.
    int roundHalfEven (float v) noexcept
    {
        // The range test comes first because casting a float outside int's range is undefined; NaN
        // fails it too and goes to the params call. 3.0 returns 3 at once, while 2.5 fails the
        // round trip and takes the call.
        if (v > -1.0e9f && v < 1.0e9f && static_cast<float> (static_cast<int> (v)) == v)
            return static_cast<int> (v);
        return params::roundHalfToEvenInt (v);
    }

    using chunkScans::filterRunEnd;
    using chunkScans::panMoves;

    constexpr int numFxValues = NalvoAudioProcessor::numFxValues;
    // renderSubBlock walks the moving values as the set bits of one mask, so more than 64 values
    // would not fit.
    static_assert (numFxValues <= 64 && params::fxParameterSpecs.size() == (size_t) numFxValues, "one bit for each value");
    static_assert (3 + numFxValues <= GrainEngine::fxFrameSize, "the offsets follow the filter's three in a frame");

    // Compares representations, not numbers: a NaN equals the same NaN, so it cannot force a
    // recalculation on each call. 0.0 and -0.0 count as different, which costs one extra
    // calculation.
    bool sameBits (float a, float b) noexcept { return std::bit_cast<std::uint32_t> (a) == std::bit_cast<std::uint32_t> (b); }

    double blockTempo (juce::AudioPlayHead* playHead)
    {
        // The play head, its position and the tempo can each be absent, and any gap ends at the
        // 120 below. A tempo of 400 comes back as 300, one of 5 as 20.
        if (playHead != nullptr)
            if (const auto position = playHead->getPosition())
                if (const auto bpm = position->getBpm())
                    // A host tempo that is not a finite positive number is no tempo at all.
                    if (std::isfinite (*bpm) && *bpm > 0.0)
                        return juce::jlimit (20.0, 300.0, *bpm);
        return 120.0;
    }

    juce::dsp::AudioBlock<float> chunkOf (juce::AudioBuffer<float>& buffer, int start, int count)
    {
        return juce::dsp::AudioBlock<float> (buffer).getSubBlock ((size_t) start, (size_t) count);
    }

    /** A view of part of the buffer without copying it; the channel table lives inside the view. */
    juce::AudioBuffer<float> viewOf (juce::AudioBuffer<float>& buffer, int start, int count)
    {
        // The view refers to the buffer's own samples, so the buffer must outlive it and whatever
        // a unit writes lands in place.
        return juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, count);
    }
} // namespace

//==============================================================================
float NalvoAudioProcessor::cachedModulated (ModulatedValueCache& c, float base, float offset,
                                            const params::ParameterRange& range) noexcept
{
    // The range is not part of the key, so each cache entry must stay with one parameter and one
    // range.
    if (c.filled && sameBits (offset, c.offset) && sameBits (base, c.base))
        return c.value;

    // Only a changed base needs converting to normalised form. While an offset moves over a
    // resting base, this half of the work is saved.
    if (! c.filled || ! sameBits (base, c.base))
        c.normalisedBase = range.toNormalised (base);
    c.filled = true;
    c.base = base;
    // The offset is stored even when it is not finite, so a repeated bad value also hits the
    // cache. With an offsetScale of 2, an offset of 0.5 moves the normalised base by 0.25.
    c.offset = offset;
    // A broken modulation source must not turn an effect setting into NaN.
    c.value = std::isfinite (offset) ? range.fromNormalised (range.wrapOrClamp (c.normalisedBase + offset / range.offsetScale))
                                     : base;
    return c.value;
}

// Each parameter is read on its own, so a change arriving during the call may show in some fields
// and not in others. The fallbacks stand in for parameters that have no entry in the cache.
EngineParameterSnapshot NalvoAudioProcessor::buildEngineSnapshot (double tempo) const noexcept
{
    EngineParameterSnapshot s;
    s.valid = true;
    s.tempoBpm = tempo;

    const auto f = [this] (ParamSlot slot, float fallback) { return rawValue (slot, fallback); };
    // The cast truncates rather than rounds: 1.9 becomes 1.
    const auto i = [this] (ParamSlot slot, int fallback) {
        const auto* p = parameterCache[slot];
        return p != nullptr ? (int) p->load (std::memory_order_relaxed) : fallback;
    };
    const auto b = [this] (ParamSlot slot) { return rawValue (slot, 0.0f) > 0.5f; };

    s.cloudX = f (cache::grainCloudX, 0.0f);
    s.cloudY = f (cache::grainCloudY, 0.0f);
    s.macro1 = f (cache::macro1, 0.0f);
    s.macro2 = f (cache::macro2, 0.0f);

    for (int layer = 0; layer < numLayers; ++layer)
    {
        const auto slot = [layer] (cache::LayerParam p) { return cache::layerSlot (layer, p); };
        const auto l = (size_t) layer;
        s.start[l] = f (slot (cache::start), 0.0f);
        s.probe[l] = f (slot (cache::probe), 0.0f);
        s.magnify[l] = f (slot (cache::magnify), 0.0f);
        s.tune[l] = f (slot (cache::tune), 0.0f);
        s.end[l] = f (slot (cache::end), 1.0f);
        s.gain[l] = f (slot (cache::gain), 1.0f);
        s.root[l] = i (slot (cache::root), 60);
        s.playStyle[l] = i (slot (cache::playStyle), 1);
        s.layers[l].fragmentMs = f (slot (cache::fragment), 158.11388f);
        s.layers[l].shape = i (slot (cache::shape), 3);
        s.layers[l].fadeIn = f (slot (cache::fadeIn), 0.0f);
        s.layers[l].fadeOut = f (slot (cache::fadeOut), 0.0f);
        s.layers[l].pan = f (slot (cache::pan), 0.0f);
        s.layers[l].direction = f (slot (cache::direction), 0.0f);
    }

    s.fractureWidth = f (cache::fractureWidth, 1.0f);
    s.fracturePan = f (cache::fracturePan, 0.0f);
    s.fractureDrift = f (cache::fractureDrift, 0.0f);
    s.materialSelector = f (cache::materialSelector, 0.0f);
    s.materialRandomness = f (cache::materialRandomness, 0.0f);
    s.fractureProbe = f (cache::fractureProbe, 0.0f);
    s.fractureFragment = f (cache::fractureFragment, 0.0f);
    s.fractureMagnify = f (cache::fractureMagnify, 0.0f);
    s.fracturePitch = f (cache::fracturePitch, 0.0f);
    s.fractureFadeIn = f (cache::fractureFadeIn, 0.0f);
    s.fractureFadeOut = f (cache::fractureFadeOut, 0.0f);
    s.droneMode = b (cache::droneMode);
    s.fragmentUnified = b (cache::fragmentUnified);
    s.single = b (cache::schedulerSingle);
    s.syncMode = b (cache::spawnSyncMode);
    s.density = f (cache::fractureDensity, 0.5f);
    s.character = f (cache::schedulerCharacter, 0.5f);
    // These two are held to 0..3 and 0..2, so a stored 7 reaches the engine as 3. The other
    // integer choices are passed on as read.
    s.schedulerMode = juce::jlimit (0, 3, i (cache::schedulerMode, 0));
    s.quantize = juce::jlimit (0, 2, i (cache::schedulerQuantize, 0));
    s.fractureShape = i (cache::fractureShape, 0);
    return s;
}

// With true the values come from fxModulatedValues, so renderSubBlock must have filled that array
// for the current chunk first. With false they come straight from the parameters. Both paths end
// in sanitise.
EqSettings NalvoAudioProcessor::getEqSettings (bool useModulated) const noexcept
{
    EqSettings s;

    if (useModulated)
    {
        const auto& v = fxModulatedValues;
        for (size_t band = 0; band < 3; ++band)
        {
            // Bands occupy entries 5..9, 10..13 and 14..18; band 2 has no shelf entry.
            const size_t base = band == 0 ? 5 : band == 1 ? 10 : 14;
            auto& out = s.bands[band];
            out.frequency = v[base];
            out.gainDb = v[base + 1];
            out.q = v[base + 2];
            out.enabled = v[base + 3] > 0.5f;
            // The middle band must not read a fifth entry: 10 + 4 is 14, which is the third band's
            // frequency.
            out.shelf = band == 1 ? true : v[base + 4] > 0.5f;
        }
    }
    else
    {
        const auto frequencies = getEqBandFrequencies();
        for (int band = 0; band < 3; ++band)
        {
            auto& out = s.bands[(size_t) band];
            out.frequency = frequencies[(size_t) band];
            out.gainDb = rawValue (cache::eqSlot (band, cache::eqGain), 0.0f);
            out.q = rawValue (cache::eqSlot (band, cache::eqQ), 1.0f);
            out.enabled = rawValue (cache::eqSlot (band, cache::eqEnabled), 0.0f) > 0.5f;
            out.shelf = band == 1 ? true : rawValue (cache::eqSlot (band, cache::eqShelf), 1.0f) > 0.5f;
        }
    }

    return s.sanitise();
}

// The effects run in series, so each active one adds its ring to the engine's. Running tails are
// passed in rather than read from the units, because the host's thread calls this as well as
// processBlock. The settings used are the unmodulated parameters.
double NalvoAudioProcessor::computeTailSeconds (double tempo, const RunningTails& running) const noexcept
{
    const auto raw = [this] (ParamSlot slot, float fallback) { return rawValue (slot, fallback); };
    const auto rate = sampleRate.load (std::memory_order_relaxed);

    // Five seconds is the floor, even when the engine reports less.
    auto t = std::max (running.engine, 5.0);

    if (raw (cache::fxLadderEnabled, 0.0f) > 0.5f)
        t += 1.0;

    if (raw (cache::fxEqEnabled, 0.0f) > 0.5f)
    {
        double longestRing = 0.0;
        for (int band = 0; band < 3; ++band)
        {
            if (raw (cache::eqSlot (band, cache::eqEnabled), 0.0f) <= 0.5f)
                continue;
            const auto f = (double) raw (cache::eqSlot (band, cache::eqFrequency), 1000.0f);
            const auto q = (double) raw (cache::eqSlot (band, cache::eqQ), 1.0f);
            // Capping the frequency at 0.45 of the rate keeps the angle below pi, so the sine
            // stays positive. At 48 kHz the cap is 21600 Hz.
            const auto w = juce::MathConstants<double>::twoPi * std::min (f, 0.45 * rate) / rate;
            // The divisor is close to the frequency for low bands: 1000 Hz at 48 kHz gives about
            // 997, so a q of 1 rings for about 0.024 s. The floor of 1 keeps the division finite
            // when the frequency is 0.
            const auto ring = q * 24.0 / std::max (1.0, std::sin (w) * rate / juce::MathConstants<double>::twoPi);
            longestRing = std::max (longestRing, ring);
        }
        // Only the band that rings longest counts; the bands' times are not summed.
        t += longestRing;
    }

    if (raw (cache::fxDelayEnabled, 0.0f) > 0.5f && raw (cache::fxDelayMix, 0.0f) > 1.0e-4f)
    {
        // Truncates and then holds the division to 0..20 before it goes to DelayUnit.
        const auto division = [&] (ParamSlot slot) { return juce::jlimit (0, 20, (int) raw (slot, 3.0f)); };
        const auto delayTail = DelayUnit::tailForSettings (division (cache::fxDelayTimeLeft),
                                                           division (cache::fxDelayTimeRight),
                                                           raw (cache::fxDelayFeedback, 0.0f), tempo,
                                                           raw (cache::fxDelaySync, 1.0f) > 0.5f,
                                                           raw (cache::fxDelayTimeLeftMs, 500.0f),
                                                           raw (cache::fxDelayTimeRightMs, 500.0f));
        // Takes the longer of what the settings predict and what the delay last reported, so
        // lowering the feedback does not cut the figure below the reported tail.
        t += std::max (delayTail, running.delay);
    }

    if (raw (cache::fxSpaceEnabled, 0.0f) > 0.5f && raw (cache::fxSpaceMix, 0.0f) > 1.0e-4f)
        t += std::max (SpaceUnit::tailForSize (raw (cache::fxSpaceSize, 0.5f)), running.space);

    return t;
}

double NalvoAudioProcessor::getTailLengthSeconds() const
{
    // Bypass is tested before drone mode, so a bypassed engine reports no tail even with the drone
    // on.
    if (engineBypassed)
        return 0.0;
    if (rawValue (cache::droneMode, 0.0f) > 0.5f)
        return std::numeric_limits<double>::infinity();
    // The host asks from its own thread: the running tails come from what the last block published.
    const RunningTails running { engineTailSeconds.load (std::memory_order_relaxed),
                                 delayTailSeconds.load (std::memory_order_relaxed),
                                 spaceTailSeconds.load (std::memory_order_relaxed) };
    // The estimate is worked out again here so that a setting changed since the last block can
    // lengthen the answer, while the countdown keeps a longer tail that is still running.
    return std::max (tailRemainingSeconds.load (std::memory_order_relaxed),
                     computeTailSeconds (lastTempo.load (std::memory_order_relaxed), running));
}

//==============================================================================
void NalvoAudioProcessor::aimOrderFade (const std::array<int, 5>& order) noexcept
{
    // A new order needs silence first, so the fade heads for 0. If the wanted order returns to the
    // applied one before the swap, it heads back to 1 and nothing is swapped.
    const auto target = order == appliedFxOrder ? 1.0f : 0.0f;
    // Called for every chunk, so an unchanged target must leave the fade and its hold alone;
    // restarting them each time would keep the swap from being reached.
    if (fxOrderFade.getTargetValue() != target)
    {
        fxOrderFade.setTargetValue (target);
        // The hold counts the samples left in this fade. renderSubBlock swaps the order only once
        // it reaches 0.
        fxOrderFadeHold = fxOrderFadeLength;
    }
}

void NalvoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const auto numSamples = buffer.getNumSamples();
    BlockContext context;
    context.tempo = blockTempo (getPlayHead());
    context.metering = meteringActive.load (std::memory_order_relaxed);

    const auto& bank = modulationModel.takeNewestBank();
    // The engine needs this block's snapshot and bank before any stretch is rendered. The bank
    // reference is read again below to find modulated FX targets.
    engine.applyBlockSnapshot (buildEngineSnapshot (context.tempo), bank);

    // An entry without a parameter pointer takes the minimum of its range, so the array has no
    // unset values.
    for (size_t i = 0; i < fxBlockValues.size(); ++i)
        fxBlockValues[i] = fxParameterPointers[i] != nullptr ? fxParameterPointers[i]->load (std::memory_order_relaxed)
                                                              : params::fxParameterSpecs[i].range.minimum;

    // Must follow the loop above, which wrote the raw frequencies into the same three entries.
    const auto bands = getEqBandFrequencies();
    const auto ordered = orderBandFrequencies (bands[0], bands[1], bands[2]);
    fxBlockValues[5] = ordered[0];
    fxBlockValues[10] = ordered[1];
    fxBlockValues[14] = ordered[2];

    // With the link on, both sides take one shared division (entries 20 and 21) and one shared
    // time (39 and 40), replacing what the loop loaded.
    if (rawValue (cache::fxDelayLink, 0.0f) > 0.5f)
    {
        fxBlockValues[20] = fxBlockValues[21] = (float) linkedDelayDivision.load (std::memory_order_relaxed);
        fxBlockValues[39] = fxBlockValues[40] = linkedDelayMs.load (std::memory_order_relaxed);
    }
    // Leaves unmodulated values in place for a block that renders no chunk. renderSubBlock starts
    // again from the same copy for each chunk.
    fxModulatedValues = fxBlockValues;

    for (const auto& slot : bank.slots)
    {
        // Slots skipped here do not count as modulating the FX, so they do not shorten the chunks
        // in renderSubBlock.
        if (! slot.config.inUse || slot.config.bypassed || slot.config.evolution.enabled)
            continue;
        for (int target = firstFxModulationTarget; target < EngineMath::numTargets; ++target)
        {
            if (! slot.activeMask.test (target))
                continue;
            context.anyFxTargetModulated = true;
            if (target == chainOrderTarget)
                context.chainOrderModulated = true;
        }
    }

    outputGainSmoother.setTargetValue (rawValue (cache::outputGain, 1.0f));

    if (context.chainOrderModulated)
    {
        // A modulated order is known only once a chunk's offset has been read. Aiming at the bare
        // parameter here could start a fade towards an order that is not wanted.
        context.pendingOrder = appliedFxOrder;
    }
    else
    {
        context.pendingOrder = params::decodeFxChainOrder ((int) rawValue (cache::fxChainOrder, 0.0f));
        aimOrderFade (context.pendingOrder);
    }

    // Bypass is tested only after the engine has received its snapshot and the smoother its
    // target, so both stay current while the output is silent.
    if (engineBypassed)
    {
        buffer.clear();
        midi.clear();
        return;
    }

    // Audio is rendered up to each event before the event is sent, which places notes on their
    // sample. In a block of 512 with two events at 100, samples 0..99 are rendered, both events
    // are dispatched, then 100..511 follow.
    int renderedUpTo = 0;
    for (const auto metadata : midi)
    {
        // Keeps a position outside the block from rendering outside the buffer. An event at
        // numSamples is sent after the last sample and is heard from the next block on.
        const auto position = juce::jlimit (0, numSamples, metadata.samplePosition);
        if (position > renderedUpTo)
        {
            renderSubBlock (context, buffer, renderedUpTo, position - renderedUpTo);
            renderedUpTo = position;
        }
        dispatchMidi (metadata.data, metadata.numBytes);
    }
    if (renderedUpTo < numSamples)
        renderSubBlock (context, buffer, renderedUpTo, numSamples - renderedUpTo);

    // Gain comes before the limiter so that the ceiling applies to the final level. It runs over
    // the whole block, so MIDI events do not split its ramp.
    outputGainSmoother.applyGain (buffer, numSamples);

    const auto limiterEnabled = rawValue (cache::outputLimiterEnabled, 0.0f) > 0.5f;
    if (limiterEnabled)
    {
        outputLimiter.setCeiling (rawValue (cache::outputLimiterCeiling, 0.0f));
        // The limiter is not run while it is off, so it is restarted on the step from off to on
        // instead of continuing from an old state.
        if (! outputLimiterWasEnabled)
            outputLimiter.restart();
        if (numSamples > 0)
            outputLimiter.process (juce::dsp::AudioBlock<float> (buffer), context.metering);
    }
    outputLimiterWasEnabled = limiterEnabled;

    if (context.metering && numSamples > 0)
    {
        if (limiterEnabled)
            raiseMeter (outputGainReduction, outputLimiter.getGainReductionDb());
        else
            outputGainReduction.store (0.0f, std::memory_order_relaxed);

        // Peaks are read after gain and limiter, so they show what leaves the plugin. A peak that
        // is not finite is left out of the meter.
        for (int ch = 0; ch < std::min (buffer.getNumChannels(), 2); ++ch)
        {
            const auto range = buffer.findMinMax (ch, 0, numSamples);
            const auto peak = std::max (std::abs (range.getStart()), std::abs (range.getEnd()));
            if (std::isfinite (peak))
                raiseMeter (outputPeak[(size_t) ch], peak);
        }
    }

    // Published as atomics for getTailLengthSeconds, which then has no need to touch the units
    // from the host's thread.
    const RunningTails running { engine.getTailSeconds(), delayUnit.getTailSeconds(), spaceUnit.getTailSeconds() };
    engineTailSeconds.store (running.engine, std::memory_order_relaxed);
    delayTailSeconds.store (running.delay, std::memory_order_relaxed);
    spaceTailSeconds.store (running.space, std::memory_order_relaxed);
    const auto estimate = computeTailSeconds (context.tempo, running);
    // The countdown drops by the block's own length, and the larger figure wins. With 12 s left,
    // 480 samples at 48 kHz and an estimate of 5 s, 11.99 s is stored, so shorter settings do not
    // cut off a tail still sounding.
    const auto countdown = tailRemainingSeconds.load (std::memory_order_relaxed)
                         - numSamples / sampleRate.load (std::memory_order_relaxed);
    tailRemainingSeconds.store (std::max (countdown, estimate), std::memory_order_relaxed);
    lastTempo.store (context.tempo, std::memory_order_relaxed);

    // The events have been consumed, so none are passed on to the host.
    midi.clear();
}

void NalvoAudioProcessor::dispatchMidi (const juce::uint8* data, int size) noexcept
{
    // Only complete messages are read: a short event is skipped, never read past its end.
    if (data == nullptr || size < 3)
        return;

    // The high half of the first byte is the message type and the low half the channel, counted
    // from 1: 0x93 is a note-on for channel 4.
    const auto status = data[0] & 0xf0;
    const auto channel = (data[0] & 0x0f) + 1;
    const auto note = data[1] & 0x7f;
    const auto velocity = data[2] & 0x7f;

    // By MIDI convention a note-on with velocity 0 is a note-off, so it falls through to the next
    // branch. Velocity 127 maps to 1.0.
    if (status == 0x90 && velocity > 0)
        engine.noteOn (note, (float) velocity / 127.0f, channel);
    else if (status == 0x80 || status == 0x90)
        engine.noteOff (note, channel);
    else if (status == 0xb0 && data[1] == 123)
        engine.allNotesOff (channel, true);
    else if (status == 0xb0 && data[1] == 120)
        engine.allNotesOff (channel, false);
}

void NalvoAudioProcessor::renderSubBlock (BlockContext& context, juce::AudioBuffer<float>& buffer, int start, int count)
{
    while (count > 0)
    {
        // The fade-out has run its full length, so the stages can change places in silence. The
        // fade back in then gets a hold of the same length.
        if (fxOrderFadeHold == 0 && fxOrderFade.getTargetValue() == 0.0f)
        {
            appliedFxOrder = context.pendingOrder;
            fxOrderFade.setTargetValue (1.0f);
            fxOrderFadeHold = fxOrderFadeLength;
        }

        int chunk = count;
        // FX offsets are read once per chunk, from its first frame, so modulation needs short
        // chunks to follow its source. Without it a chunk may span the whole stretch.
        if (context.anyFxTargetModulated)
            chunk = std::min (chunk, std::min (32, fxOrderFadeLength));
        // A chunk must not run past the end of a fade, or the swap would come late. With a hold of
        // 20 and 100 samples to go, the first chunk is 20 and the swap can happen at the top of
        // the next pass.
        if (fxOrderFadeHold > 0)
            chunk = std::min (chunk, fxOrderFadeHold);
        chunk = std::min (chunk, (int) frameBuffer.size());
        if (chunk <= 0)
        {
            // Nothing prepared yet: what the engine did not render must not keep host data.
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.clear (ch, start, count);
            return;
        }

        // This must come first: it writes the audio, and also the per-sample offsets and width and
        // pan values that the rest of the chunk reads.
        engine.renderBlock (buffer, start, chunk, frameBuffer.front().data(), widthPanBuffer.front().data());

        const auto& first = frameBuffer.front();
        fxModulatedValues = fxBlockValues;
        // Visits only the set bits, lowest first; the step clears the bit just handled. A mask of
        // binary 10100 visits entries 2 and 4. Entries without a bit keep their block value.
        for (auto moving = chunkScans::movingValues (first.data() + 3, numFxValues); moving != 0; moving &= moving - 1)
        {
            const auto i = (size_t) std::countr_zero (moving);
            fxModulatedValues[i] = cachedModulated (fxValueCache[i], fxBlockValues[i], first[3 + i], params::fxParameterSpecs[i].range);
        }

        // Decoding is repeated only when the rounded index changes; otherwise the order kept from
        // an earlier chunk still holds.
        if (const auto index = roundHalfEven (fxModulatedValues[chainOrderEntry]); index != decodedOrderIndex)
        {
            decodedOrderIndex = index;
            decodedOrder = params::decodeFxChainOrder (index);
        }
        context.pendingOrder = decodedOrder;
        // This chunk still runs in appliedFxOrder. A different pending order only starts the fade,
        // and the swap waits for its end at the top of a later pass.
        aimOrderFade (context.pendingOrder);

        const auto& v = fxModulatedValues;
        // Entries 5 .. 18 are the EQ bands' (see getEqSettings).
        if (! eqCacheFilled || ! std::equal (v.begin() + 5, v.begin() + 19, eqCachedEntries.begin(), sameBits))
        {
            std::copy (v.begin() + 5, v.begin() + 19, eqCachedEntries.begin());
            // Reads fxModulatedValues, so it must come after the modulation loop. The settings are
            // rebuilt only when one of the 14 band entries has changed.
            eqCachedSettings = getEqSettings (true);
            eqCacheFilled = true;
        }
        // The EQ and compressor get their settings before the chain runs, so the isResting test
        // below judges this chunk's values.
        eqUnit.setParameters (v[4] > 0.5f, eqCachedSettings);
        compressorUnit.setParameters (v[31] > 0.5f, v[32], v[33], v[34], v[35], v[36], v[37] > 0.5f,
                                      roundHalfEven (rawValue (cache::fxCompressorMode, 1.0f)));

        // Each number names a stage, and its position in the array decides when the stage runs on
        // the shared buffer. A number outside 0..4 does nothing.
        for (const auto unit : appliedFxOrder)
        {
            switch (unit)
            {
                case 0:
                    processFilterStage (buffer, start, chunk);
                    break;
                case 1:
                    if (buffer.getNumChannels() == 0)
                        break;
                    // A resting EQ is not run, and the flag remembers the gap. On its return it is
                    // reset first, because its state belongs to audio from before the gap.
                    if (eqUnit.isResting())
                    {
                        eqUnit.skipped = true;
                        break;
                    }
                    if (eqUnit.skipped)
                    {
                        eqUnit.reset();
                        eqUnit.skipped = false;
                    }
                    // With one channel both pointers lead to channel 0.
                    eqUnit.process (buffer.getWritePointer (0, start),
                                    buffer.getWritePointer (std::min (1, buffer.getNumChannels() - 1), start), chunk);
                    break;
                case 2:
                {
                    const auto linked = v[22] > 0.5f;
                    const auto left = roundHalfEven (v[20]);
                    // When linked, the right side takes the left's modulated values, so modulation
                    // aimed at the right alone has no effect.
                    delayUnit.setParameters (v[19] > 0.5f, left, linked ? left : roundHalfEven (v[21]), v[23] > 0.5f,
                                             v[24], v[25], v[26], context.tempo,
                                             rawValue (cache::fxDelaySync, 1.0f) > 0.5f, v[39], linked ? v[39] : v[40]);
                    auto view = viewOf (buffer, start, chunk);
                    delayUnit.process (view);
                    break;
                }
                case 3:
                {
                    spaceUnit.setParameters (v[27] > 0.5f, v[28], v[29], v[30], v[41]);
                    auto view = viewOf (buffer, start, chunk);
                    spaceUnit.process (view);
                    break;
                }
                case 4:
                    compressorUnit.process (chunkOf (buffer, start, chunk), context.metering);
                    break;
                default:
                    break;
            }
        }

        // Width and pan need two channels; mono passes through unchanged.
        if (buffer.getNumChannels() >= 2)
        {
            auto* left = buffer.getWritePointer (0, start);
            auto* right = buffer.getWritePointer (1, start);
            float panLeft = 1.0f, panRight = 1.0f;
            // The gains of the last pan worked out are kept: they change only while the pan glides.
            const auto panGains = [this] (float p, float& gainLeft, float& gainRight) {
                if (! sameBits (p, panOfGains))
                {
                    // The pan maps to at most an eighth of a turn either way. Centre gives gains
                    // of 1 and 1; full right gives 0 and about 1.414. The squares of the two
                    // always add up to 2. The floor at 0 removes a tiny negative left by rounding
                    // at the ends.
                    const auto a = p * juce::MathConstants<float>::pi * 0.25f;
                    const auto c = std::cos (a), s = std::sin (a);
                    panOfGains = p;
                    panGainLeft = std::max (c - s, 0.0f);
                    panGainRight = std::max (c + s, 0.0f);
                }
                gainLeft = panGainLeft;
                gainRight = panGainRight;
            };
            const auto* widthPan = widthPanBuffer.data();
            const bool panRests = ! panMoves (widthPan, chunk);

            if (panRests)
            {
                // The same operations without the test for a new pan, so that the loop vectorises.
                const auto p = juce::jlimit (-1.0f, 1.0f, widthPan[0][1]);
                panGains (p, panLeft, panRight);
                widthPanStage::restingPan (left, right, widthPan, chunk, panLeft, panRight, 1.0f - std::abs (p));
            }
            else for (int i = 0; i < chunk; ++i)
            {
                const auto p = juce::jlimit (-1.0f, 1.0f, widthPanBuffer[(size_t) i][1]);
                const auto w = juce::jlimit (0.0f, 2.0f, widthPanBuffer[(size_t) i][0]);
                const auto mid = (left[i] + right[i]) * 0.5f;
                // Width scales the difference between the channels: 0 gives mono, 1 leaves it, 2
                // doubles it. The difference also shrinks as the pan leaves the centre, so left 1
                // and right 0 panned fully right give 0 and about 0.707.
                const auto side = (left[i] - right[i]) * 0.5f * w * (1.0f - std::abs (p));
                panGains (p, panLeft, panRight);
                left[i] = panLeft * (mid + side);
                right[i] = panRight * (mid - side);
            }
        }

        if (fxOrderFade.isSmoothing())
        {
            // The fade's gains a piece at a time, then each channel by them.
            constexpr int piece = 64;
            float gains[piece];
            for (int done = 0; done < chunk; done += piece)
            {
                const auto n = std::min (piece, chunk - done);
                // Each gain is drawn once and shared by the channels. Drawing it per channel would
                // advance the fade several times per sample and give the channels different ramps.
                for (int i = 0; i < n; ++i)
                    gains[i] = fxOrderFade.getNextValue();
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                {
                    auto* samples = buffer.getWritePointer (ch, start + done);
                    for (int i = 0; i < n; ++i)
                        samples[i] *= gains[i];
                }
            }
        }
        else if (fxOrderFade.getCurrentValue() != 1.0f)
        {
            // The fade has settled away from 1, so its resting gain must still be applied or the
            // old order would sound at full level.
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.applyGain (ch, start, chunk, fxOrderFade.getCurrentValue());
        }

        // Counts down the samples just rendered; the chunk limit above makes it land exactly on 0.
        fxOrderFadeHold = std::max (0, fxOrderFadeHold - chunk);

        if (context.metering)
        {
            raiseMeter (compressorGainReduction, compressorUnit.getGainReductionDb());
            for (int ch = 0; ch < 2; ++ch)
            {
                const auto peak = compressorUnit.getInputPeak (ch);
                if (std::isfinite (peak))
                    raiseMeter (compressorMeter[(size_t) ch], peak);
            }
        }

        // Hands the engine both the block values and the modulated ones. It is called per chunk,
        // so the last chunk's values stand after the block.
        engine.publishFxTargetValues (fxBlockValues.data(), fxModulatedValues.data());

        start += chunk;
        count -= chunk;
    }
}

void NalvoAudioProcessor::processFilterStage (juce::AudioBuffer<float>& buffer, int start, int count)
{
    const auto& v = fxModulatedValues;
    const auto enabled = v[0] > 0.5f;
    const auto model = roundHalfEven (v[3]);
    const auto mode = roundHalfEven (v[1]);
    const auto slope = v[2] > 0.5f;

    // These are the unmodulated bases. Their offsets are the first three numbers of each frame,
    // apart from the FX entries that begin at index 3.
    const auto cutoff = rawValue (cache::fxLadderCutoff, 18000.0f);
    const auto resonance = rawValue (cache::fxLadderResonance, 0.1f);
    const auto drive = rawValue (cache::fxLadderDrive, 1.0f);

    if (! enabled)
    {
        // The unit still learns that it is off and with which settings, but it is not asked to
        // process, so the audio passes unchanged.
        filterUnit.setParameters (false, model, mode, slope, cutoff, resonance, drive);
    }
    else
    {
        static constexpr params::ParameterRange driveRange { 1.0f, 8.0f, 1.0f, params::RangeCurve::power, 0.55f, 0 };
        static constexpr params::ParameterRange resonanceRange { 0.0f, 1.0f, 1.0f, params::RangeCurve::linear, 1.0f, 0 };
        static constexpr params::ParameterRange cutoffRange { 20.0f, 18000.0f, 1.0f, params::RangeCurve::logarithmic, 1.0f, 0 };

        // JUCE skips some operations, such as gain, on a buffer marked as clear, so the mark is
        // dropped before samples are written through a block.
        buffer.setNotClear();
        int runStart = 0;
        while (runStart < count)
        {
            const auto& f = frameBuffer[(size_t) runStart];
            // Filter offsets are followed within the chunk, unlike the other FX values. A run
            // shares one set of parameters: if the run starting at 0 ends at 10 in a chunk of 32,
            // samples 0..9 are processed first and a new run starts at 10.
            const int runEnd = filterRunEnd (frameBuffer, runStart, count);

            const auto value = [&] (size_t k, float base, const params::ParameterRange& range) noexcept {
                return cachedModulated (filterValueCache[k], base, f[k], range);
            };
            filterUnit.setParameters (true, model, mode, slope, value (0, cutoff, cutoffRange), value (1, resonance, resonanceRange),
                                      value (2, drive, driveRange));
            filterUnit.process (chunkOf (buffer, start + runStart, runEnd - runStart));
            runStart = runEnd;
        }
    }

    // Published in both cases, with the bases rather than the modulated values; the flag tells the
    // engine whether the filter is on.
    engine.publishFilterTargetValues (cutoff, resonance, drive, enabled);
}
} // namespace nalvo
