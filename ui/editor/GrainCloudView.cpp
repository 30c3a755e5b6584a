/*
 * Shows grain activity as sprites around a dot whose place comes from two sliders. The slider
 * values decide where the handle sits, and painting reads the dot back from the handle's bounds,
 * so slider and picture share one source. Triggers are clamped into a ring of sprites that store
 * only their inputs and birth time; each frame works out position, size and brightness again from
 * the sprite's age. Adding and retiring sprites just request a repaint. Painting copies a cached
 * background, then blends sprites and dot over it, so anything the background depends on must be
 * part of its cache test.
 */
#include "ui/editor/GrainCloudView.h"

#include <cmath>

#include "plugin/EmbeddedImages.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
constexpr float pi = juce::MathConstants<float>::pi;
constexpr int handleSize = 18;

// Limits the alpha before the 8-bit conversion, because a sprite's intensity can slightly exceed
// 1; 0.5 becomes 128.
juce::Colour alphaOf (juce::Colour colour, float alpha)
{
    const int a = alpha <= 0.0f ? 0 : (alpha >= 1.0f ? 255 : juce::roundToInt (alpha * 255.0f));
    return colour.withAlpha ((juce::uint8) a);
}

juce::Point<float> bezierAt (juce::Point<float> s, juce::Point<float> q, juce::Point<float> e, float t) noexcept
{
    const float u = 1.0f - t;
    return s * (u * u) + q * (2.0f * u * t) + e * (t * t);
}
} // namespace

//==============================================================================
GrainCloudView::XYHandle::XYHandle (GrainCloudView& ownerView) : CloudXYHandle (ownerView), view (ownerView)
{
}

void GrainCloudView::XYHandle::mouseDown (const juce::MouseEvent& e)
{
    // A press with the right button also held returns here, before the base class can open a
    // gesture.
    if (! e.mods.isLeftButtonDown() || e.mods.isRightButtonDown())
        return;

    // A stale gesture ends in the view's order (Y, then X) before the new one opens.
    view.endHandleGestures();
    CloudXYHandle::mouseDown (e);
}

void GrainCloudView::XYHandle::mouseUp (const juce::MouseEvent&)
{
    // Both gestures end whichever button was released, and the base class's handler is not called.
    view.endHandleGestures();
}

void GrainCloudView::XYHandle::paint (juce::Graphics&)
{
    // The view draws the dot into its own canvas, over the sprites.
}

//==============================================================================
GrainCloudView::GrainCloudView (juce::Slider& macroXSlider, juce::Slider& macroYSlider)
    : xSlider (macroXSlider), ySlider (macroYSlider),
      reticleImage (juce::ImageCache::getFromMemory (BinaryData::grain_cloud_reticle_alpha_png,
                                                     BinaryData::grain_cloud_reticle_alpha_pngSize))
{
    // The three stops are placeholders: drawEdgeGlow recolours them by index 0, 1 and 2 for each
    // glow, so their number and order must match it.
    glowGradient.isRadial = true;
    glowGradient.addColour (0.0, juce::Colours::transparentBlack);
    glowGradient.addColour (0.18, juce::Colours::transparentBlack);
    glowGradient.addColour (1.0, juce::Colours::transparentBlack);

    // The paint fills every pixel, so the panel behind needs no repaint at the display rate.
    setOpaque (true);
    canvas.opaque = true;
    addAndMakeVisible (handle);
    xSlider.addListener (this);
    ySlider.addListener (this);
}

GrainCloudView::~GrainCloudView()
{
    endHandleGestures();
    // Both sliders must still exist here, so an owner has to declare them before the view, as the
    // panel does.
    xSlider.removeListener (this);
    ySlider.removeListener (this);
    // A listener of a closing gesture may have opened another one.
    endHandleGestures();
}

void GrainCloudView::endHandleGestures()
{
    macroDragNotifications[1].reset();
    macroDragNotifications[0].reset();
}

//==============================================================================
float GrainCloudView::padInset (float width, float height) noexcept
{
    return 0.5f * (1.0f - 0.9f) * juce::jmin (width, height);
}

juce::Rectangle<float> GrainCloudView::padBounds() const noexcept
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const float i = padInset (w, h);
    // A 200 x 100 view has an inset of 5 on every side, which leaves a pad of 190 x 90.
    return { i, i, juce::jmax (0.0f, w - 2.0f * i), juce::jmax (0.0f, h - 2.0f * i) };
}

juce::Point<float> GrainCloudView::dotCentre() const noexcept
{
    // The handle's size is even, so its centre is exactly the whole-pixel point that resized()
    // chose.
    return handle.getBounds().toFloat().getCentre();
}

