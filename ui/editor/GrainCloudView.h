#pragma once

#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/editor/CloudControls.h"
#include "ui/kit/LiveCanvas.h"

namespace nalvo
{
/** The field in the middle of the grain cloud panel. Its dot is an XY controller for the
    "Macro X" and "Macro Y" sliders (dragging it moves both; moving either slider moves it),
    and it shows the engine's grain activity as short-lived sprites flying between the dot and
    a point beyond the rim, in a sector of the circle per loaded layer.

    The view has no timer: the editor's frame refresh hands it one trigger per new grain and
    retires expired sprites. The sprite store is a fixed ring and painting reuses its buffers,
    because the view repaints at the display rate. Message thread only. */
class GrainCloudView : public juce::Component,
                       public juce::SettableTooltipClient,
                       public juce::Slider::Listener,
                       private CloudXYHandle::Owner
{
public:
    static constexpr int numSprites = 384;

    /** One new grain, as the frame refresh reads it from the engine. */
    struct Trigger
    {
        int layer = 0;
        int ordinal = 0;      // loaded layers below this one
        int layerCount = 1;   // loaded layers, at least 1
        float position = 0.5f;
        float pan = 0.0f;
        float rate = 1.0f;
        float lengthMs = 600.0f;
        float gain = 0.8f;
        int direction = 1;
    };

    /** One slot of the sprite ring: its trigger (clamped) and its life. */
    struct TriggerSprite : Trigger
    {
        double bornMs = 0.0;
        float lifeMs = 900.0f;
        float seed = 0.0f;
        bool alive = false;
    };

    /** Where a sprite is drawn at one moment: its path and the head and tail on it. */
    struct SpriteShape
    {
        bool visible = false;
        float angle = 0.0f;   // of the far point, radians; 0 points right, growing clockwise on screen
        juce::Point<float> start, control, end, head, tail;
        float headRadius = 0.0f, tailWidth = 0.0f, intensity = 0.0f;
    };

    /** The draggable dot: a left press opens a gesture on both sliders, a drag moves them
        together (a tenth as far with Shift), the release ends both. */
    class XYHandle : public CloudXYHandle
    {
    public:
        explicit XYHandle (GrainCloudView& ownerView);

        void mouseDown (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;

    private:
        GrainCloudView& view;
    };

    GrainCloudView (juce::Slider& macroXSlider, juce::Slider& macroYSlider);
    ~GrainCloudView() override;

    /** Starts a sprite in the next ring slot, overwriting the oldest one. Never allocates. */
    void addTrigger (const Trigger& trigger);
    void addTrigger (const Trigger& trigger, double nowMs);

    /** Clears every sprite whose age reached its life; repaints while any is alive. Returns
        whether one is still alive. */
    bool retireExpiredSprites();
    bool retireExpiredSprites (double nowMs);

    /** Ends the open Y, then X drag notifications. */
    void endHandleGestures();
    bool isHandleGestureOpen (int axis) const noexcept { return hasMacroDragNotification (axis); }

    const std::array<TriggerSprite, numSprites>& getSprites() const noexcept { return sprites; }
    std::array<TriggerSprite, numSprites>& getSprites() noexcept { return sprites; }
    int getNextSprite() const noexcept { return nextSprite; }

    XYHandle& getHandle() noexcept { return handle; }
    /** The pad the dot moves over: the bounds inset by 5 % of the smaller side. */
    juce::Rectangle<float> padBounds() const noexcept;
    static float padInset (float width, float height) noexcept;
    juce::Point<float> dotCentre() const noexcept;

    /** A sprite's geometry at a time, in a view of size w x h with the dot at `dot`. */
    static SpriteShape spriteShapeAt (const TriggerSprite& sprite, double nowMs, float w, float h,
                                      juce::Point<float> dot) noexcept;
    static float hash01 (float x) noexcept;

    void paint (juce::Graphics&) override;
    void resized() override;
    void sliderValueChanged (juce::Slider*) override;

    /** The time (ms) the sprites are drawn at; tests freeze it to compare pictures. */
    double (*clock)() noexcept = &juce::Time::getMillisecondCounterHiRes;

    juce::Slider& xSlider;
    juce::Slider& ySlider;

private:
    juce::Component& getCloudArea() override { return *this; }
    juce::Slider* getMacroSlider (int axis) override { return axis == 0 ? &xSlider : &ySlider; }

    void drawEdgeGlow (juce::Graphics&, juce::Point<float> edge, float distance, float reach);
    void paintBackground (juce::Graphics&);
    void refreshBackgroundLayer (float scale);
    void drawSprites();
    void refreshScaledReticle (int width, int height, float scale);

    juce::Image reticleImage;
    XYHandle handle { *this };
    std::array<TriggerSprite, numSprites> sprites {};
    int nextSprite = 0;

    // Paint buffers, reused from frame to frame: the reticle and edge glows at the canvas's
    // pixel size (kept until the size, scale, accent or dot change) and the canvas a frame
    // draws the sprites into.
    juce::Image scaledReticle;
    juce::Rectangle<int> scaledReticleSize;
    juce::ColourGradient glowGradient;
    juce::Image backgroundLayer;
    juce::Colour backgroundAccent;
    juce::Point<float> backgroundDot;
    LiveCanvas canvas;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrainCloudView)
};
} // namespace nalvo
