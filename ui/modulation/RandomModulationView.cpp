/*
 * Keeps a short history of modulator draws per slot and paints the selected slot's history as dots
 * or connected lines. Each frame advanceClock sets the display time and expires old entries, then
 * appendDraw converts a record's engine time to that clock and stores it in the slot's ring. Model
 * notifications empty a ring when its slot's configuration revision changes or the slot is
 * bypassed or freed, so a ring holds draws of one configuration. Painting keeps the frame, grid
 * and labels in a cached layer and draws the traces over a copy of it. All rings share one clock
 * anchor, so advanceClock has to run before the records of a frame are added.
 */
#include "ui/modulation/RandomModulationView.h"

#include <cmath>

#include "state/LibraryRoots.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
    constexpr float plotX = 24.0f;
    constexpr float plotY = 17.0f;
    constexpr std::int32_t cyclicTrigger = 2;

    // Turns an out-of-range index into no target, so callers need only one test before using it as
    // an index.
    std::optional<ModulationTarget> validTarget (std::optional<ModulationTarget> target) noexcept
    {
        if (target.has_value() && *target >= 0 && *target < EngineMath::numTargets)
            return target;

        return std::nullopt;
    }

    std::optional<domain::ModulatorId> validSlot (std::optional<domain::ModulatorId> slot) noexcept
    {
        if (slot.has_value() && *slot >= 0 && *slot < numModulatorSlots)
            return slot;

        return std::nullopt;
    }
} // namespace

// The rings are allocated in the initialiser list because the reset calls in the body already
// write to them. They live on the heap since each slot holds 512 full records.
RandomModulationView::RandomModulationView (ModulationModel& modelToUse, ModulationSelection& selectionToUse)
    : model (modelToUse),
      selection (selectionToUse),
      probabilityEditor (modelToUse, selectionToUse, domain::getUserLibraryRoot(), true),
      history (std::make_unique<std::array<DrawHistoryRing, numModulatorSlots>>())
{
    setName ("Random modulation history");
    selection.addListener (this);
    addAndMakeVisible (probabilityEditor);

    auto& hub = model.getNotifications();

    for (int i = 0; i < numModulatorSlots; ++i)
        slotSubscriptions[(size_t) i] = hub.subscribeSource (i, [this, i] (const ModulationNotifications::Change&)
                                                             { resetHistoryIfConfigChanged (i); });

    // A global change does not name one slot here, so every ring is compared with its
    // configuration.
    globalSubscription = hub.subscribeGlobal ([this] (const ModulationNotifications::Change&)
    {
        for (int i = 0; i < numModulatorSlots; ++i)
            resetHistoryIfConfigChanged (i);
    });

    // Takes over the current revisions, so the first records are not measured against the initial
    // 0.
    for (int i = 0; i < numModulatorSlots; ++i)
        resetHistoryIfConfigChanged (i);

    focusedTargetChanged();
}

// The callbacks and the listener use the rings, so they are disconnected before the history is
// released.
RandomModulationView::~RandomModulationView()
{
    for (auto& subscription : slotSubscriptions)
        subscription.reset();

    globalSubscription.reset();
    targetSubscription.reset();
    selection.removeListener (this);
    history.reset();
}

void RandomModulationView::selectedSourceChanged()
{
    focusedTargetChanged();
}

void RandomModulationView::focusedTargetChanged()
{
    // Dropping the old subscription first means that losing the focus, or focusing an invalid
    // target, leaves none behind.
    targetSubscription.reset();

    if (const auto target = validTarget (selection.getFocusedTarget()))
        targetSubscription = model.getNotifications().subscribeTarget (*target, [this] (const ModulationNotifications::Change&)
                                                                       { repaint(); });

    repaint();
}

//==============================================================================
void RandomModulationView::advanceClock (double engineTime, double nowSeconds)
{
    displayNow = nowSeconds;

    // The anchor pairs an engine time with a clock time and moves only when engine time has
    // advanced. While the engine stands still the pair is kept, yet displayNow goes on, so
    // existing entries keep scrolling left.
    if (! hasTimeBase || engineTime > anchorEngineTime)
    {
        anchorEngineTime = engineTime;
        anchorClock = nowSeconds;
        hasTimeBase = true;
    }

    const auto selected = validSlot (selection.getSelectedSource());
    // Noted before expiry, so the frame that removes the last entry still repaints and clears it
    // from the plot.
    const bool selectedHadEntries = selected.has_value() && history->at ((size_t) *selected).count > 0;

    // Lowering count is enough to drop the oldest entry, since oldest() counts back from head:
    // with head 5 and count 3 it reads index 2, and with count 2 it reads index 3.
    for (auto& ring : *history)
        while (ring.count > 0 && ring.oldest().time <= nowSeconds - windowSeconds)
            --ring.count;

    if (selectedHadEntries)
        repaintPlot();
}

