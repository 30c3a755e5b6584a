#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "modulation/ModulationModel.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/modulation/ModulationRangeModel.h"
#include "ui/modulation/ModulationTargetBinding.h"

namespace nalvo
{
/** The range strip of one assignment (a source slot and a target): the parameter's value as a
    base marker, the route's range with a handle at each end, and the live position this source
    alone gives the parameter.

    Dragging the base marker moves the parameter (one host gesture); dragging a handle reshapes
    the range, Ctrl-drag scales the depth vertically, Ctrl-drag near a bipolar handle moves only
    that end, Alt-click switches the polarity, Ctrl-wheel steps the depth. Each range gesture is
    one undo step "Edit Modulation"; Shift makes drags ten times finer. The strip keeps 4 px free
    at each end. Right-button presses are left to the owner. Message thread only. */
class ModulationRangeControl : public juce::Component,
                               public juce::SettableTooltipClient
{
public:
    ModulationRangeControl (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model,
                            ModulationTarget target);
    ~ModulationRangeControl() override;

    /** Shows another source's route (finishing any drag first); the same slot and handle again
        change nothing. */
    void setSource (domain::ModulatorId slot, std::optional<ModulatorHandle> handle);
    void setSource (ModulatorHandle handle);

    /** Rebuilds the display when the change concerns this slot (or everything), re-bases it when
        only the parameter moved; without a change record it always rebuilds. */
    void refresh (std::optional<ModulationNotifications::Change> change = std::nullopt);

    /** This frame's published values: the live marker of this source's contribution. */
    void updateLiveValue (const ModulationDisplayTable& table);

    /** Ends a base drag (its host gesture) or closes the open "Edit Modulation" step. */
    void finishDrag();

    /** Scale mapping: a value 0..1 to x, and x to a value clamped to 0..1. */
    float xForValue (float value) const noexcept;
    float valueForX (float x) const noexcept;

    const ModulationDisplay& getDisplay() const noexcept { return display; }
    std::optional<float> getLiveValue() const noexcept { return liveValue; }
    domain::ModulatorId getSourceSlot() const noexcept { return sourceSlot; }
    bool isBaseDragActive() const noexcept { return baseAttachment != nullptr; }
    bool isRangeEditOpen() const noexcept { return rangeEditOpen; }

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    /** Called after a new display was stored. */
    std::function<void()> onDisplayChanged;

private:
    LiveCanvas canvas;
    bool sourceIsValid() const;
    ModulationAssignment assignment() const noexcept { return { sourceSlot, target }; }
    float span() const noexcept;
    juce::RangedAudioParameter* targetParameter() const;

    ModulationDisplay display;
    std::optional<float> liveValue;
    ModulationNotifications::Subscription targetSubscription;
    ModulationModel& model;
    juce::AudioProcessorValueTreeState& parameters;
    std::unique_ptr<juce::ParameterAttachment> baseAttachment;
    const ModulationTarget target;
    domain::ModulatorId sourceSlot = 0;
    ModulationAssignment dragAssignment;
    bool rangeEditOpen = false;
    std::optional<ModulatorHandle> source;
    juce::Point<float> pressPosition, lastPosition, dragPosition;
    float startAmount = 0.0f;
    float startBaseValue = 0.0f;
    bool depthDrag = false;
    bool centreDrag = false;
    bool dragMaxEnd = false;
    bool dragInverted = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModulationRangeControl)
};
} // namespace nalvo