void GrainCloudView::resized()
{
    const auto pad = padBounds();
    const float px = (float) xSlider.valueToProportionOfLength (xSlider.getValue());
    const float py = (float) ySlider.valueToProportionOfLength (ySlider.getValue());
    const int x = juce::roundToInt (pad.getX() + pad.getWidth() * px);
    // Screen y grows downwards, so the proportion is subtracted from the pad's bottom. In a 200 x
    // 100 view a proportion of 0.2 gives 5 + 90 - 18 = 77.
    const int y = juce::roundToInt (pad.getY() + pad.getHeight() - py * pad.getHeight());
    handle.setBounds (x - handleSize / 2, y - handleSize / 2, handleSize, handleSize);
    repaint();
}

void GrainCloudView::sliderValueChanged (juce::Slider*)
{
    // Which slider moved doesn't matter, since both axes are read again.
    resized();
}

//==============================================================================
void GrainCloudView::addTrigger (const Trigger& trigger)
{
    addTrigger (trigger, juce::Time::getMillisecondCounterHiRes());
}

// The ring index advances whether or not the slot's sprite is still alive, so the 385th trigger
// within one sprite's life replaces it. `nowMs` must share the time base of retireExpiredSprites()
// and `clock`, because ages are plain differences.
void GrainCloudView::addTrigger (const Trigger& trigger, double nowMs)
{
    auto& s = sprites[(size_t) nextSprite];
    nextSprite = (nextSprite + 1) % numSprites;

    s.layer = trigger.layer;
    // The count is limited first because the ordinal's upper bound depends on it: count 0 with
    // ordinal 3 becomes count 1, ordinal 0.
    s.layerCount = juce::jmax (1, trigger.layerCount);
    s.ordinal = juce::jlimit (0, s.layerCount - 1, trigger.ordinal);
    s.position = juce::jlimit (0.0f, 1.0f, trigger.position);
    s.pan = juce::jlimit (-1.0f, 1.0f, trigger.pan);
    s.rate = juce::jlimit (0.001f, 64.0f, trigger.rate);
    s.lengthMs = juce::jlimit (20.0f, 5000.0f, trigger.lengthMs);
    s.gain = juce::jlimit (0.0f, 2.0f, trigger.gain);
    s.direction = trigger.direction < 0 ? -1 : 1;
    s.bornMs = nowMs;
    // A 600 ms grain is shown for 372 ms, a 20 ms one for the minimum of 220 ms and a 5000 ms one
    // for the maximum of 1600 ms.
    s.lifeMs = juce::jlimit (220.0f, 1600.0f, 0.62f * s.lengthMs);
    s.alive = true;
    // Including the ring index gives identical triggers in neighbouring slots different seeds, and
    // so different far points.
    s.seed = (float) (s.ordinal + 1) * 31.91f + (float) (s.layer + 1) * 97.17f + (float) s.direction * 13.11f
           + s.position * 619.0f + 0.73f * (float) nextSprite;

    repaint();
}

bool GrainCloudView::retireExpiredSprites()
{
    return retireExpiredSprites (juce::Time::getMillisecondCounterHiRes());
}

bool GrainCloudView::retireExpiredSprites (double nowMs)
{
    bool anyAlive = false, anyRetired = false;

    for (auto& s : sprites)
    {
        if (! s.alive)
            continue;

        if (nowMs - s.bornMs >= (double) s.lifeMs)
        {
            s.alive = false;
            anyRetired = true;
        }
        else
        {
            anyAlive = true;
        }
    }

    // The frame that retires the last sprite repaints too, otherwise its final picture would stay
    // on screen, yet the result is already false.
    if (anyAlive || anyRetired)
        repaint();

    return anyAlive;
}

//==============================================================================
float GrainCloudView::hash01 (float x) noexcept
{
    // A repeatable pseudo-random value: the same seed gives the same far point in each frame
    // without storing it. The fraction keeps the sign of the sine, so -0.3 is wrapped to 0.7
    // below.
    const double v = std::sin ((double) x * 12.9898) * 43758.547;
    double f = v - std::trunc (v);

    if (f < 0.0)
        f += 1.0;

    return (float) juce::jlimit (0.0, 1.0, f);
}