// Keeps the ring only while the revision matches and the slot is in use and not bypassed;
// otherwise it is emptied and takes over the current revision.
void RandomModulationView::resetHistoryIfConfigChanged (int slot)
{
    if (slot < 0 || slot >= numModulatorSlots)
        return;

    const auto config = model.getModulatorConfig (slot);
    auto& ring = history->at ((size_t) slot);

    if (config.restartCount == ring.revision && config.inUse && ! config.bypassed)
        return;

    // Repeated calls for an already empty ring, such as that of a bypassed slot, cause no repaint.
    const bool changed = ring.count > 0 || ring.revision != config.restartCount;
    ring.revision = config.restartCount;
    ring.head = 0;
    ring.count = 0;

    if (changed && selection.getSelectedSource() == slot)
        repaint();
}

void RandomModulationView::appendDraw (const RandomDrawRecord& record, double nowSeconds)
{
    if (record.slot < 0 || record.slot >= numModulatorSlots)
        return;

    // Brings the ring up to the current revision first, so a record that passes the serial test
    // below never joins entries of an older configuration.
    resetHistoryIfConfigChanged (record.slot);

    const auto config = model.getModulatorConfig (record.slot);

    if (! config.inUse || config.bypassed || record.serial != config.restartCount)
        return;

    // Without an anchor the record's own time becomes the anchor, which places this first draw
    // exactly at now.
    if (! hasTimeBase)
        advanceClock (record.time, nowSeconds);

    // With engine time 10.0 anchored at clock 500.0, a record from 9.98 lands at 499.98. The limit
    // keeps records that run ahead of the anchor from passing the right edge.
    const double t = std::min (record.time + anchorClock - anchorEngineTime, displayNow);

    if (displayNow - windowSeconds >= t)
        return;

    auto& ring = history->at ((size_t) record.slot);
    auto& entry = ring.entries[(size_t) ring.head];
    entry.record = record;
    entry.time = t;
    // Head is the next slot to write. Once 512 entries are held, it is also the oldest, so a new
    // draw replaces that one and count stays at 512.
    ring.head = (ring.head + 1) % ringSize;
    ring.count = std::min<std::uint64_t> (ring.count + 1, ringSize);

    if (selection.getSelectedSource() == record.slot)
        repaintPlot();
}

//==============================================================================
juce::Rectangle<float> RandomModulationView::getPlotArea() const noexcept
{
    // Leaves 24 pixels at the left and 9 at the right, so a width of 300 gives a plot of 267. The
    // height loses 17 and 28 in the same way, and a tiny view gives 0 rather than a negative size.
    const float w = (float) std::max (std::max (getWidth() - 24, 0) - 9, 0);
    const float h = (float) std::max (std::max (getHeight() - 17, 0) - 28, 0);
    return { plotX, plotY, w, h };
}

void RandomModulationView::repaintPlot()
{
    const auto plot = getPlotArea();
    // Covers the plot and 3 pixels around it, enough for the 2 pixel dots centred on its edge. The
    // offsets 21 and 14 are plotX and plotY less 3, so they must change together.
    repaint (21, 14, (int) plot.getWidth() + 6, (int) plot.getHeight() + 6);
}

float RandomModulationView::xForTime (double time) const noexcept
{
    const auto plot = getPlotArea();
    // An age of 0.5 s in a plot 200 wide gives 50 pixels left of the right edge; older or future
    // times stick to the edges.
    const double age = std::clamp (displayNow - time, 0.0, windowSeconds);
    return plot.getRight() - (float) (age * (double) plot.getWidth() / windowSeconds);
}

float RandomModulationView::yForValue (float value, bool unipolar) const noexcept
{
    const auto plot = getPlotArea();
    // A bipolar -0.5 maps to 0.25 of the height, while a unipolar one maps to 0.5 through its
    // magnitude. A value that is not finite is drawn at mid-height.
    const float n = unipolar ? std::abs (value) : value / 2.0f + 0.5f;
    return plot.getBottom() - std::clamp (std::isfinite (n) ? n : 0.5f, 0.0f, 1.0f) * plot.getHeight();
}

