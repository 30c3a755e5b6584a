/*
 * Builds and tears down the plugin's processor, prepares and resets its engine and effect units,
 * and keeps two groups of linked parameters consistent: the three EQ band frequencies and the left
 * and right delay times. A parameter change first lands in parameterChanged, which records the
 * wanted value in atomics. The push methods then write the recorded values back into the
 * parameters, at once on the message thread or later from the timer. Parameter reads go through
 * cached pointers, so these must be filled before anything asks for a value.
 */
#include "plugin/NalvoAudioProcessor.h"

#include <cmath>

#include "plugin/DebugLog.h"
#include "plugin/UpdateCheck.h"
#include "plugin/UserSettings.h"
#include "plugin/params/ParameterCatalog.h"
#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "state/PresetFileController.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"

namespace nalvo
{
namespace
{
    constexpr float minBandHz = 20.0f;
    constexpr float maxBandHz = 20000.0f;

    // Asks for the manager without creating one, so a call from the audio thread or a host without
    // a message loop has no side effect; with no manager the answer is false.
    bool isOnMessageThread()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }

    int roundHalfEven (float v) noexcept { return params::roundHalfToEvenInt (v); }

    // A parameter that was not found gives index 0. The load is relaxed because the index stands
    // alone and orders no other data.
    int chainOrderIndex (const std::atomic<float>* p) noexcept
    {
        return p != nullptr ? (int) p->load (std::memory_order_relaxed) : 0;
    }
} // namespace