GrainCloudView::SpriteShape GrainCloudView::spriteShapeAt (const TriggerSprite& sprite, double nowMs, float w, float h,
                                                           juce::Point<float> dot) noexcept
{
    SpriteShape shape;
    const double age = nowMs - sprite.bornMs;

    // A sprite past its life but not yet retired stays invisible, as does one born later than
    // `nowMs`.
    if (! sprite.alive || age < 0.0 || age >= (double) sprite.lifeMs)
        return shape;

    const float o = juce::jlimit (0.0f, 1.0f, (float) (age / (double) sprite.lifeMs));

    // The layer's sector; the first loaded layer's starts at the top.
    const int n = juce::jmax (1, sprite.layerCount);
    const float s = 2.0f * pi / (float) n;
    // With four layers each sector is 90 degrees, so ordinal 1 starts at 0, pointing right.
    const float theta0 = (float) sprite.ordinal * s - pi / 2.0f;
    float u, span, margin;

    if (n == 1)
    {
        // One layer uses the full circle and wraps around. Adding 1 keeps the sum positive for
        // fmod: pan -1 and position 0.2 give 0.78.
        u = std::fmod (sprite.pan * 0.42f + sprite.position + 1.0f, 1.0f);
        span = 2.0f * pi;
        margin = 0.0f;
    }
    else
    {
        // Position weighs 82 % and pan 18 %, and the margins keep neighbouring layers apart. For
        // four layers, ordinal 1, pan 0 and position 0.5, u is 0.5 and the angle 7.2 + 37.8 = 45
        // degrees.
        u = juce::jlimit (0.0f, 1.0f, (sprite.pan * 0.5f + 0.5f) * 0.18f + sprite.position * 0.82f);
        margin = 0.08f * s;
        span = juce::jmax (s - 2.0f * margin, 0.01f);
    }

    const float theta = theta0 + margin + u * span;
    shape.angle = theta;

    const float r1 = hash01 (sprite.seed + 3.0f), r2 = hash01 (sprite.seed + 5.0f);
    // The factors exceed one half, so the far point lies outside the ellipse that fits the view.
    const juce::Point<float> far (w / 2.0f + (0.56f + 0.08f * r1) * w * std::cos (theta),
                                  h / 2.0f + (0.58f + 0.10f * r2) * h * std::sin (theta));

    const bool forward = sprite.direction >= 0;
    shape.start = forward ? dot : far;
    shape.end = forward ? far : dot;

    const auto delta = shape.end - shape.start;
    const float length = delta.getDistanceFromOrigin();
    // When the dot and the far point coincide, a fixed direction avoids dividing by zero.
    const juce::Point<float> unit = length <= 0.0001f ? juce::Point<float> (1.0f, 0.0f) : delta / length;
    // The bend follows the pitch in octaves: rate 1 flies straight, rates below 1 curve to the
    // other side, and it stops growing at two octaves. In a view whose smaller side is 100, rate 2
    // gives about 7.3 pixels.
    const float bend = juce::jlimit (-1.0f, 1.0f, std::log2 (juce::jmax (sprite.rate, 0.001f)) * 12.0f / 24.0f)
                     * 0.43f * juce::jmin (w, h) * 0.34f;
    shape.control = (shape.start + shape.end) * 0.5f + juce::Point<float> (-unit.y, unit.x) * bend;

    // Forward sprites leave the dot fast and slow down; reverse ones mirror that and speed up
    // towards it. Halfway through its life a forward sprite is at 0.875 of its path, a reverse one
    // at 0.125.
    const float k = forward ? 1.0f - std::pow (1.0f - o, 3.0f) : o * o * o;
    // The tail trails by 0.035 to 0.11 of the path, longer for long grains, and waits at the start
    // until the head is that far ahead.
    const float t = juce::jlimit (0.0f, 1.0f, k - juce::jlimit (0.035f, 0.11f, sprite.lengthMs / 5000.0f * 0.11f));
    shape.head = bezierAt (shape.start, shape.control, shape.end, k);
    shape.tail = bezierAt (shape.start, shape.control, shape.end, t);

    // Zero at both ends of the life, so sprites neither pop in nor vanish abruptly.
    const float envelope = std::sin (o * pi);
    shape.intensity = ((float) (sprite.layer % 3) * 0.1f + 0.45f + juce::jlimit (0.0f, 0.38f, 0.22f * sprite.gain)) * envelope;
    shape.headRadius = juce::jlimit (0.75f, 1.65f, sprite.lengthMs / 900.0f) * (forward ? 0.75f + 1.75f * k : 2.8f - 2.15f * k);
    shape.tailWidth = juce::jlimit (0.4f, 1.6f, 0.55f * shape.headRadius);
    shape.visible = true;
    return shape;
}

//==============================================================================
void GrainCloudView::refreshScaledReticle (int width, int height, float scale)
{
    const int pw = juce::jmax (1, (int) std::ceil ((float) width * scale));
    const int ph = juce::jmax (1, (int) std::ceil ((float) height * scale));
    // Keyed on the view size and its physical pixel size.
    const juce::Rectangle<int> key (width, height, pw, ph);

    // Rescaling at high quality is costly, so it runs only when the key changes.
    if (scaledReticle.isValid() && key == scaledReticleSize)
        return;

    scaledReticle = reticleImage.rescaled (pw, ph, juce::Graphics::highResamplingQuality);
    scaledReticleSize = key;
}

