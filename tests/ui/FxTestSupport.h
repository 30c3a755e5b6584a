/*
 * Supplies what the effect panel tests share: a live processor whose parameters are read and set
 * in real units, a recorder of host gestures, and helpers for mouse drags and alpha. FxFixture
 * hands out references into its own processor, so panels built on them must go before it.
 * Parameter changes can reach the undo history late, so tests read it through steps(), which
 * flushes them first.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "plugin/NalvoAudioProcessor.h"
#include "support/TestEnvironment.h"
#include "ui/modulation/ModulationSelection.h"

namespace nalvo::test
{
/** A real processor for the effect panels: its parameter tree, undo manager and modulation model. */
struct FxFixture
{
    // Drops whatever building the processor recorded, so steps() lists only what the test did.
    FxFixture() { undoManager.clearUndoHistory(); }

    juce::RangedAudioParameter& parameter (const juce::String& id)
    {
        auto* p = parameters.getParameter (id);
        // A wrong id throws with its name, which fails the test instead of dereferencing null.
        if (p == nullptr)
            throw std::runtime_error (("no parameter " + id).toStdString());
        return *p;
    }

    /** Sets a parameter's real value as the host would. */
    void set (const juce::String& id, float value)
    {
        auto& p = parameter (id);
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    float get (const juce::String& id) { return parameter (id).convertFrom0to1 (parameter (id).getValue()); }

    /** Writes pending values into the tree and returns the undo history's step names. */
    juce::StringArray steps()
    {
        (void) parameters.copyState();
        return undoManager.getUndoDescriptions();
    }

    // Declared first, so it is in place before the processor is built and is torn down after it.
    ScopedTestEnvironment environment;
    NalvoAudioProcessor processor;
    juce::AudioProcessorValueTreeState& parameters = processor.getParameterState();
    juce::UndoManager& undoManager = processor.getUndoManager();
    ModulationModel& model = processor.getModulationModel();
    ModulationSelection selection;
};

/** Records the host gestures of every parameter. */
struct GestureRecorder : juce::AudioProcessorListener
{
    // The processor keeps a raw pointer to this listener until the destructor removes it, so the
    // processor must outlive the recorder.
    explicit GestureRecorder (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~GestureRecorder() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor* p, int index) override
    {
        began.add (idOf (p, index));
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor* p, int index) override
    {
        ended.add (idOf (p, index));
    }

    static juce::String idOf (juce::AudioProcessor* p, int index)
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p->getParameters()[index]))
            return withId->getParameterID();
        return {};
    }

    juce::AudioProcessor& processor;
    juce::StringArray began, ended;
};

/** A left press, drag and release on a component, in its own coordinates. */
inline void leftDrag (juce::Component& c, juce::Point<float> from, std::initializer_list<juce::Point<float>> path,
                      juce::ModifierKeys extra = {})
{
    const auto mods = leftButton.withFlags (extra.getRawFlags());
    c.mouseDown (gestureEvent (c, from, mods, from));
    // The release lands on the last path point, or on the press itself when the path is empty.
    auto last = from;

    for (auto p : path)
    {
        c.mouseDrag (gestureEvent (c, p, mods, from, 1, true));
        last = p;
    }

    c.mouseUp (gestureEvent (c, last, mods.withoutMouseButtons(), from, 1, true));
}

// A component stores its alpha in 8 bits: 0.35 becomes 89 / 255, so whole bytes compare exactly
// where the fractions would not.
inline float alphaByte (const juce::Component& c) { return std::round (c.getAlpha() * 255.0f); }
} // namespace nalvo::test