//==============================================================================
NalvoAudioProcessor::NalvoAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      eqBandFrequencies { 80.0f, 1000.0f, 8000.0f },
      parameters (*this, &undoManager, "PARAMETERS", params::createParameterLayoutFromCatalog()),
      modulationModel (parameters, undoManager)
{
    // Comes first in the body because cacheParameterPointers reports missing ids through this log.
    initialiseDebugLog();

    if (UserSettings::load (UserSettings::getSettingsFile()).checkForUpdatesOnStartup)
        UpdateCheck::start();

    // Must precede syncEqFrequencies, which reads the band parameters through the cache.
    cacheParameterPointers();
    syncEqFrequencies();

    // Built once: host automation reaches parameterChanged on the audio thread.
    for (int b = 0; b < 3; ++b)
        eqFrequencyIds[(size_t) b] = params::eqBandFrequencyId (b);

    // Registered after the cache and eqFrequencyIds are filled, since parameterChanged relies on
    // both as soon as a change arrives.
    for (auto* p : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            parameters.addParameterListener (ranged->getParameterID(), this);

    undoManager.setMaxNumberOfStoredUnits (1 << 27, 1);
    startTimer (500);

    engineBypassed = juce::SystemStats::getEnvironmentVariable ("NALVO_BYPASS_ENGINE", "0") == "1";
    writeDebugLog ("Processor constructed");

    for (auto& slot : materialSlots)
        slot.displayName = "Drop sample";

    // The instance starts as the init preset, clean: the live state is the presented one.
    setPresetPresentation ({}, createStateFingerprint(), {});
    // Runs after the clean init presentation is set, so that presentation stands when there is no
    // startup file.
    loadStartupPreset();
}

void NalvoAudioProcessor::loadStartupPreset()
{
    PresetFileController controller (*this);
    const auto file = controller.findStartupPreset();
    if (! file.existsAsFile())
        return;

    // A failed load is only logged; construction carries on and the instance stays usable.
    juce::String error;
    if (controller.loadPresetFile (file, error))
        juce::Logger::writeToLog ("Loaded startup preset: " + file.getFileName());
    else
        juce::Logger::writeToLog ("Could not load startup preset: " + error);
}

NalvoAudioProcessor::~NalvoAudioProcessor()
{
    // Stopped first so that no timer callback pushes parameters or touches the engine during
    // teardown.
    stopTimer();
    {
        // Running jobs see the flag under the lock and drop their changes; nothing is committed.
        const juce::ScopedLock sl (stateLock);
        shuttingDown = true;
    }
    // Waits without a time limit, so no job outlives the members it uses. The lock is released
    // before this wait: a running job needs it to see the flag, and holding it here would
    // deadlock.
    workerPool.removeAllJobs (true, -1);
    // Follows the emptying of the pool, so no job is left that could trigger another update after
    // the cancel.
    cancelPendingUpdate();
    // undoManager is declared before the material slots and would be destroyed after them;
    // clearing it here destroys the stored actions while every member still exists.
    undoManager.clearUndoHistory();

    for (auto* p : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
            parameters.removeParameterListener (ranged->getParameterID(), this);

    writeDebugLog ("Processor destroyed");
    releaseDebugLog();
}

//==============================================================================
std::atomic<float>* NalvoAudioProcessor::findRawParameter (const juce::String& id)
{
    auto* raw = parameters.getRawParameterValue (id);
    if (raw == nullptr)
        writeDebugLog ("Missing parameter id during cache: " + id);
    return raw;
}

// An id that is not found leaves a null pointer, so readers of these pointers must allow for null.
void NalvoAudioProcessor::cacheParameterPointers()
{
    parameterCache.fill ([this] (const juce::String& id) { return findRawParameter (id); });

    for (size_t i = 0; i < params::fxParameterSpecs.size(); ++i)
    {
        const auto& spec = params::fxParameterSpecs[i];
        fxParameterPointers[i] = findRawParameter (juce::String (spec.id.data(), spec.id.size()));
    }
}

float NalvoAudioProcessor::rawValue (ParamSlot slot, float fallback) const noexcept
{
    return parameterCache.value (slot, fallback);
}

//==============================================================================
void NalvoAudioProcessor::prepareToPlay (double newSampleRate, int maximumBlockSize)
{
    writeDebugLog ("prepareToPlay sr=" + juce::String (newSampleRate) + " block=" + juce::String (maximumBlockSize));

    // A host may hand us nonsense before a real setup; no unit may see a rate it cannot divide by.
    const auto safeRate = std::isfinite (newSampleRate) ? newSampleRate : 0.0;

    outputPeak[0] = 0.0f;
    outputPeak[1] = 0.0f;
    outputGainReduction = 0.0f;

    engine.prepare (safeRate);

    // At least one frame is allocated even when the host announces a block size of zero or less.
    const auto frames = (size_t) std::max (maximumBlockSize, 1);
    frameBuffer.assign (frames, {});
    widthPanBuffer.assign (frames, {});

    // The gain ramp lasts 20 ms, which is 960 samples at 48000 Hz. A rate of zero gives zero
    // steps, so gain changes then apply at once.
    outputGainSmoother.reset ((int) std::floor (0.02 * std::max (safeRate, 0.0)));
    outputGainSmoother.setCurrentAndTargetValue (rawValue (cache::outputGain, 1.0f));

    // The order fade lasts 5 ms, for example 240 samples at 48000 Hz, and never less than one
    // sample, even at a rate of zero.
    fxOrderFadeLength = std::max (1, roundHalfEven ((float) (0.005 * std::max (safeRate, 0.0))));
    fxOrderFade.reset (fxOrderFadeLength);
    fxOrderFade.setCurrentAndTargetValue (1.0f);
    fxOrderFadeHold = 0;
    // The chosen order is taken over directly with the fade at full level, so playback does not
    // open with a fade from an older order.
    appliedFxOrder = params::decodeFxChainOrder (chainOrderIndex (parameterCache[cache::fxChainOrder]));

    const auto maxBlock = (juce::uint32) std::max (maximumBlockSize, 1);
    filterUnit.prepare ({ safeRate, maxBlock, 2 }, (int) rawValue (cache::fxFilterModel, 0.0f));
    delayUnit.prepare (safeRate);
    eqUnit.prepare (safeRate);
    // Runs after eqUnit.prepare so the EQ is settled for the new rate.
    settleEq();
    spaceUnit.prepare (safeRate);
    outputLimiter.setCeiling (rawValue (cache::outputLimiterCeiling, 0.0f));
    outputLimiter.prepare (safeRate);
    // The compressor settles on the parameters it was last given when it is prepared.
    compressorUnit.setParameters (rawValue (cache::fxLimiterEnabled, 0.0f) > 0.5f,
                                  rawValue (cache::fxCompressorInput, 0.0f),
                                  rawValue (cache::fxLimiterThreshold, 0.0f),
                                  rawValue (cache::fxLimiterRatio, 1.0f),
                                  rawValue (cache::fxLimiterAttack, 10.0f),
                                  rawValue (cache::fxLimiterRelease, 100.0f),
                                  rawValue (cache::fxCompressorAutoGain, 0.0f) > 0.5f,
                                  roundHalfEven (rawValue (cache::fxCompressorMode, 1.0f)));
    compressorUnit.prepare (safeRate);

    compressorGainReduction = 0.0f;
    compressorMeter[0] = 0.0f;
    compressorMeter[1] = 0.0f;

    if (getLatencySamples() != 0)
        setLatencySamples (0);

    outputLimiterWasEnabled = false;
    lastTempo = 20.0;
    tailRemainingSeconds = 0.0;
    // The published rate is at least 1, so readers can divide by it, while the units above were
    // given safeRate, which may be 0.
    sampleRate = std::max (safeRate, 1.0);
}

// Clears just the output meters. Buffers and units keep their contents until the next
// prepareToPlay or reset.
void NalvoAudioProcessor::releaseResources()
{
    outputPeak[0] = 0.0f;
    outputPeak[1] = 0.0f;
    outputGainReduction = 0.0f;
}

// Returns the units to a resting start without resizing buffers or changing the sample rate. Gain
// and effect order jump to their current parameter values instead of fading there.
void NalvoAudioProcessor::reset()
{
    outputPeak[0] = 0.0f;
    outputPeak[1] = 0.0f;
    outputGainReduction = 0.0f;
    engine.reset();
    fxOrderFade.setCurrentAndTargetValue (1.0f);
    fxOrderFadeHold = 0;
    appliedFxOrder = params::decodeFxChainOrder (chainOrderIndex (parameterCache[cache::fxChainOrder]));
    filterUnit.reset();
    settleEq();
    delayUnit.clear();
    spaceUnit.clear();
    outputLimiter.restart();
    compressorUnit.reset();
    compressorGainReduction = 0.0f;
    compressorMeter[0] = 0.0f;
    compressorMeter[1] = 0.0f;
    outputLimiterWasEnabled = false;
    outputGainSmoother.setCurrentAndTargetValue (rawValue (cache::outputGain, 1.0f));
    tailRemainingSeconds = 0.0;
}

// isResting() is asked before reset() and settle(), so `skipped` reflects the state the unit had
// on entry. The settings come from the parameters themselves, not from modulated values.
void NalvoAudioProcessor::settleEq()
{
    eqUnit.skipped = eqUnit.isResting();
    eqUnit.reset();
    eqUnit.settle (rawValue (cache::fxEqEnabled, 0.0f) > 0.5f, getEqSettings (false));
}

bool NalvoAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

//==============================================================================
void NalvoAudioProcessor::raiseMeter (std::atomic<float>& meter, float value) noexcept
{
    // A failed exchange reloads `stored`, so the comparison is repeated against the latest value.
    // With 0.3 stored and 0.5 offered, another thread writing 0.7 in between ends the loop and 0.7
    // stays. If the editor clears the meter to 0 instead, the retry stores 0.5.
    auto stored = meter.load (std::memory_order_relaxed);
    while (value > stored && ! meter.compare_exchange_weak (stored, value, std::memory_order_relaxed))
    {
    }
}

// Zeroing the meters on each switch keeps peaks gathered earlier from showing up in a newly opened
// editor.
void NalvoAudioProcessor::setMeteringActive (bool shouldBeActive)
{
    meteringActive = shouldBeActive;
    for (auto* m : { &outputPeak[0], &outputPeak[1], &outputGainReduction, &compressorGainReduction,
                     &compressorMeter[0], &compressorMeter[1] })
        m->store (0.0f);
}

//==============================================================================
std::array<float, 3> NalvoAudioProcessor::orderBandFrequencies (float c1, float c2, float c3) noexcept
{
    // Band 2 is the anchor: it is clamped first and the outer bands are then limited against it.
    // Candidates 500, 200, 100 give 200, 200, 200, because band 1 may not pass above band 2 and
    // band 3 may not fall below it.
    const auto band2 = juce::jlimit (minBandHz, maxBandHz, c2);
    const auto band1 = c1 < minBandHz ? minBandHz : std::min (c1, band2);
    const auto band3 = c3 < band2 ? band2 : std::min (c3, maxBandHz);
    return { band1, band2, band3 };
}

std::array<float, 3> NalvoAudioProcessor::getEqBandFrequencies() const noexcept
{
    return { eqBandFrequencies[0].load (std::memory_order_relaxed),
             eqBandFrequencies[1].load (std::memory_order_relaxed),
             eqBandFrequencies[2].load (std::memory_order_relaxed) };
}

// Each band's recorded value serves as the fallback for its own parameter, so a missing parameter
// keeps the present frequency, still subject to ordering.
void NalvoAudioProcessor::syncEqFrequencies()
{
    const auto current = getEqBandFrequencies();
    const auto ordered = orderBandFrequencies (rawValue (cache::eqSlot (0, cache::eqFrequency), current[0]),
                                               rawValue (cache::eqSlot (1, cache::eqFrequency), current[1]),
                                               rawValue (cache::eqSlot (2, cache::eqFrequency), current[2]));
    for (size_t b = 0; b < 3; ++b)
        eqBandFrequencies[b].store (ordered[b], std::memory_order_relaxed);
}

// Skipping equal values avoids needless host notifications. The comparison is made in real units,
// not in the normalised 0 to 1 range, and an unknown id is ignored.
void NalvoAudioProcessor::writeParameterIfDifferent (const juce::String& id, float realValue)
{
    if (auto* p = parameters.getParameter (id))
        if (p->convertFrom0to1 (p->getValue()) != realValue)
            p->setValueNotifyingHost (p->convertTo0to1 (realValue));
}

// Message thread only, as the guard flag is a plain bool. Nothing is pushed during a state restore
// or an undo or redo, where extra writes would disturb the values being put back.
void NalvoAudioProcessor::pushEqFrequencyOrder()
{
    if (eqOrderPushActive || stateRestoreActive || undoManager.isPerformingUndoRedo())
        return;

    // Each write below calls back into parameterChanged, which returns early while this flag is
    // set; without it the pushes would recurse.
    const juce::ScopedValueSetter<bool> guard (eqOrderPushActive, true);
    const auto stored = getEqBandFrequencies();
    const auto ordered = orderBandFrequencies (stored[0], stored[1], stored[2]);

    for (size_t b = 0; b < 3; ++b)
    {
        eqBandFrequencies[b].store (ordered[b], std::memory_order_relaxed);
        const auto f = ordered[b];
        const auto raw = rawValue (cache::eqSlot ((int) b, cache::eqFrequency), f);
        // The tolerance absorbs rounding from the normalised conversion: 0.008 Hz at 8000 Hz, and
        // the floor of 0.001 Hz at 80 Hz. Without it the timer could keep rewriting a value that
        // is already right.
        if (std::abs (raw - f) > std::max (f * 1.0e-6f, 0.001f))
            if (auto* p = parameters.getParameter (params::eqBandFrequencyId ((int) b)))
                p->setValueNotifyingHost (p->convertTo0to1 (f));
    }
}

// Copies the recorded division and milliseconds to both sides while the link is on. The guard flag
// works as in pushEqFrequencyOrder and needs the message thread too.
void NalvoAudioProcessor::pushDelayLink()
{
    if (delayLinkPushActive || stateRestoreActive || parameterCache[cache::fxDelayLink] == nullptr
        || rawValue (cache::fxDelayLink, 0.0f) <= 0.5f)
        return;

    const juce::ScopedValueSetter<bool> guard (delayLinkPushActive, true);
    const auto division = (float) linkedDelayDivision.load (std::memory_order_relaxed);
    const auto ms = linkedDelayMs.load (std::memory_order_relaxed);

    for (auto* id : { params::ids::fx_delay_time_left, params::ids::fx_delay_time_right })
        writeParameterIfDifferent (id, division);
    for (auto* id : { params::ids::fx_delay_time_left_ms, params::ids::fx_delay_time_right_ms })
        writeParameterIfDifferent (id, ms);
}

void NalvoAudioProcessor::parameterChanged (const juce::String& id, float value)
{
    // The editor re-checks whether the loaded preset was modified when this moves.
    ++presentationRevision;

    // Host automation may arrive here on the audio thread: off the message thread this only
    // records plain atomics; the timer pushes the recorded values into the parameters.
    if (parameterCache[cache::fxDelayLink] == nullptr || stateRestoreActive)
        return;

    // The thread is checked once here, and the plain guard flags below are read only when it is
    // the message thread.
    const auto onMessageThread = isOnMessageThread();
    const auto canPush = [&] { return onMessageThread && ! undoManager.isPerformingUndoRedo(); };

    for (int b = 0; b < 3; ++b)
    {
        if (id != eqFrequencyIds[(size_t) b])
            continue;

        if (onMessageThread && eqOrderPushActive)
            return;

        // A moved band stops at its neighbours. With 80, 1000 and 8000 stored, moving band 1 to
        // 3000 records 1000, and the push then writes 1000 back into the parameter. The limits
        // pass through min and max because the neighbours are separate atomics that another thread
        // may be changing, and jlimit needs its lower bound first.
        const auto stored = getEqBandFrequencies();
        const auto lo = b == 0 ? minBandHz : stored[(size_t) b - 1];
        const auto hi = b == 2 ? maxBandHz : stored[(size_t) b + 1];
        eqBandFrequencies[(size_t) b].store (juce::jlimit (std::min (lo, hi), std::max (lo, hi), value),
                                             std::memory_order_relaxed);
        if (canPush())
            pushEqFrequencyOrder();
        return;
    }

    if (onMessageThread && delayLinkPushActive)
        return;

    const auto linked = rawValue (cache::fxDelayLink, 0.0f) > 0.5f;
    bool recorded = false;

    if (id == params::ids::fx_delay_link && value > 0.5f)
    {
        // Switching the link on takes the left side as the source, so left 3 and right 5 both
        // become 3.
        linkedDelayDivision = roundHalfEven (rawValue (cache::fxDelayTimeLeft, 3.0f));
        linkedDelayMs = rawValue (cache::fxDelayTimeLeftMs, 500.0f);
        recorded = true;
    }
    else if ((id == params::ids::fx_delay_time_left || id == params::ids::fx_delay_time_right) && linked)
    {
        // With the link on, whichever side moved last sets the shared value.
        linkedDelayDivision = roundHalfEven (value);
        recorded = true;
    }
    else if ((id == params::ids::fx_delay_time_left_ms || id == params::ids::fx_delay_time_right_ms) && linked)
    {
        linkedDelayMs = value;
        recorded = true;
    }

    // Off the message thread, or during an undo or redo, the record is kept and a later timer
    // tick, at most about 500 ms apart, pushes it.
    if (recorded && canPush())
        pushDelayLink();
}

void NalvoAudioProcessor::timerCallback()
{
    pushDelayLink();
    pushEqFrequencyOrder();

    // Taken after the pushes, so the engine's lock is not held while the host is being notified.
    const juce::ScopedLock sl (engine.getLock());
    engine.releaseRetired();
}


//==============================================================================
juce::AudioProcessorEditor* NalvoAudioProcessor::createEditor()
{
    return new NalvoAudioProcessorEditor (*this);
}
} // namespace nalvo

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new nalvo::NalvoAudioProcessor();
}
