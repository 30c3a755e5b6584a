#pragma once

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/EngineSnapshots.h"
#include "state/LayerEditingController.h"
#include "ui/kit/EffectButtons.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/kit/MetalFrames.h"
#include "ui/kit/PanelFrame.h"
#include "ui/kit/SettingWidgets.h"

namespace nalvo
{
/** The material selector of the performance view: a dial whose needle points at the layer that
    supplies new grains ("material_selector"), six layer slots around it with activity LEDs, a
    ring of dots showing the scheduler's trigger pattern over one bar, the "CHAOS" meter of the
    selection randomness and the "Drone" toggle.

    Clicking, dragging or scrolling over the slots selects the editor's layer; Shift or Ctrl
    clicks ask for bypass or solo, a right click for the layer menu. The editor attaches the
    parameters, binds the selector slider, installs the callbacks and feeds the panel every
    frame; the panel has no timer. Message thread only. */
class SelectorPanel : public PanelFrame, public juce::SettableTooltipClient, public juce::Slider::Listener
{
public:
    static constexpr int numSlots = 6;
    static constexpr int numSchedulerDots = 91;

    /** The selector's setting field: paints nothing (the dial is its art) but repaints the
        panel when its modulation display or live value changes. */
    class SelectorSlider : public NalvoSettingValue
    {
    public:
        explicit SelectorSlider (SelectorPanel& ownerPanel);

        void paint (juce::Graphics&) override {}
        void displayChanged() override;
        void previewChanged (std::optional<float> value) override;

    private:
        SelectorPanel* owner;
    };

    /** Dial centre and hub radius c for a panel size and extra layout height. */
    struct DialGeometry
    {
        float cx = 0.0f, cy = 0.0f, c = 0.0f;
    };

    SelectorPanel();
    ~SelectorPanel() override;

    static DialGeometry dialGeometryFor (int width, int height, int extraHeight) noexcept;
    DialGeometry getDialGeometry() const noexcept;

    /** Slot k's angle, radians clockwise from 12 o'clock. */
    static float slotAngle (int slot) noexcept;
    juce::Point<float> slotCentre (int slot) const noexcept;
    /** The first slot whose plate centre lies within 20 pixels of the point, else -1. */
    int slotAt (juce::Point<float> point) const noexcept;
    /** What a slot's plate, halo and light cover: the area a flash or a solo pulse repaints. */
    juce::Rectangle<int> slotRepaintArea (int slot) const noexcept;

    /** Loaded layers whose state is normal or solo. */
    std::array<bool, numSlots> enabledLayers() const noexcept;
    /** The layer the selector value picks among the enabled ones; 0 when none is enabled. */
    int currentLayer() const noexcept;
    int layerForValue (float value) const noexcept;

    /** The editor's current layer; does not call `onLayerSelected`. */
    void setSelectedLayer (int layer);
    int getSelectedLayer() const noexcept { return selectedSlot; }

    /** Playback states (0 normal, 1 bypassed, 2 muted by a solo, 3 solo). */
    void setLayerStates (const std::array<int, numSlots>& states);
    void setLoadedLayers (const std::array<bool, numSlots>& loaded, const std::array<bool, numSlots>& missing);
    void setDropHover (const std::array<bool, numSlots>& hover);
    void setExtraHeight (int pixels);
    /** The right edge x of the "Drone" button; the performance panel lines it up with the
        "Probe" knob below. Lays the panel out again when it changes. */
    /** Ends the value drags still open on the two sliders, before their attachments go. */
    void endGestures();
    void setDroneButtonEdge (float x);

    const std::array<int, numSlots>& getLayerStates() const noexcept { return layerStates; }
    const std::array<bool, numSlots>& getDropHover() const noexcept { return dropHover; }
    int getExtraHeight() const noexcept { return extraHeight; }
    float getDroneButtonEdge() const noexcept { return droneButtonEdge; }

    /** LED decay at the high-resolution millisecond counter's time. Returns whether it repainted. */
    bool updateFrame();
    bool updateFrame (double nowMs);

    void flashLayer (int layer, double lengthMs);
    void flashLayer (int layer, double lengthMs, double nowMs);
    float getLedLevel (int layer) const noexcept;
    /** The LED level `age` milliseconds after a flash held for `holdMs`. */
    static float ledLevelAt (double ageMs, double holdMs) noexcept;

    void setSchedulerDisplay (const SchedulerDisplaySnapshot& snapshot);
    static std::array<float, numSchedulerDots> schedulerDotsFor (const SchedulerDisplaySnapshot& snapshot) noexcept;
    const std::array<float, numSchedulerDots>& getSchedulerDots() const noexcept { return schedulerDots; }

    float getRandomnessProportion() const noexcept { return randomnessProportion; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    void sliderValueChanged (juce::Slider*) override;

private:
    /** What the cached layers depend on besides the canvas's size and scale: all but the
        lights, the scheduler dots, the solo pulse and the selector's live value. */
    struct LayerKey
    {
        juce::Rectangle<int> bounds;
        juce::Rectangle<float> inner;
        std::array<juce::Colour, 13> colours {};
        MetalFrameStyle style;
        bool metalFrames = false;
        int selected = -1, current = -1, displayRevision = 0;
        std::array<int, numSlots> states {};
        std::array<bool, numSlots> loaded {}, missing {}, dropHover {};
        float randomness = 0.0f;

        bool operator== (const LayerKey& other) const noexcept;
    };

    LayerKey makeLayerKey() const;
    void paintBelowLights (juce::Graphics&);
    void paintAboveLights (juce::Graphics&);
    void drawLightsBelow();
    void drawLightsAbove();
    juce::Rectangle<float> plateArea (int slot) const noexcept;
    void drawDialFace (juce::Graphics&) const;
    void drawRangeArc (juce::Graphics&, float startValue, float endValue, juce::Colour colour) const;
    void selectSlot (int slot);
    juce::Point<float> pointAt (float angle, float radius) const noexcept;

    // The still art is cached in two layers, below and above what moves every frame; a frame
    // composes them with the lights in the canvas.
    LiveCanvas canvas;
    juce::Image belowLights, aboveLights;
    LayerKey layerKey;
    int displayRevision = 0;
    MetalFrameCache metalFrameCache;
    InvisibleSliderLookAndFeel invisibleLook;

public:
    SelectorSlider selectorSlider { *this };
    ValueSlider randomnessSlider;
    NalvoActivityLedButton droneButton { "Drone" };

private:
    float droneButtonEdge = 29.0f;
    std::array<float, numSlots> ledLevels {};
    std::array<double, numSlots> ledStartTimes {};
    std::array<double, numSlots> ledHoldTimes { 220.0, 220.0, 220.0, 220.0, 220.0, 220.0 };
    std::array<int, numSlots> layerStates {};
    std::array<bool, numSlots> loadedFlags {};
    std::array<bool, numSlots> missingFlags {};

public:
    std::function<void (int, LayerAction)> onLayerAction;
    std::function<void (int, juce::Component&)> onLayerContextMenu;
    std::function<void (int)> onLayerSelected;

private:
    std::array<bool, numSlots> dropHover {};
    int selectedSlot = 0;
    int pressedSlot = -1;
    float randomnessProportion = 0.0f;
    int extraHeight = 0;
    std::array<float, numSchedulerDots> schedulerDots {};
    std::array<juce::Point<float>, numSchedulerDots> schedulerDotCentres {};
    std::array<double, 5> schedulerInputs {};
    bool schedulerInputsShown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SelectorPanel)
};
} // namespace nalvo
