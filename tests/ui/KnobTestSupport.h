/*
 * Supplies the parts the knob input tests share: builders for mouse and wheel events, named
 * modifier sets, a listener that counts host gestures and a small parameter layout. The events go
 * directly to a component's handlers, so no window or real pointer movement is needed. The gesture
 * counter registers itself for its whole lifetime and has to be destroyed before its parameter.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/ParameterHost.h"

namespace nalvo::test
{
/** A mouse event as the framework delivers it during a gesture: pressed at `downAt`, now at
    `position`, with its click count and whether it has been dragged. */
inline juce::MouseEvent gestureEvent (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods,
                                      juce::Point<float> downAt, int clicks = 1, bool dragged = false,
                                      juce::Time time = juce::Time::getCurrentTime())
{
    // The component is passed as both the receiver and the origin, so positions are in its own
    // coordinates. The press and the event share one time.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods, 0.0f, 0.0f, 0.0f, 0.0f,
                             0.0f, &component, &component, time, downAt, time, clicks, dragged);
}

inline juce::MouseWheelDetails wheelDetails (float deltaY, float deltaX = 0.0f, bool inertial = false, bool reversed = false)
{
    juce::MouseWheelDetails wheel {};
    wheel.deltaX = deltaX;
    wheel.deltaY = deltaY;
    wheel.isReversed = reversed;
    wheel.isSmooth = false;
    wheel.isInertial = inertial;
    return wheel;
}

/** Every wheel event needs its own time: the framework slider ignores a repeated one. */
inline juce::Time nextWheelTime()
{
    // The clock is read once and then counted up, since two reads within the same millisecond
    // would give equal times. As a static in an inline function, the counter is shared by every
    // source file that uses it.
    static juce::int64 ms = juce::Time::currentTimeMillis();
    return juce::Time (++ms);
}

// The framework keeps button state in the modifier flags, so a press needs its button included
// here. The sets without a button below suit wheel events.
inline const juce::ModifierKeys left { juce::ModifierKeys::leftButtonModifier };
inline const juce::ModifierKeys right { juce::ModifierKeys::rightButtonModifier };
inline const juce::ModifierKeys shiftLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier };
inline const juce::ModifierKeys ctrlLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier };
inline const juce::ModifierKeys ctrlShiftLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier
                                                | juce::ModifierKeys::shiftModifier };
inline const juce::ModifierKeys ctrlRight { juce::ModifierKeys::rightButtonModifier | juce::ModifierKeys::ctrlModifier };
inline const juce::ModifierKeys altLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier };
inline const juce::ModifierKeys ctrlOnly { juce::ModifierKeys::ctrlModifier };
inline const juce::ModifierKeys shiftOnly { juce::ModifierKeys::shiftModifier };
inline const juce::ModifierKeys ctrlShift { juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier };
inline const juce::ModifierKeys none {};

/** Counts host gestures and value changes of one parameter. */
struct GestureCounter : juce::AudioProcessorParameter::Listener
{
    explicit GestureCounter (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~GestureCounter() override { parameter.removeListener (this); }

    void parameterValueChanged (int, float) override { ++changes; }
    // Picks one of the two counters and increments it, so a gesture left open shows as more begins
    // than ends.
    void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }

    juce::AudioProcessorParameter& parameter;
    int changes = 0, begins = 0, ends = 0;
};

/** A small parameter tree: a continuous value 0..1 (default 0.25) and a three-way choice. */
inline juce::AudioProcessorValueTreeState::ParameterLayout knobTestLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    // The range has no step interval, so snapped values in a test come from the knob and not from
    // the parameter.
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "amount", 1 }, "Amount",
                                                             juce::NormalisableRange<float> (0.0f, 1.0f), 0.25f));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "mode", 1 }, "Mode",
                                                              juce::StringArray { "Loop", "Once", "Hold" }, 0));
    return layout;
}
} // namespace nalvo::test
