#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/EffectButtons.h"
#include "ui/kit/LiveCanvas.h"

namespace nalvo
{
/** A narrow vertical stereo meter with two handles: the gain (centre handle) and the
    ceiling or threshold (the long line with its right tab).

    Output role: output peaks after the final protection, output gain, limiter ceiling,
    limiter reduction and the limiter's enable LED at the top. Compressor role: the
    compressor's input level, input gain, threshold and reduction; no LED.

    The owner attaches `gainSlider`, `ceilingSlider` and `enableButton` to parameters and
    fills the two gesture-start callbacks, which name the undo step: they run just after a
    gesture opened the slider's drag notification (whose attachment opens an unnamed step), and
    before a switch of `enableButton` by a click or the menu. The owner attaches
    `enableButton` without an undo manager, so that a switch joins the step the meter named
    (pulling the ceiling down switches the unit on in the middle of a ceiling drag). Levels
    arrive once per frame through `setLevels`. Message thread only. */
class OutputLevelMeter : public juce::Component, public juce::TooltipClient
{
public:
    enum class Role
    {
        Output = 0,
        Compressor = 1
    };

    explicit OutputLevelMeter (Role role);
    ~OutputLevelMeter() override;

    std::function<void()> onGainGestureStart;
    /** Also called before the enable state is switched by a click or from the menu. */
    std::function<void()> onCeilingGestureStart;

    /** The enable LED; a click on it first names its step. Switches made by the attachment
        (undo, automation) name nothing. */
    class EnableButton : public NalvoActivityLedButton
    {
    public:
        explicit EnableButton (OutputLevelMeter& ownerMeter) : NalvoActivityLedButton ({}), owner (ownerMeter) {}

        void mouseUp (const juce::MouseEvent&) override;
        using NalvoActivityLedButton::clicked;
        void clicked() override;

    private:
        OutputLevelMeter& owner;
        bool clickedByHand = false;
    };

    /** Output: linear gain 0..+6 dB. Compressor: -24..24 dB in 0.1 steps. */
    juce::Slider gainSlider;
    /** Ceiling or threshold, -24..0 dBFS in 0.1 steps. */
    juce::Slider ceilingSlider;
    EnableButton enableButton { *this };

    /** The per-frame input: linear peaks and the gain reduction in dB, at the counter's time. */
    void setLevels (float leftPeak, float rightPeak, float reductionDb);
    /** The same at a given time in milliseconds of the high-resolution counter. */
    void setLevels (float leftPeak, float rightPeak, float reductionDb, double nowMs);

    Role getRole() const noexcept { return role; }
    float getLeftLevel() const noexcept { return leftLevel; }
    float getRightLevel() const noexcept { return rightLevel; }
    float getShownReduction() const noexcept { return shownReduction; }
    /** Nothing lit: both levels and the reduction at zero and no clip dot, so the meter stays
        as it is until a level arrives. */
    bool isAtRest() const noexcept { return lastShown == std::array<float, 5> {}; }
    /** Whether a channel's clip dot shows at the given time (0 left, 1 right). */
    bool isClipShown (int channel, double nowMs) const noexcept;
    bool isCeilingSelected() const noexcept { return ceilingSelected; }
    bool isGainGestureOpen() const noexcept { return gainDragNotice != nullptr; }
    bool isCeilingGestureOpen() const noexcept { return ceilingDragNotice != nullptr; }

    /** The meter's scale: dB to a position 0..1 on the track and back. */
    static float decibelsToPosition (Role role, float decibels) noexcept;
    static float positionToDecibels (Role role, float position) noexcept;

    struct Geometry
    {
        float innerWidth = 0, trackTop = 0, trackLength = 0;
        float gainCentreY = 0, ceilingY = 0;
        juce::Rectangle<float> gainHandle;
    };

    /** Track and handle positions for the current size and values. */
    Geometry getGeometry() const;

    float getGainPosition() const;
    float getCeilingPosition() const;
    bool isOverCeilingHandle (juce::Point<float> point) const;

    void beginGainGesture();
    void beginCeilingGesture();
    void endGestures();
    void setGainPosition (float position);
    void setCeilingPosition (float position);
    void resetGain();
    void resetCeiling();

    /** The context menu (ids: 1 reset gain, 2 reset ceiling, 3 switch the enable button). */
    juce::PopupMenu buildContextMenu() const;
    void handleContextMenuResult (int result);

    juce::String getTooltip() override;

    void resized() override;
    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    /** What one paint needs: the track, the rails' x, the colours. */
    struct Drawing
    {
        float W = 0, T = 0, L = 0, bottom = 0, ceilingY = 0;
        juce::Rectangle<float> gainHandle;
        juce::Colour accent, secondary, bright;
        std::array<float, 2> railX {};
        int dotIntervals = 40;
    };

    struct ReductionBar
    {
        bool shown = false;
        juce::Rectangle<float> body, edge;
    };

    /** The meter's still parts drawn once per size, scale, colours and handle positions: the
        plate with its rails, the same with every dot unlit, the masks of the dots and the clip
        lights, and what lies over the levels (ceiling line, 0 dB ticks, gain handle). A paint
        composes them with the levels into `frame`. */
    struct Layers
    {
        static constexpr int maxDots = 41;
        static constexpr int maxRuns = 64;

        struct Key
        {
            int width = 0, height = 0;
            float scale = 0.0f;
            std::array<juce::uint32, 4> colours {};
            bool enabled = false;
            double ceiling = 0.0, gain = 0.0;
            bool operator== (const Key&) const noexcept;
        };

        Key key;
        juce::Image base, unlit, clipMask, overlay;
        LiveCanvas frame;
        /** Unlit [0] and lit [1] dot coverage, every third dot in one of three masks. */
        std::array<std::array<juce::Image, 3>, 2> dotMask;
        std::array<std::array<juce::Rectangle<int>, maxDots>, 2> litArea {};
        std::array<juce::Rectangle<int>, 2> clipArea {};
    };

    Drawing getDrawing() const;
    static float dotY (const Drawing&, int j) noexcept;
    juce::Colour litDotColour (const Drawing&, int j, float levelPosition) const;
    int litDotCount (const Drawing&, float levelPosition) const noexcept;
    std::array<float, 2> levelPositions() const noexcept;
    ReductionBar reductionBar (const Drawing&) const;
    void paintBase (juce::Graphics&, const Drawing&) const;
    void paintDot (juce::Graphics&, const Drawing&, int rail, int j, std::optional<juce::Colour> lit) const;
    void paintClipDot (juce::Graphics&, const Drawing&, int rail) const;
    void paintOverlay (juce::Graphics&, const Drawing&) const;
    /** The meter drawn with the graphics context's own fills. */
    void paintVector (juce::Graphics&) const;
    void updateLayers (float scale);
    void composeFrame (float scale);

    Layers layers;

    float trackTop() const noexcept;
    void stepSelected (float direction, bool fine);

    const Role role;

    std::unique_ptr<juce::Slider::ScopedDragNotification> gainDragNotice;
    std::unique_ptr<juce::Slider::ScopedDragNotification> ceilingDragNotice;

    float leftLevel = 0.0f, rightLevel = 0.0f;
    double leftClipUntil = 0.0, rightClipUntil = 0.0;
    /** Levels, reduction and clip lights as last repainted. */
    std::array<float, 5> lastShown {};
    double lastUpdate = -1.0; // negative until the first update
    float dragStartY = 0.0f;
    float dragStartValue = 0.0f;
    bool ceilingSelected = false;
    float shownReduction = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OutputLevelMeter)
};
} // namespace nalvo
