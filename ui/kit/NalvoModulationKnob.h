#pragma once

#include <memory>

#include "ui/kit/ModulationControlView.h"
#include "ui/kit/NalvoControlKnobBase.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
/** Floating text that shows the modulation range during a Ctrl-drag, drawn as a tooltip.
    Never takes the mouse. */
class ModRangeReadout : public juce::Component
{
public:
    ModRangeReadout();

    /** Shows the text near the mouse, as a child of the anchor's top-level component. */
    void showAt (juce::Component& anchor, const juce::String& newText);
    const juce::String& getText() const noexcept { return text; }

    void paint (juce::Graphics&) override;

private:
    juce::String text;
};

/** The knob of a modulatable parameter. Besides the value it shows and edits a modulation range:
    through the view's hooks when a binding filled them (undoable edits of the route), else in
    two hidden range sliders of its own. Ctrl-drag and Ctrl-wheel edit the depth, Alt-click
    switches the polarity, Ctrl-double-click resets the range. Arc mode 0 is the plain sweep;
    arc mode 1 splits it at 12 o'clock around a centre value. Message thread only. */
class NalvoModulationKnob : public NalvoControlKnobBase, public ModulationControlView
{
public:
    /** A range slider that can hold the host gesture of an own-range edit open. */
    class SecondarySlider : public juce::Slider
    {
    public:
        void beginDragNotification();
        void endDragNotification();
        bool isDragNotificationActive() const noexcept { return dragNotification != nullptr; }

    private:
        std::unique_ptr<juce::Slider::ScopedDragNotification> dragNotification;
    };

    NalvoModulationKnob (juce::String knobLabel, int arcMode);
    ~NalvoModulationKnob() override;

    /** The arc centre in parameter units (arc mode 1). */
    void setArcCentreValue (float value);
    /** The arc centre as a position 0..1. */
    float getArcCentre() const;
    float angleForPosition (float position) const;
    int getArcMode() const noexcept { return arcMode; }

    float valueToAngle() override;
    bool isSplitAngle (float angle) override;
    /** Also ends a Ctrl-drag of the range. */
    void endGestures() override;

    // ModulationControlView
    juce::Component& getComponent() override { return *this; }
    void stopDrag() override;
    void setModulationRange (float maxDepth, float depthScale) override;
    void displayChanged() override;
    void previewChanged (std::optional<float> value) override;

    /** The depth, through the hooks when set, else in the own range sliders. */
    void setDepth (float depth);
    float getDepth() const;
    void resetDepth();
    void setPolarity (RangeMode mode);
    RangeMode getPolarity() const;
    /** The largest magnitude either own range slider can take. */
    float getMaxRange() const;

    bool isRangeGestureActive() const noexcept { return rangeGestureActive; }
    const ModRangeReadout& getReadout() const noexcept { return readout; }
    const SecondarySlider& getLowSlider() const noexcept { return lowSlider; }
    const SecondarySlider& getHighSlider() const noexcept { return highSlider; }
    float getDepthScale() const noexcept { return depthScale; }

    /** The context menu's items: "Reset Value", then the binding's items or the two own ones. */
    StylizedMenu createControlMenu();
    /** What the context menu does with its answer; a handler captured at menu time takes every
        answer but 0. */
    static void applyControlMenuResult (juce::Component::SafePointer<NalvoModulationKnob> knob, int result,
                                        const std::function<void (int)>& capturedHandler);

protected:
    void drawDial (juce::Graphics&, const KnobGeometry&) override;
    bool beginModulationGesture (const juce::MouseEvent&) override;
    void continueModulationGesture (const juce::MouseEvent&) override;
    void endModulationGesture (const juce::MouseEvent&) override;
    void modulationWheel (float deltaY, bool shiftDown) override;
    void altClick (const juce::MouseEvent&) override;
    void showControlMenu() override;

private:
    class SecondarySliderListener : public juce::Slider::Listener
    {
    public:
        explicit SecondarySliderListener (NalvoModulationKnob& knob) : owner (knob) {}
        void sliderValueChanged (juce::Slider*) override { owner.repaint(); }

    private:
        NalvoModulationKnob& owner;
    };

    void beginRangeEdit();
    void endRangeEdit();
    void finishRangeGesture();
    void dragStep (const juce::MouseEvent&);
    void showRangeReadout();
    void configureRangeSlider (SecondarySlider&);

    InvisibleSliderLookAndFeel rangeLook;
    ModRangeReadout readout;
    SecondarySlider lowSlider;
    SecondarySlider highSlider;
    SecondarySliderListener sliderListener { *this };
    int arcMode;
    float centreValue = 0.5f;
    float centreOverride = 0.5f;
    bool hasCentreOverride = false;
    float depthScale = 1.0f;
    RangeMode rangeMode = RangeMode::bipolar;
    double dragDepth = 0.0;
    int dragLastY = 0;
    bool rangeGestureActive = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoModulationKnob)
};
} // namespace nalvo