void GrainCloudView::drawEdgeGlow (juce::Graphics& g, juce::Point<float> edge, float distance, float reach)
{
    // Strength falls from 1 at the pad's edge to 0 at `reach`, and squaring it softens the onset:
    // halfway there the inner alpha is 0.32 * 0.25 = 0.08. A zero reach, from an empty pad, draws
    // nothing.
    const float c = reach > 0.0f ? juce::jmax (0.0f, 1.0f - distance / reach) : 0.0f;

    if (c <= 0.0f)
        return;

    const auto colour = nalvoui::accentColourFor (this, nalvoui::accent);
    const float radius = 0.48f * (float) juce::jmin (getWidth(), getHeight());
    glowGradient.point1 = edge;
    // In a radial gradient only the distance between the two points counts, as the radius.
    glowGradient.point2 = edge + juce::Point<float> (radius, 0.0f);
    glowGradient.setColour (0, colour.withAlpha (juce::jlimit (0.0f, 1.0f, 0.32f * c * c)));
    glowGradient.setColour (1, colour.withAlpha (juce::jlimit (0.0f, 1.0f, 0.13f * c * c)));
    glowGradient.setColour (2, colour.withAlpha (0.0f));
    g.setGradientFill (glowGradient);
    g.fillRect (getLocalBounds());
}

void GrainCloudView::drawSprites()
{
    // Read once so that all sprites in a frame are drawn at the same moment.
    const double now = clock();
    const float w = (float) getWidth(), h = (float) getHeight();
    const auto dot = dotCentre();
    const auto tailColour = nalvoui::accentColourFor (this, nalvoui::accent);
    const auto headColour = nalvoui::accentColourFor (this, nalvoui::accentBright);

    for (const auto& sprite : sprites)
    {
        if (! sprite.alive)
            continue;

        const auto shape = spriteShapeAt (sprite, now, w, h, dot);

        if (! shape.visible)
            continue;

        canvas.fillLine (shape.tail, shape.head, shape.tailWidth, alphaOf (tailColour, 0.22f * shape.intensity));
        canvas.fillCircle (shape.head, shape.headRadius, alphaOf (headColour, shape.intensity));
    }
}

void GrainCloudView::paintBackground (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    g.fillAll (nalvoui::background);

    // The image serves as a mask filled with the accent colour, which needs an alpha channel.
    if (reticleImage.isValid() && reticleImage.hasAlphaChannel())
    {
        const float scale = juce::jmax (1.0f, g.getInternalContext().getPhysicalPixelScaleFactor());
        refreshScaledReticle (w, h, scale);
        g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (0.35f));
        // The scaled image is in physical pixels, so it is shrunk back to the view's logical size:
        // at scale 2, a 400-pixel image covers a width of 200.
        g.drawImageTransformed (scaledReticle,
                                juce::AffineTransform::scale ((float) w / (float) scaledReticle.getWidth(),
                                                              (float) h / (float) scaledReticle.getHeight()),
                                true);
    }

    const auto pad = padBounds();
    const float i = pad.getX();
    const auto dot = dotCentre();
    drawEdgeGlow (g, { 0.0f, dot.y }, dot.x - i, 0.45f * pad.getWidth());
    drawEdgeGlow (g, { (float) w, dot.y }, i + pad.getWidth() - dot.x, 0.45f * pad.getWidth());
    drawEdgeGlow (g, { dot.x, 0.0f }, dot.y - i, 0.45f * pad.getHeight());
    drawEdgeGlow (g, { dot.x, (float) h }, i + pad.getHeight() - dot.y, 0.45f * pad.getHeight());
}

void GrainCloudView::refreshBackgroundLayer (float scale)
{
    const auto accentColour = nalvoui::accentColourFor (this, nalvoui::accent);
    const auto dot = dotCentre();
    // Called before the early return so that the canvas is prepared on every frame, even when the
    // cached layer is kept.
    const bool resized = canvas.prepare (getWidth(), getHeight(), scale);

    if (! resized && backgroundLayer.isValid() && accentColour == backgroundAccent && dot == backgroundDot)
        return;

    canvas.drawLayer (backgroundLayer, [this] (juce::Graphics& lg) { paintBackground (lg); });
    backgroundAccent = accentColour;
    backgroundDot = dot;
}

void GrainCloudView::paint (juce::Graphics& g)
{
    if (getWidth() <= 0 || getHeight() <= 0)
        return;

    // The background changes only with the size, scale, theme or dot; a frame copies it and
    // blends the sprites and the dot over it in the canvas's own pixels.
    refreshBackgroundLayer (LiveCanvas::scaleOf (g));
    // The copy must come first, as it wipes the previous frame's sprites; the dot comes after the
    // new ones to stay on top.
    canvas.copyFrom (backgroundLayer, g.getClipBounds());
    drawSprites();
    canvas.fillCircle (dotCentre(), 3.5f, nalvoui::accentColourFor (&handle, nalvoui::accentBright));
    canvas.draw (g);
}
} // namespace nalvo