void RandomModulationView::paint (juce::Graphics& g)
{
    const auto plot = getPlotArea();

    if (plot.getWidth() <= 0.0f || plot.getHeight() <= 0.0f)
        return;

    // The frame, grid and labels change with the selection, size or theme; the traces move
    // with every frame and are drawn over a copy of that layer in the canvas.
    const auto slot = validSlot (selection.getSelectedSource());
    const auto focused = validTarget (selection.getFocusedTarget());
    // Holds what paintFrame depends on besides size and scale, including the three accent colours
    // it looks up. Anything new that the frame draws from must be added here, or the cached layer
    // will go stale.
    const LayerKey key { slot.value_or (-1), focused.has_value() ? (int) *focused : -1,
                         slot.has_value() && focused.has_value() && model.isUnipolar ({ *slot, *focused }),
                         { nalvoui::accentColourFor (this, nalvoui::accent), nalvoui::accentColourFor (this, nalvoui::modulation),
                           nalvoui::accentColourFor (this, nalvoui::accentDim) } };

    // The prepare call stands first so that it runs on every paint; a later place in the condition
    // could be skipped.
    if (canvas.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g)) || ! frameLayer.isValid() || key != frameKey)
    {
        canvas.drawLayer (frameLayer, [this, &key] (juce::Graphics& lg) { paintFrame (lg, key.unipolarLabels); });
        frameKey = key;
    }

    canvas.copyFrom (frameLayer, g.getClipBounds());
    paintTraces (slot, focused);
    canvas.draw (g);
}

void RandomModulationView::paintFrame (juce::Graphics& g, bool unipolarLabels_)
{
    const auto plot = getPlotArea();
    const float w = plot.getWidth(), h = plot.getHeight();

    static const juce::String uniText ("UNI"), biText ("BI");
    static const std::array<juce::String, 3> unipolarLabels { "0", "0.5", "1" };
    static const std::array<juce::String, 3> bipolarLabels { "-1", "0", "+1" };

    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);
    const auto highlight = nalvoui::accentColourFor (this, nalvoui::modulation);

    nalvoui::fillAndOutline (g, getLocalBounds().toFloat(), true, true, nalvoui::outline);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accentDim).withMultipliedAlpha (0.18f));
    g.drawRoundedRectangle (21.0f, 14.0f, w + 6.0f, h + 6.0f, 2.0f, 0.8f);

    const auto slot = validSlot (selection.getSelectedSource());
    const auto focused = validTarget (selection.getFocusedTarget());
    g.setFont (nalvoui::captionFont());

    for (int i = -1; i <= 1; ++i)
    {
        // Runs from bottom to top: with a height of 60 the lines for -1, 0 and 1 fall at y 77, 47
        // and 17, matching the label order.
        const int y = juce::roundToInt (plotY + h / 2.0f - (float) i * h / 2.0f);
        g.setColour (accent.withMultipliedAlpha (i == 0 ? 0.22f : 0.08f));
        g.fillRect (plotX, (float) y, w, 1.0f);
        g.setColour (nalvoui::text.withAlpha (0.65f));
        g.drawText ((unipolarLabels_ ? unipolarLabels : bipolarLabels)[(size_t) (i + 1)], 0, y - 5, 20, 10,
                    juce::Justification::centredRight, false);
    }

    g.setColour (accent.withMultipliedAlpha (0.045f));

    // Nine lines bound eight columns, each a quarter of a second of the two-second window.
    for (int j = 0; j <= 8; ++j)
        g.fillRect ((float) juce::roundToInt (plotX + (float) j * w / 8.0f), plotY, 1.0f, h);

    g.setColour (nalvoui::textDim.withAlpha (166.0f / 255.0f));
    g.drawText (unipolarLabels_ ? uniText : biText, getWidth() - 28, 0, 28, 12, juce::Justification::centred, false);

    if (slot.has_value() && focused.has_value())
    {
        g.setColour (highlight.withAlpha (0.75f));
        // The name ends 32 pixels before the right edge, clear of the UNI or BI tag that starts at
        // 28.
        g.drawText (ModulationModel::getTargetInfo (*focused).displayName, 4, 4, std::max (getWidth() - 8, 0) - 28, 12,
                    juce::Justification::centred, true);
    }
}

void RandomModulationView::paintTraces (std::optional<domain::ModulatorId> slot, std::optional<ModulationTarget> focused)
{
    if (! slot.has_value())
        return;

    const auto config = model.getModulatorConfig (*slot);
    // Cyclic triggers and evolution are drawn as connected lines, other draws as separate dots.
    const bool lineMode = config.random.trigger == cyclicTrigger || config.evolution.enabled;
    const bool smooth = config.random.smooth != 0.0f;
    const auto& ring = history->at ((size_t) *slot);

    if (ring.count == 0)
        return;

    // Gathers the targets that occur anywhere in the ring, so the loop below does not scan the
    // history for targets with no draws.
    ModulationTargetMask present;

    for (std::uint64_t i = 0; i < ring.count; ++i)
    {
        const auto& mask = ring.oldest (i).record.targetMask;
        present.words[0] |= mask.words[0];
        present.words[1] |= mask.words[1];
    }

    // Only lines are clipped to the plot; dots at its edge may reach into the margin that
    // repaintPlot covers.
    if (lineMode)
        canvas.clipTo (getPlotArea().getSmallestIntegerContainer());

    for (ModulationTarget target = 0; target < EngineMath::numTargets; ++target)
        if (present.test (target) && target != focused)
            paintTrace (ring, target, false, lineMode, smooth, model.isUnipolar ({ *slot, target }));

    // Drawn last so that the focused trace lies on top of the others.
    if (focused.has_value() && present.test (*focused))
        paintTrace (ring, *focused, true, lineMode, smooth, model.isUnipolar ({ *slot, *focused }));

    canvas.resetClip();
}

