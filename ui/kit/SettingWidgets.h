#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ContextButton.h"
#include "ui/kit/ModulationControlView.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
/** A compact labelled value field: dragged vertically (Shift for fine steps), reset from its
    menu or by double-click. While a modulation binding is attached, Ctrl-drag and Ctrl-wheel
    edit the target's depth, Alt-click switches polarity and a strip along the bottom edge
    shows the ranges. Message thread only. */
class NalvoSettingValue : public ValueSlider, public ModulationControlView
{
public:
    explicit NalvoSettingValue (const juce::String& label);
    ~NalvoSettingValue() override;

    // The slider's range setter; the modulation hook of the same name stays reachable through the view.
    using juce::Slider::setRange;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    juce::Component& getComponent() override { return *this; }
    void stopDrag() override;
    void setModulationRange (float newMaxDepth, float newDepthScale) override;
    void previewChanged (std::optional<float> value) override;

    /** True while a binding is attached (it fills every hook, `setRange` among them). */
    bool isBound() const noexcept { return static_cast<bool> (ModulationControlView::setRange); }
    bool isModulationDragActive() const noexcept { return modulationDragActive; }
    float getMaxDepth() const noexcept { return maxDepth; }
    float getDepthScale() const noexcept { return depthScale; }
    const juce::String& getLabel() const noexcept { return label; }

    /** The context menu of a bound field: "Reset Value", a separator, then the binding's items. */
    StylizedMenu makeModulationMenu();

    /** What the bound menu does with its answer: the captured handler runs any chosen id for a
        field that still exists. */
    static void applyModulationMenuResult (juce::Component::SafePointer<NalvoSettingValue> field,
                                           const std::function<void (int)>& handler, int result);

protected:
    /** The thin strip of modulation ranges, base marker and live value along the bottom edge. */
    void paintModulationStrip (juce::Graphics&);

private:
    float maxDepth = 1.0f;
    float depthScale = 1.0f;
    float dragAmount = 0.0f;
    float dragLastY = 0.0f;
    bool modulationDragActive = false;

public:
    /** Caption and value on one line instead of stacked. */
    bool inlineLabel = false;

private:
    juce::String label;

public:
    /** Pixels kept free at the right of a stacked caption. */
    int labelReserve = 0;
};

/** The grain window shape field (0..5): "OFF" for the flat window, else a picture of the
    window; a click advances to the next shape. */
class NalvoSettingShape : public NalvoSettingValue
{
public:
    NalvoSettingShape();

    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    /** The shown shape: the value rounded, clamped to 0..5. */
    int getShapeIndex() const;
};

/** A button drawn as a setting field whose value text the owner sets; clicking runs its action. */
class NalvoSettingAction : public ContextButton<juce::Button>
{
public:
    /** The colour id a panel may set on the widget for the value text. */
    static constexpr int valueColourId = 0x2100100;

    explicit NalvoSettingAction (const juce::String& label);

    void setValueText (const juce::String& newValueText);
    const juce::String& getValueText() const noexcept { return valueText; }
    const juce::String& getLabel() const noexcept { return label; }

    /** The provider's colour, else the widget's own value colour, else the resolved accent. */
    juce::Colour getValueColour() const;

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    std::function<juce::Colour()> colourProvider;

private:
    juce::String label;
    juce::String valueText;

public:
    bool compact = false;
    bool inlineLabel = false;
};

namespace nalvoui
{
/** The shared field painter: hover tint, right separator, caption (stacked, inline or none
    when compact) and the value. A fully transparent value colour means the resolved accent. */
void drawSettingField (const juce::Component* component, juce::Graphics& g, juce::Rectangle<int> bounds,
                       const juce::String& label, const juce::String& value, bool enabled, bool highlighted,
                       bool compact, juce::Colour valueColour, bool inlineLabel, int labelReserve);

/** A stroke of one grain window shape (clamped to 0..5) over the area, baseline at its bottom. */
void drawGrainWindowShape (const juce::Component* component, juce::Graphics& g, juce::Rectangle<float> area,
                           int shape, bool enabled);

/** The 51 points of `drawGrainWindowShape`'s stroke. */
juce::Path grainWindowShapePath (juce::Rectangle<float> area, int shape);
} // namespace nalvoui
} // namespace nalvo