void RandomModulationView::paintTrace (const DrawHistoryRing& ring, ModulationTarget target, bool focused,
                                       bool lineMode, bool smooth, bool unipolar)
{
    const auto highlight = nalvoui::accentColourFor (this, nalvoui::modulation);
    const auto neutral = nalvoui::accentColourFor (this, nalvoui::neutralLight);
    const auto plot = getPlotArea();

    if (! lineMode)
    {
        for (std::uint64_t i = 0; i < ring.count; ++i)
        {
            const auto& entry = ring.oldest (i);

            if (! entry.record.targetMask.test (target))
                continue;

            const double age = std::clamp (displayNow - entry.time, 0.0, windowSeconds);
            // Falls from 1 at now to 0 at two seconds, and sets both position and opacity: at one
            // second it is 0.5, giving an alpha of 0.575. The divisor has to equal windowSeconds,
            // or dots and lines would use different time scales.
            const float r = 1.0f - (float) age / 2.0f;
            const float x = plotX + r * plot.getWidth();
            const float y = yForValue (entry.record.values[(size_t) target], unipolar);
            canvas.fillCircle ({ x, y }, focused ? 2.0f : 1.4f, (focused ? highlight : neutral).withAlpha (0.15f + 0.85f * r));
        }

        return;
    }

    // The trace is stroked as one shape of square-ended pieces, which meet at its corners
    // the way a mitred stroke of these widths does.
    const float width = focused ? 1.3f : 0.8f;
    TraceStroke stroke { canvas, width };
    canvas.beginShape();
    bool started = false;
    juce::Point<float> last;

    for (std::uint64_t i = 0; i < ring.count; ++i)
    {
        const auto& entry = ring.oldest (i);

        if (! entry.record.targetMask.test (target))
            continue;

        const juce::Point<float> p { xForTime (entry.time), yForValue (entry.record.values[(size_t) target], unipolar) };

        // Without smoothing the old value is held up to the new time and then jumps, so going from
        // (10, 40) to (20, 30) passes through (20, 40).
        if (started && ! smooth)
            stroke.lineTo ({ p.x, last.y });

        stroke.lineTo (p);
        started = true;
        last = p;
    }

    if (! started)
    {
        // The shape opened above still has to be ended, so it is filled with the transparent
        // default colour.
        canvas.fillShape ({});
        return;
    }

    // Carries the last value on to now, so the line reaches the right edge between draws.
    stroke.lineTo ({ plot.getRight(), last.y });
    stroke.finish();
    canvas.fillShape (focused ? highlight.withAlpha (0.9f) : neutral.withAlpha (0.35f));

    if (focused)
        canvas.fillCircle (last, 2.0f, highlight.withAlpha (0.9f));
}

// Works one point behind, because a piece's end is extended only if another point follows. For A,
// B, C the third call adds A to B, extended at B, and finish adds B to C, extended at B only.
void RandomModulationView::TraceStroke::lineTo (juce::Point<float> p)
{
    // A repeated point would form a piece of no length; this happens in stepped traces when the
    // value does not change.
    if (points > 0 && p == head)
        return;

    if (points >= 2)
        piece (tail, head, interior, true);

    interior = points >= 2;
    tail = head;
    head = p;
    ++points;
}

void RandomModulationView::TraceStroke::finish()
{
    // A single point leaves no piece. Resetting the count makes the next lineTo start a new line.
    if (points >= 2)
        piece (tail, head, interior, false);

    points = 0;
}

void RandomModulationView::TraceStroke::piece (juce::Point<float> a, juce::Point<float> b, bool extendStart, bool extendEnd)
{
    const auto delta = b - a;
    const float length = delta.getDistanceFromOrigin();

    // Written as a negation so that a length that is not a number is rejected too, before the
    // division.
    if (! (length > 0.0f))
        return;

    // A vector half the stroke width long in the line's direction: at width 1.3 each joined end
    // grows by 0.65, which fills the corner between two pieces.
    const auto along = delta * (0.5f * width / length);
    canvas.fillLine (extendStart ? a - along : a, extendEnd ? b + along : b, width, juce::Colours::black);
}

void RandomModulationView::resized()
{
    // The editor gets the same bounds as this view, so both work in the same coordinates.
    probabilityEditor.setBounds (getLocalBounds());
}
} // namespace nalvo
