/*
 * Shows one material's waveform with its markers, trim, probe and moving grains, and turns mouse
 * gestures into edits of them. Setters store new state and ask for a repaint; paint keeps two
 * cached layers and draws the grain marks between them. Mouse presses choose a drag mode, drags
 * change the local markers or trim and report them through callbacks, while a probe drag is
 * reported only. getLayout supplies the geometry to painting and hit testing alike, so the two
 * agree. markerSnapshot is derived from markers and has to be rebuilt after each change to them.
 */
#include "ui/workbench/MaterialWaveformWindow.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/EngineMath.h"
#include "engine/GrainEngine.h"
#include "plugin/params/ParameterRange.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"
#include "ui/modulation/ModulationRangeModel.h"

namespace nalvo
{
namespace
{
// Upper limit that a double click respects before it adds a marker.
constexpr int maximumPoints = 512;
constexpr int maximumSuppressed = 512;

// Distance in pixels from the first to the last column, so fraction 1 lands on the last column and
// not one past it: a width of 378 gives 377. The floor of 1 keeps divisions valid for an empty
// rectangle.
int span (juce::Rectangle<int> r) { return std::max (r.getWidth() - 1, 1); }
int centreOf (juce::Rectangle<int> waveform) { return waveform.getY() + waveform.getHeight() / 2; }
// Clamps before the cast, since a value over 255 would wrap in eight bits. 0.65 becomes 166.
juce::uint8 alphaOf (float a) { return (juce::uint8) juce::roundToInt (juce::jlimit (0.0f, 1.0f, a) * 255.0f); }

juce::Colour accentOf (const juce::Component* c, juce::Colour colour, juce::uint8 alpha)
{
    return nalvoui::accentColourFor (c, colour).withAlpha (alpha);
}

juce::Colour neutralOf (const juce::Component* c, juce::Colour colour, juce::uint8 alpha)
{
    return nalvoui::neutralColourFor (c, colour).withAlpha (alpha);
}

/** The shortest decimal form of a minimum length: 25, 112.5. */
juce::String shortestText (float value)
{
    // 112.5 is printed as "112.500" and trimmed to "112.5"; 25 goes from "25.000" through "25." to
    // "25". The test for a point keeps the zeros of a whole number from being cut.
    auto text = juce::String (value, 3);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text;
}

const params::ParameterRange wrappingUnitRange { 0.0f, 1.0f, 1.0f, params::RangeCurve::linear, 1.0f, 1 };
} // namespace

MaterialWaveformWindow::MaterialWaveformWindow()
{
    // Gives the snapshot the same content as the default markers, so painting and hit testing can
    // read it before setMaterial has been called.
    markerSnapshot = domain::makeMarkerSnapshot (markers);
    addAndMakeVisible (interior);
}

void MaterialWaveformWindow::resized()
{
    // Inside the frame's rounded corners every pixel the window draws is opaque.
    interior.setBounds (getLayout().frame.reduced (2));
}

//==============================================================================
MaterialWaveformWindow::Layout MaterialWaveformWindow::getLayout() const
{
    // The areas share their edges. A window of 400 x 120 has the waveform at x 5 to 383 and y 15
    // to 105, the handle column from x 383, and the overview from y 105 to 117.
    const int w = getWidth(), h = getHeight();
    // Negative sizes become 0, so a window that is still tiny or has no size yet gets empty areas.
    auto rect = [] (int x, int y, int width, int height)
    { return juce::Rectangle<int> (x, y, std::max (0, width), std::max (0, height)); };

    Layout l;
    l.frame = rect (1, 1, w - 2, h - 2);
    l.markerLane = rect (5, 3, w - 22, 12);
    l.waveform = rect (5, 15, w - 22, h - 30);
    l.handleColumn = rect (w - 17, 15, 12, h - 30);
    l.overview = rect (5, h - 15, w - 10, 12);
    return l;
}

// Turns a pixel in the waveform into a position in the material. With a trim of 0.2 to 0.6 the
// middle gives about 0.4. Pixels beyond either side are clamped to the trim.
double MaterialWaveformWindow::positionAt (float x) const
{
    const auto l = getLayout();
    const double r = juce::jlimit (0.0, 1.0, (double) (x - (float) l.waveform.getX()) / (double) span (l.waveform));
    const double p = (double) trimStart + (double) (trimEnd - trimStart) * r;
    // The result stays just below trimEnd and below 1, because the marker tests here treat the
    // trim as half open: a marker exactly on trimEnd would be neither drawn nor found again.
    const double upper = std::min (std::nextafter (1.0, 0.0), std::nextafter ((double) trimEnd, 0.0));
    return std::max ((double) trimStart, std::min (p, upper));
}

// Finds the nearest marker less than 6 px away, or -1. Markers outside the trim are skipped, and
// of two at the same distance the earlier one wins.
int MaterialWaveformWindow::markerIndexAt (float x) const
{
    const auto l = getLayout();
    const double width = (double) trimEnd - (double) trimStart;
    int best = -1;
    float bestDistance = 6.0f;
    for (int i = 0; i < (int) markers.points.size(); ++i)
    {
        const auto position = markers.points[(size_t) i].position;
        if (position < trimStart || position >= trimEnd)
            continue;
        // Truncates to a whole pixel exactly as paintMarkersAndHandles does, so the distance is
        // measured to the line on screen. Change both together.
        const auto mx = (float) (l.waveform.getX() + (int) ((float) ((position - trimStart) / width) * (float) span (l.waveform)));
        const auto distance = std::abs (x - mx);
        if (distance < bestDistance)
        {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// Gives the probe's place as a fraction of the trimmed width. With a marker segment the probe sits
// at the segment's start; without one the whole turns are dropped, so 1.25 shows at 0.25.
float MaterialWaveformWindow::relativeProbePosition (float v) const
{
    const auto s = EngineMath::markerSegmentAt (markerSnapshot, v, trimStart, trimEnd);
    if (s.index >= 0)
        return (float) ((s.start - trimStart) / std::max ((double) trimEnd - trimStart, 1e-6));
    // An infinite or NaN probe leaves NaN here and falls back to 0. A tiny negative value can
    // round up to exactly 1, which the return line pulls back below 1.
    auto f = v - std::floor (v);
    if (! std::isfinite (f))
        f = 0.0f;
    return f >= 1.0f ? std::nextafter (1.0f, 0.0f) : f;
}

float MaterialWaveformWindow::liveProbePosition() const
{
    // A layer record that has material adds its two offsets to the base and to the distance
    // between live and base. Without such a record the live value from setTrimAndProbe is used as
    // it is.
    if (layerProbeDisplay.hasMaterial)
        return EngineMath::offsetPosition (probeView.base, probeView.live - probeView.base,
                                           layerProbeDisplay.layerProbeOffset, layerProbeDisplay.globalProbeOffset);
    return probeView.live;
}

// Returns the lowest and highest peak under one pixel column. Zoomed columns divide the trimmed
// part, the others the whole material. Without peaks the result is a flat 0.
std::pair<float, float> MaterialWaveformWindow::columnMinMax (int column, int columns, bool zoomed) const
{
    const int size = (int) std::min (minimumPeaks.size(), maximumPeaks.size());
    if (size == 0)
        return { 0.0f, 0.0f };
    const int n = std::max (size - 1, 1);
    double f0 = (double) column / std::max (columns, 1);
    double f1 = (double) (column + 1) / std::max (columns, 1);
    if (zoomed)
    {
        f0 = trimStart + (trimEnd - trimStart) * f0;
        f1 = trimStart + (trimEnd - trimStart) * f1;
    }
    // With 1025 peaks, 128 columns and no zoom, column 16 reads entries 128 to 136. The next
    // column starts at 136 again, and this shared entry joins neighbouring columns without a gap.
    const int lo = juce::jlimit (0, n, (int) (n * f0));
    const int hi = juce::jlimit (0, n, (int) (n * f1));
    const int first = std::min (lo, hi);
    // When there are more columns than peaks, both ends can fall on one entry; the range is then
    // widened to two entries where the array allows it.
    const int last = std::min (std::max (std::max (lo, hi), first + 1), n);
    float mn = 1.0f, mx = -1.0f;
    for (int i = first; i <= last && i < size; ++i)
    {
        mn = std::min (mn, minimumPeaks[(size_t) i]);
        mx = std::max (mx, maximumPeaks[(size_t) i]);
    }
    return mn <= mx ? std::pair { mn, mx } : std::pair { mx, mn };
}

//==============================================================================
void MaterialWaveformWindow::setMaterial (const domain::MaterialMarkerState& newMarkers,
                                          std::shared_ptr<const PreparedMaterial> newMaterial)
{
    // Another material ends a running drag and, through menuGeneration, makes the answer of an
    // open marker menu void, since both refer to the old markers. New markers for the same
    // material leave the drag running, so the owner may hand edited markers back in the middle of
    // it.
    if (newMaterial != material)
    {
        dragMode = DragMode::none;
        ++menuGeneration;
    }
    else if (newMarkers == markers)
    {
        return;
    }
    material = std::move (newMaterial);
    markers = newMarkers;
    markerSnapshot = domain::makeMarkerSnapshot (markers);
    repaint();
}

void MaterialWaveformWindow::setPeaks (std::vector<float> minimum, std::vector<float> maximum)
{
    minimumPeaks = std::move (minimum);
    maximumPeaks = std::move (maximum);
    // The cached image does not compare peaks, so it has to be invalidated by hand here.
    // peaksRevision does the same for the layers in paint, which compare it through their key.
    staticLayer.valid = false;
    ++peaksRevision;
    // The largest absolute value of both arrays over their common length. The painters divide by
    // it, so a quiet material still fills the height.
    peak = 0.0f;
    const auto n = std::min (minimumPeaks.size(), maximumPeaks.size());
    for (size_t i = 0; i < n; ++i)
        peak = std::max ({ peak, std::abs (minimumPeaks[i]), std::abs (maximumPeaks[i]) });
    repaint();
}

void MaterialWaveformWindow::setTrimAndProbe (float a, float b, const ProbeView& view)
{
    const float start = juce::jlimit (0.0f, 1.0f, a);
    // Keeps the end at least 0.001 after the start: 0.5 and 0.4 become 0.5 and 0.501. The width is
    // therefore not zero where it is used as a divisor.
    const float end = b < start + 0.001f ? start + 0.001f : std::min (b, 1.0f);
    if (start == trimStart && end == trimEnd && view == probeView)
        return;
    trimStart = start;
    trimEnd = end;
    probeView = view;
    repaint();
}

// Requests no repaint itself. The length is part of the layer key, so the next paint draws the
// probe region anew.
void MaterialWaveformWindow::setMaterialLength (int frames) { materialLength = std::max (frames, 0); }

void MaterialWaveformWindow::setHasMaterial (bool b)
{
    // std::exchange stores the new value and returns the old one, so setting the same value again
    // costs no repaint.
    if (std::exchange (hasMaterial, b) != b)
        repaint();
}

void MaterialWaveformWindow::setMissing (bool b)
{
    if (std::exchange (missing, b) != b)
        repaint();
}

void MaterialWaveformWindow::setBypassed (bool b)
{
    if (std::exchange (bypassed, b) != b)
        repaint();
}

void MaterialWaveformWindow::setGrainDisplay (GrainDisplayStore& store, int layer)
{
    // Keeps a pointer to the store that paintGrains reads later, so the store has to stay alive as
    // long as this window may paint.
    grainDisplay = &store;
    shownLayer = layer;
    // A layer outside 0 to 5 gets an empty record, so the probe falls back to the plain live value
    // and the array is not read out of range.
    const LayerProbeDisplay record = layer >= 0 && layer < 6 ? store.layerDisplay[(size_t) layer] : LayerProbeDisplay {};
    // These values move the probe, which is part of the cached layers, so a difference repaints
    // the whole window and not just some columns.
    if (record.probePosition != layerProbeDisplay.probePosition || record.hasMaterial != layerProbeDisplay.hasMaterial
        || record.layerProbeOffset != layerProbeDisplay.layerProbeOffset
        || record.globalProbeOffset != layerProbeDisplay.globalProbeOffset)
    {
        layerProbeDisplay = record;
        repaint();
    }

    // Only the columns where the marks differ from last frame's are drawn again: each sixty-
    // fourth of the width keeps a signature of the marks that reach into it, in drawing order.
    const auto wf = getLayout().waveform;
    // Part of each signature, so a change of text colour also redraws columns whose marks stand
    // still.
    const auto text = nalvoui::neutralColourFor (this, nalvoui::text).getARGB();
    bool any = false;
    // Bins without marks stay at 0. A bin whose last mark has gone therefore differs from its old
    // signature and is redrawn, which erases the mark.
    std::array<std::uint64_t, grainBinCount> signatures {};
    for (const auto& slot : store.slots)
    {
        // Written as a negated comparison so that a NaN alpha is skipped as well.
        if (! (slot.alpha > 0.0f) || slot.grain.layer != layer)
            continue;
        any = true;
        if (const float x = grainX (wf, slot.grain.position); wf.getWidth() > 0 && std::isfinite (x))
        {
            // With a waveform 640 px wide that begins at x 5, a mark at x 105 falls into bin 10.
            // Marks at the edges are clamped into the first or last bin.
            const auto binOf = [&wf] (float at)
            { return juce::jlimit (0, grainBinCount - 1, (int) std::floor ((at - (float) wf.getX()) * (float) grainBinCount / (float) wf.getWidth())); };
            // Holds the values that decide how a mark looks, in the form paintGrains uses them:
            // the level is clamped and the alpha rounded to eight bits, so a change too small to
            // see does not dirty a column.
            const std::array<std::uint64_t, 3> drawn { std::bit_cast<std::uint32_t> (x), std::bit_cast<std::uint32_t> (juce::jlimit (0.0f, 1.0f, slot.grain.level)),
                                                       (std::uint64_t) alphaOf (slot.alpha) << 32 | text };
            // A mark is 1.5 px wide, and 2 px to each side leaves room for its soft edge. The
            // multiplication makes the result depend on the order of the marks, and the added 1
            // lets even a zero value change the signature.
            for (int b = binOf (x - 2.0f), last = binOf (x + 2.0f); b <= last; ++b)
                for (const auto v : drawn)
                    signatures[(size_t) b] = (signatures[(size_t) b] ^ v) * 0x100000001b3ull + 1;
        }
    }
    // One bit stands for each bin, so grainBinCount cannot go beyond 64 without a wider type.
    std::uint64_t dirty = 0;
    for (int b = 0; b < grainBinCount; ++b)
        if (signatures[(size_t) b] != grainSignatures[(size_t) b])
            dirty |= std::uint64_t { 1 } << b;
    grainSignatures = signatures;
    grainsShown = any;

    for (int b = 0; b < grainBinCount; ++b)
    {
        if ((dirty >> b & 1u) == 0)
            continue;
        // Joins neighbouring dirty bins into one rectangle, which saves repaint calls when marks
        // lie close together.
        int end = b + 1;
        while (end < grainBinCount && (dirty >> end & 1u) != 0)
            ++end;
        // Rounds outwards so that partly covered pixels are included. At a width of 100, bin 1
        // covers 1.56 to 3.13 and repaints the pixels from 1 up to 4.
        const int left = wf.getX() + (int) std::floor ((double) b * wf.getWidth() / grainBinCount);
        const int right = wf.getX() + (int) std::ceil ((double) end * wf.getWidth() / grainBinCount);
        repaint (left, wf.getY(), right - left, wf.getHeight());
        // The bin at end is already known to be unchanged, or lies past the last one, so the
        // loop's own step may skip it.
        b = end;
    }
}

// Returns NaN for a grain outside the trim, and both callers test for that with isfinite. Unlike a
// marker, a grain exactly on trimEnd still counts as inside.
float MaterialWaveformWindow::grainX (juce::Rectangle<int> wf, float position) const
{
    if (position < trimStart || position > trimEnd)
        return std::numeric_limits<float>::quiet_NaN();
    return (position - trimStart) / std::max (trimEnd - trimStart, 1e-4f) * (float) span (wf) + (float) wf.getX();
}

juce::String MaterialWaveformWindow::getTooltip()
{
    return juce::SettableTooltipClient::getTooltip() + " Minimum length: " + shortestText (markers.minimumLengthMs)
           + " ms (25-1000 ms). Drag up for wider spacing.";
}

//==============================================================================
float MaterialWaveformWindow::baseX (const Layout& l) const
{
    // The added half pixel puts a one pixel line in the middle of its column, so it stays sharp.
    // mouseDown subtracts it again for hit testing.
    return (float) (l.waveform.getX() + (int) ((float) span (l.waveform) * relativeProbePosition (probeView.base))) + 0.5f;
}

float MaterialWaveformWindow::liveX (const Layout& l) const
{
    return (float) (l.waveform.getX() + (int) ((float) span (l.waveform) * relativeProbePosition (liveProbePosition()))) + 0.5f;
}

// Maps a fraction of the whole material, not of the trim, to the overview. With the overview at x
// 5 and 390 px wide, 0.5 gives 199.
int MaterialWaveformWindow::trimX (const Layout& l, float fraction) const
{
    return l.overview.getX() + (int) ((float) span (l.overview) * fraction);
}

// Collects what the two cached layers depend on apart from markers and markerSnapshot, which paint
// compares separately. A new value read by a painter of these layers has to be added here too, or
// the old picture stays on screen.
MaterialWaveformWindow::LayerKey MaterialWaveformWindow::currentLayerKey (float scale) const
{
    LayerKey key;
    key.scale = scale;
    key.bounds = getLocalBounds();
    key.live = liveProbePosition();
    key.probeView = probeView;
    key.trimStart = trimStart;
    key.trimEnd = trimEnd;
    key.peak = peak;
    key.peaksRevision = peaksRevision;
    key.materialLength = materialLength;
    key.hasMaterial = hasMaterial;
    key.missing = missing;
    key.bypassed = bypassed;
    key.dragMode = dragMode;
    key.colours = { nalvoui::accentColourFor (this, nalvoui::accent), nalvoui::accentColourFor (this, nalvoui::modulation),
                    nalvoui::accentColourFor (this, nalvoui::modulationDark), nalvoui::neutralColourFor (this, nalvoui::text),
                    nalvoui::neutralColourFor (this, nalvoui::textDim) };
    return key;
}

void MaterialWaveformWindow::paint (juce::Graphics& g)
{
    // Everything but the grain marks changes with an edit, the probe, the size or the theme:
    // it is kept as the layers under and over the marks, and a frame of moving grains only
    // blends the marks between them in the canvas.
    const auto l = getLayout();
    const float scale = LiveCanvas::scaleOf (g);
    const auto key = currentLayerKey (scale);
    // Called before the comparison and outside the condition, so the canvas has its size and scale
    // before a layer is drawn, whatever the other tests say.
    const bool resized = canvas.prepare (getWidth(), getHeight(), scale);

    // A moving grain changes none of these values, so most animation frames skip the block and
    // reuse both layers.
    if (resized || ! layers.valid || key != layers.key || markers != layers.markers || markerSnapshot != layers.markerSnapshot)
    {
        canvas.drawLayer (layers.underGrains, [this, &l] (juce::Graphics& lg) { paintUnderGrains (lg, l); });
        canvas.drawLayer (layers.overGrains, [this, &l] (juce::Graphics& lg) { paintOverGrains (lg, l); });
        layers.key = key;
        layers.markers = markers;
        layers.markerSnapshot = markerSnapshot;
        layers.valid = true;
    }

    // The panel picture asks for each dirty run of columns in a paint of its own: the marks
    // go only where this one shows.
    const auto clip = g.getClipBounds();
    // The order of the following calls is the stacking: the lower layer first, the grain marks on
    // it, then the markers, handles and bypass shade blended over them.
    canvas.copyFrom (layers.underGrains, clip);

    if (showsWaveform())
    {
        canvas.clipTo (clip);
        paintGrains (l, clip);
        canvas.resetClip();
    }

    canvas.blendFrom (layers.overGrains, clip);
    canvas.draw (g);
}

// Both painted layers and the grain pass ask this, so they switch together. Material whose peaks
// have not arrived counts as not showable and gets the text branch in paintUnderGrains.
bool MaterialWaveformWindow::showsWaveform() const noexcept
{
    return hasMaterial && ! minimumPeaks.empty() && ! maximumPeaks.empty();
}

// Draws from back to front: frame, bypass shade, probe region, cached waveform with overview, then
// the probe. Each part restores the graphics state, so one clip does not narrow the next.
void MaterialWaveformWindow::paintUnderGrains (juce::Graphics& g, const Layout& l)
{
    const auto frame = l.frame.toFloat();
    g.setColour (nalvoui::background);
    g.fillRoundedRectangle (frame, 2.0f);
    g.setColour (nalvoui::outline);
    g.drawRoundedRectangle (frame.reduced (0.25f), 2.0f, 0.5f);

    if (bypassed)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 138));
        g.fillRoundedRectangle (frame.reduced (2.0f), 4.0f);
    }

    if (showsWaveform())
    {
        // Only the overview's bars reach into the rounded corners of the inner frame; the rest
        // lies where its clip is a plain rectangle, which costs far less to draw through.
        const auto inner = l.frame.reduced (2);
        {
            juce::Graphics::ScopedSaveState saved (g);
            g.reduceClipRegion (inner);
            paintProbeRegion (g, l);
        }
        {
            juce::Graphics::ScopedSaveState saved (g);
            juce::Path clip;
            clip.addRoundedRectangle (frame.reduced (2.0f), 4.0f);
            g.reduceClipRegion (clip);
            paintStaticLayer (g, l);
        }
        juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (inner);
        paintProbe (g, l);
    }
    else
    {
        g.setFont (juce::Font (13.0f));
        if (missing)
        {
            g.setColour (nalvoui::accentColourFor (this, nalvoui::accent));
            g.drawText ("MISSING FILE - RELOCATE", l.frame, juce::Justification::centred, false);
        }
        else
        {
            g.setColour (nalvoui::text.withAlpha ((juce::uint8) 128));
            g.drawText ("EMPTY MATERIAL - CLICK OR DROP", l.frame, juce::Justification::centred, false);
        }
    }
}

void MaterialWaveformWindow::paintOverGrains (juce::Graphics& g, const Layout& l)
{
    if (showsWaveform())
    {
        juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (l.frame.reduced (2));
        paintMarkersAndHandles (g, l);

        if (bypassed)
        {
            // This layer is blended after the grains, so the shade darkens the moving marks as
            // well as the waveform and markers, and the label stays readable on top.
            g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 148));
            g.fillRoundedRectangle (l.waveform.toFloat().reduced (1.0f), 4.0f);
            g.setColour (neutralOf (this, nalvoui::text, 199));
            g.setFont (juce::Font (13.0f, juce::Font::bold));
            g.drawText ("BYPASSED", l.waveform, juce::Justification::centred, false);
        }
    }

    g.setColour (nalvoui::outline);
    g.drawRoundedRectangle (l.frame.toFloat().reduced (0.25f), 2.0f, 0.5f);
}

void MaterialWaveformWindow::paintProbeRegion (juce::Graphics& g, const Layout& l)
{
    const auto& wf = l.waveform;
    // Index of the last frame, used to turn fractions into frames. Treating the length as at least
    // 2 keeps it at 1 or more.
    const double length = (double) std::max (materialLength, 2) - 1.0;
    const float live = liveProbePosition();
    const auto region = EngineMath::fragmentRegion (&markerSnapshot, live, trimStart, trimEnd, length, 48.0);
    // A region of one frame or less, or one with NaN ends, draws nothing; the display of the
    // probe's range further down is skipped with it.
    if (! (region.end - region.start > 1.0))
        return;

    const auto rectFor = [&] (float m)
    {
        // Computes the window for one magnify value and maps its frames to pixels. With 1001
        // frames and a trim of 0.2 to 0.6, frame 400 is 200 frames into the 400 visible ones, so
        // it lies in the middle.
        const auto window = computeMagnifyWindow ({ region.start, region.end, 48.0, region.position, m });
        const double denom = std::max ((double) (trimEnd - trimStart) * length, 1.0);
        const auto map = [&] (double frames)
        { return (float) wf.getX() + (float) ((frames - trimStart * length) / denom) * (float) (wf.getWidth() - 1); };
        const float x = map (window.windowStart);
        // A window narrower than a pixel is still drawn one pixel wide.
        const float w = std::max (1.0f, map (window.windowEnd) - x);
        return juce::Rectangle<float> (x, (float) wf.getY() + 2.0f, w, (float) wf.getHeight() - 4.0f);
    };
    const auto edges = [&] (juce::Rectangle<float> r, float a)
    {
        g.setColour (accentOf (this, nalvoui::modulation, alphaOf (a)));
        g.drawLine (r.getX(), r.getY(), r.getX(), r.getBottom(), 1.0f);
        g.drawLine (r.getRight(), r.getY(), r.getRight(), r.getBottom(), 1.0f);
    };

    // When the magnify value has a range, both extremes are outlined first, and the current window
    // is then painted over them.
    if (probeView.magnifyLow != probeView.magnify || probeView.magnifyHigh != probeView.magnify)
    {
        const auto low = rectFor (probeView.magnifyLow);
        g.setColour (accentOf (this, nalvoui::modulationDark, 31));
        g.fillRect (low);
        edges (low, 0.45f);
        edges (rectFor (probeView.magnifyHigh), 0.45f);
    }
    const auto main = rectFor (probeView.magnify);
    g.setColour (accentOf (this, nalvoui::modulation, 51));
    g.fillRect (main);
    edges (main, 0.95f);

    const float bx = baseX (l);
    const auto s = EngineMath::markerSegmentAt (markerSnapshot, probeView.base, trimStart, trimEnd);
    const auto segments = splitModulationRange (wrappingUnitRange, probeView.liveLow, probeView.liveHigh);
    const float w1 = (float) (wf.getWidth() - 1);
    const auto xOf = [&] (float u) { return u * w1 + (float) wf.getX(); };
    const auto accentColour = nalvoui::accentColourFor (this, nalvoui::accent);

    // Without markers in the trim the probe moves smoothly, so its range is drawn as cones and a
    // bar. With markers it jumps between them, so the markers in reach get a tick instead.
    if (s.count == 0)
    {
        {
            juce::Graphics::ScopedSaveState saved (g);
            juce::RectangleList<int> clip;
            // The cones are clipped to the segments of the range, so a range that wraps past the
            // end shows as separate pieces. Empty segments add nothing.
            for (int i = 0; i < segments.count; ++i)
            {
                const auto [a, b] = segments.segments[(size_t) i];
                if (a < b)
                    clip.add (juce::Rectangle<float> (xOf (a), (float) wf.getY() + 3.0f, (b - a) * w1,
                                                      (float) wf.getHeight() - 6.0f).getSmallestIntegerContainer());
            }
            g.reduceClipRegion (clip);

            const float v = live;
            const int k = (int) std::floor (v);
            const float centre = (float) centreOf (wf);
            // Draws a triangle that is full height at the live probe and narrows to a point at the
            // end b of the range. j shifts the picture by whole widths; a copy with no length or
            // entirely to one side is skipped.
            const auto cone = [&] (float b, int j)
            {
                const float xp = std::floor ((v + (float) j) * w1) + (float) wf.getX() + 0.5f;
                const float xb = ((float) j + b) * w1 + (float) wf.getX();
                const float left = (float) wf.getX(), right = (float) wf.getRight();
                if (b == v || (xp < left && xb < left) || (xp > right && xb > right))
                    return;
                juce::Path p;
                p.addTriangle (xp, (float) wf.getY() + 3.0f, xb, centre, xp, (float) wf.getBottom() - 3.0f);
                g.setGradientFill (juce::ColourGradient (accentColour.withAlpha ((juce::uint8) 87), xp, centre,
                                                         accentColour.withAlpha ((juce::uint8) 13), xb, centre, false));
                g.fillPath (p);
            };
            // Three copies are drawn so that a cone leaving on one side comes in on the other. For
            // v = 1.25, j runs from -2 to 0 and places the probe at -0.75, 0.25 and 1.25. The
            // limit on k keeps the shifts small.
            if (std::isfinite (v) && std::abs (k) < 1000)
                for (int j = -k - 1; j <= 1 - k; ++j)
                {
                    // Limits each direction to one full width, so the three copies are enough to
                    // cover a longer range.
                    cone (juce::jlimit (v - 1.0f, v, probeView.liveLow), j);
                    cone (juce::jlimit (v, v + 1.0f, probeView.liveHigh), j);
                }
        }

        g.setColour (accentColour.withAlpha ((juce::uint8) 166));
        const float y = (float) wf.getBottom() - 4.0f;
        for (int i = 0; i < segments.count; ++i)
        {
            const auto [a, b] = segments.segments[(size_t) i];
            if (! (a < b))
                continue;
            g.drawLine (xOf (a), y, xOf (b), y, 1.5f);
            // An end mark within a pixel of the base is left out, as it would run into the base
            // triangle.
            for (float end : { xOf (a), xOf (b) })
                if (std::abs (end - bx) > 1.0f)
                    g.drawLine (end, y - 3.0f, end, y + 1.0f, 1.0f);
        }
    }
    else
    {
        // Counts just the markers inside the trim, because the probe's 0 to 1 is divided among
        // these alone.
        std::vector<double> inside;
        for (int i = 0; i < markerSnapshot.count; ++i)
            if (const auto p = markerSnapshot.positions[(size_t) i]; p >= trimStart && p < trimEnd)
                inside.push_back (p);
        const int n = (int) inside.size();
        g.setColour (accentColour.withAlpha ((juce::uint8) 166));
        for (int i = 0; i < n; ++i)
        {
            // Marker i owns half a step to each side of i / (n - 1). With five markers the third
            // owns 0.375 to 0.625, the first 0 to 0.125 and the last 0.875 to 1. A single marker
            // owns the whole range.
            const float upper = i + 1 == n ? 1.0f : ((float) i + 0.5f) / (float) std::max (n - 1, 1);
            const float lower = i == 0 ? 0.0f : ((float) i - 0.5f) / (float) std::max (n - 1, 1);
            bool reached = false;
            for (int k = 0; k < segments.count; ++k)
            {
                const auto [a, b] = segments.segments[(size_t) k];
                // One overlapping segment is enough; touching at a boundary counts too.
                reached = reached || (a < b && a <= upper && b >= lower);
            }
            const float mx = (float) (wf.getX()
                                      + (int) ((float) ((inside[(size_t) i] - trimStart) / ((double) trimEnd - trimStart))
                                               * (float) span (wf)));
            if (reached && std::abs (mx - bx) > 1.0f)
                g.drawLine (mx, (float) wf.getBottom() - 6.0f, mx, (float) wf.getBottom() - 2.0f, 2.0f);
        }
    }
}

void MaterialWaveformWindow::paintEnvelope (juce::Graphics& g, const Layout& l)
{
    const auto& wf = l.waveform;
    juce::Path upperEnvelope, lowerEnvelope, envelopeFill;
    // Silence has a peak of 0 and is drawn at scale 1, which gives a flat line and avoids a
    // division by zero.
    const float scale = peak > 0.0f ? peak : 1.0f;
    const float centre = (float) centreOf (wf);
    const float h = (float) wf.getHeight();
    std::vector<juce::Point<float>> lower;
    for (int i = 0; i < wf.getWidth(); ++i)
    {
        auto [lo, hi] = columnMinMax (i, wf.getWidth(), true);
        lo = juce::jlimit (-1.0f, 1.0f, lo / scale);
        hi = juce::jlimit (-1.0f, 1.0f, hi / scale);
        // The loudest value reaches 0.46 of the height from the centre, which is 41.4 px in a
        // waveform 90 px high. The threshold lines use the same factor, so they can be read
        // against the curve.
        const juce::Point<float> up ((float) (wf.getX() + i), centre - h * hi * 0.46f);
        const juce::Point<float> down ((float) (wf.getX() + i), centre - h * lo * 0.46f);
        if (i == 0)
        {
            upperEnvelope.startNewSubPath (up);
            lowerEnvelope.startNewSubPath (down);
            envelopeFill.startNewSubPath (up);
        }
        else
        {
            upperEnvelope.lineTo (up);
            lowerEnvelope.lineTo (down);
            envelopeFill.lineTo (up);
        }
        lower.push_back (down);
    }
    // The fill runs along the upper curve from left to right, so the lower points are added
    // backwards to close a simple outline.
    for (auto it = lower.rbegin(); it != lower.rend(); ++it)
        envelopeFill.lineTo (*it);
    if (! lower.empty())
        envelopeFill.closeSubPath();

    g.setColour (neutralOf (this, nalvoui::text, 41));
    g.fillPath (envelopeFill);
    g.setColour (neutralOf (this, nalvoui::text, 184));
    g.strokePath (upperEnvelope, juce::PathStrokeType (1.0f));
    g.strokePath (lowerEnvelope, juce::PathStrokeType (1.0f));
}

// Keeps the waveform and overview as an image, because their paths are costly to build. A moving
// probe makes paint redraw its layers, but this image is then just copied in.
void MaterialWaveformWindow::paintStaticLayer (juce::Graphics& g, const Layout& l)
{
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // Rejects zero, negative and NaN scales before the scale sizes the image and is used as a
    // divisor.
    if (! (scale > 0.0f))
        return;
    // The colours used by paintEnvelope and paintOverview. They are compared with those of the
    // image, so a colour added to either painter belongs in this list as well.
    const std::array<juce::Colour, 4> colours { neutralOf (this, nalvoui::text, 41), neutralOf (this, nalvoui::text, 184),
                                                neutralOf (this, nalvoui::textDim, 71), accentOf (this, nalvoui::accent, 250) };
    auto& layer = staticLayer;
    if (! layer.valid || layer.scale != scale || layer.bounds != getLocalBounds() || layer.trimStart != trimStart
        || layer.trimEnd != trimEnd || layer.colours != colours)
    {
        // The image is kept in physical pixels to stay sharp: 300 px at a scale of 1.5 needs 450.
        const int pw = std::max (1, juce::roundToInt ((float) getWidth() * scale));
        const int ph = std::max (1, juce::roundToInt ((float) getHeight() * scale));
        if (layer.image.getWidth() != pw || layer.image.getHeight() != ph)
            layer.image = juce::Image (juce::Image::ARGB, pw, ph, true);
        else
            layer.image.clear (layer.image.getBounds());
        {
            juce::Graphics lg (layer.image);
            // Lets both painters work in component coordinates although the image has more or
            // fewer pixels.
            lg.addTransform (juce::AffineTransform::scale (scale));
            paintEnvelope (lg, l);
            paintOverview (lg, l);
        }
        layer = { layer.image, scale, getLocalBounds(), trimStart, trimEnd, colours, true };
    }
    g.setOpacity (1.0f);   // an image takes the alpha of the colour last set
    g.drawImageTransformed (layer.image, juce::AffineTransform::scale (1.0f / scale));
}

// Shows the whole material whatever the trim is, with a 3 px bar every 4 px. Each bar takes its
// level from its first pixel column.
void MaterialWaveformWindow::paintOverview (juce::Graphics& g, const Layout& l)
{
    const auto& ov = l.overview;
    const float scale = peak > 0.0f ? peak : 1.0f;
    juce::Path bars;
    for (int i = 0; i < ov.getWidth(); i += 4)
    {
        auto [lo, hi] = columnMinMax (i, ov.getWidth(), false);
        lo = juce::jlimit (-1.0f, 1.0f, lo);
        hi = juce::jlimit (-1.0f, 1.0f, hi);
        const float level = std::max (std::abs (lo), std::abs (hi)) / scale;
        // Near silence gets no bar. Above the limit the level is spread over the full range again:
        // 0.5175 becomes 0.5, which in an overview 12 px high is a half height of 2.88 px.
        if (level < 0.035f)
            continue;
        const float half = std::max (1.0f, (level - 0.035f) / 0.965f * (float) ov.getHeight() * 0.48f);
        bars.addRoundedRectangle ((float) (ov.getX() + i), (float) ov.getHeight() / 2.0f + (float) ov.getY() - half,
                                  3.0f, 2.0f * half, 1.0f);
    }
    g.setColour (neutralOf (this, nalvoui::textDim, 71));
    g.fillPath (bars);

    const int startX = trimX (l, trimStart), endX = trimX (l, trimEnd);
    {
        juce::Graphics::ScopedSaveState saved (g);
        // Draws the same bars a second time, brighter, through a clip over the trim. The added 1
        // includes the column of the end handle.
        g.reduceClipRegion (startX, ov.getY(), endX - startX + 1, ov.getHeight());
        g.setColour (neutralOf (this, nalvoui::text, 184));
        g.fillPath (bars);
    }
    g.setColour (accentOf (this, nalvoui::accent, 250));
    for (int x : { startX, endX })
        g.fillRoundedRectangle ((float) x - 1.0f, (float) ov.getY(), 2.0f, (float) ov.getHeight(), 1.0f);
}

// The live position gets the line and the upper triangle, the base the lower one. They part when
// modulation or an offset moves the live value away from the base.
void MaterialWaveformWindow::paintProbe (juce::Graphics& g, const Layout& l)
{
    const auto& wf = l.waveform;
    const float top = (float) wf.getY(), bottom = (float) wf.getBottom();
    const float lx = liveX (l), bx = baseX (l);
    g.setColour (accentOf (this, nalvoui::accent, 250));
    g.drawLine (lx, top + 1.0f, lx, bottom - 1.0f, 1.0f);
    juce::Path marks;
    marks.addTriangle (lx - 3.5f, top + 1.0f, lx + 3.5f, top + 1.0f, lx, top + 7.0f);
    marks.addTriangle (bx - 3.5f, bottom - 1.0f, bx + 3.5f, bottom - 1.0f, bx, bottom - 7.0f);
    g.fillPath (marks);
}

void MaterialWaveformWindow::paintGrains (const Layout& l, juce::Rectangle<int> area)
{
    // No store is set until the first setGrainDisplay call.
    if (grainDisplay == nullptr)
        return;
    const auto& wf = l.waveform;
    const float centre = (float) centreOf (wf);
    const auto text = nalvoui::neutralColourFor (this, nalvoui::text);
    for (const auto& slot : grainDisplay->slots)
    {
        // Which marks are drawn, and how, has to match the signatures in setGrainDisplay. A
        // property used here but not there could change without its columns being repainted.
        if (! (slot.alpha > 0.0f) || slot.grain.layer != shownLayer)
            continue;
        const float x = grainX (wf, slot.grain.position);
        if (! std::isfinite (x) || x + 1.0f < (float) area.getX() || x - 1.0f > (float) area.getRight())
            continue;
        // A level of 1 leaves 2 px free above and below. In a waveform 90 px high, a level of 0.5
        // gives a half height of 21.5 px.
        const float half = ((float) wf.getHeight() - 4.0f) * juce::jlimit (0.0f, 1.0f, slot.grain.level) * 0.5f;
        canvas.fillRect ({ x - 0.75f, centre - half, 1.5f, 2.0f * half }, text.withAlpha (alphaOf (slot.alpha)));
    }
}

void MaterialWaveformWindow::paintMarkersAndHandles (juce::Graphics& g, const Layout& l)
{
    const auto& wf = l.waveform;
    // The segment in which the live probe stands; the marker at its start is highlighted below.
    const auto r = EngineMath::markerSegmentAt (markerSnapshot, liveProbePosition(), trimStart, trimEnd);
    const double width = (double) trimEnd - trimStart;
    for (const auto& point : markers.points)
    {
        if (point.position < trimStart || point.position >= trimEnd)
            continue;
        const float x = (float) (wf.getX() + (int) ((float) ((point.position - trimStart) / width) * (float) span (wf)));
        // Disabled markers are faint, the one the probe plays from is opaque, the rest lie
        // between. Positions are compared with a small tolerance because the segment's start comes
        // from a separate snapshot.
        const float a = ! markers.enabled ? 0.28f
                                          : (r.index >= 0 && std::abs (point.position - r.start) < 1e-10 ? 1.0f : 0.65f);
        g.setColour (accentOf (this, point.automatic ? nalvoui::modulation : nalvoui::accent, alphaOf (a)));
        g.drawLine (x, (float) wf.getY(), x, (float) wf.getBottom(), 0.7f);
        juce::Path tri;
        const float laneBottom = (float) l.markerLane.getBottom();
        tri.addTriangle (x - 3.5f, laneBottom - 7.0f, x + 3.5f, laneBottom - 7.0f, x, laneBottom - 1.0f);
        // Automatic markers have a hollow triangle and confirmed ones a filled one, so they can be
        // told apart by shape as well as by colour.
        if (point.automatic)
            g.strokePath (tri, juce::PathStrokeType (1.0f));
        else
            g.fillPath (tri);
    }

    const auto highlight = nalvoui::accentColourFor (this, nalvoui::modulation);
    const float hx = (float) (l.handleColumn.getX() + l.handleColumn.getWidth() / 2);
    const float centre = (float) centreOf (wf);
    // A threshold of 1 lies at the height of the loudest peak. At 0.5 in a waveform 90 px high the
    // lines are 20.7 px from the centre.
    const float gap = (float) wf.getHeight() * markers.threshold * 0.46f;
    g.setColour (highlight.withAlpha ((juce::uint8) 89));
    g.drawLine (hx, (float) l.handleColumn.getY(), hx, centre, 1.0f);
    g.drawLine ((float) wf.getX(), centre - gap, (float) wf.getRight(), centre - gap, 0.7f);
    // With a gap near 0 both lines would fall on each other and look brighter, so the lower one is
    // left out.
    if (2.0f * gap > 0.5f)
        g.drawLine ((float) wf.getX(), centre + gap, (float) wf.getRight(), centre + gap, 0.7f);
    g.setColour (highlight);
    g.fillRoundedRectangle (hx - 4.0f, centre - gap - 2.0f, 8.0f, 4.0f, 1.0f);

    // Start and length of the spacing slider below the centre. mouseDown and dragSpacing compute
    // the same two values and have to change with them. A window 120 px high gives t = 70 and u =
    // 31.
    const int t = centreOf (wf) + 10;
    const int u = std::max (0, l.handleColumn.getBottom() - t - 4);
    const float y0 = (float) (t - 1 + u);
    // The scale is logarithmic from 25 ms at the bottom to 1000 ms at the top, a factor of 40.
    // With the values above, about 158 ms lies halfway, at y 85.
    const float knobY = y0 - (float) (std::log (markers.minimumLengthMs / 25.0f) / std::log (40.0f)) * (float) (u - 1);
    g.setColour (highlight.withAlpha ((juce::uint8) 89));
    g.drawLine (hx, (float) t, hx, y0, 1.0f);
    g.setColour (highlight);
    g.drawRoundedRectangle (hx - 4.0f, knobY - 2.0f, 8.0f, 4.0f, 1.0f, 1.0f);

    if (dragMode == DragMode::spacing)
    {
        g.setFont (juce::Font (13.0f));
        const auto area = wf.getWidth() > 100 ? juce::Rectangle<int> (wf.getRight() - 100, wf.getBottom() - 14, 100, 14)
                                              : juce::Rectangle<int> (wf.getX(), wf.getBottom() - 14, wf.getWidth(), 14);
        g.drawText ("Min " + shortestText (markers.minimumLengthMs) + " ms", area, juce::Justification::centredRight, false);
    }
}

//==============================================================================
void MaterialWaveformWindow::mouseDown (const juce::MouseEvent& e)
{
    const auto l = getLayout();
    const auto x = e.position.x, y = e.position.y;
    pressPosition = e.position;

    // A right press never starts a drag; it opens the menu when it falls in the marker lane of a
    // loaded material.
    if (e.mods.isRightButtonDown())
    {
        if (hasMaterial && l.markerLane.toFloat().contains (e.position))
            showMarkerMenu();
        return;
    }
    if (! hasMaterial)
    {
        if (onEmptyClicked)
            onEmptyClicked();
        return;
    }

    // Armed on each press, so that the first change of a drag opens a new undo step and the later
    // ones join it.
    firstDragStep = true;
    const int t = centreOf (l.waveform) + 10;
    const int u = std::max (0, l.handleColumn.getBottom() - t - 4);
    const auto inColumnX = x >= (float) l.handleColumn.getX() && x < (float) l.handleColumn.getRight();
    const int startX = trimX (l, trimStart), endX = trimX (l, trimEnd);
    const bool inOverviewY = y >= (float) l.overview.getY() && y < (float) l.overview.getBottom();
    const float lx = liveX (l) - 0.5f, bx = baseX (l) - 0.5f;
    const float top = (float) l.waveform.getY(), bottom = (float) l.waveform.getBottom();

    // The tests run from the small handles to the large areas, and the first hit wins. Slider
    // presses take effect at once, so a click without movement also sets the value.
    if (inColumnX && y >= (float) t && y < (float) (t + u))
    {
        dragMode = DragMode::spacing;
        dragSpacing (y);
    }
    else if (l.handleColumn.toFloat().contains (e.position) && y <= (float) (centreOf (l.waveform) + 2))
    {
        dragMode = DragMode::threshold;
        dragThreshold (y);
    }
    else if (l.markerLane.toFloat().contains (e.position))
    {
        // A press in the lane with no marker close enough starts nothing, and a click alone leaves
        // the marker where it is.
        draggedMarker = markerIndexAt (x);
        dragMode = draggedMarker >= 0 ? DragMode::marker : DragMode::none;
        if (draggedMarker >= 0 && onEditStarted)
            onEditStarted();
    }
    else if (x >= (float) (startX - 3) && x < (float) (startX + 3) && inOverviewY)
    {
        dragMode = DragMode::trimStart;
    }
    else if (x >= (float) (endX - 3) && x < (float) (endX + 3) && inOverviewY)
    {
        dragMode = DragMode::trimEnd;
    }
    else
    {
        const bool onLive = x >= lx - 4.0f && x < lx + 4.0f && y >= top + 1.0f && y < bottom - 1.0f;
        // The base is grabbed in the bottom 8 px, the live line along nearly its whole height.
        // Where both match, the drag starts from the base value.
        const bool onBase = x >= bx - 4.0f && x < bx + 4.0f && y >= bottom - 8.0f && y < bottom;
        if (onLive || onBase)
        {
            dragMode = DragMode::probe;
            dragStartBase = probeView.base;
            dragOriginX = (int) x;
            dragStartLive = onBase ? probeView.base : liveProbePosition();
        }
        else
        {
            dragMode = DragMode::none;
        }
    }

    // Sent before dragTrim, so the owner hears of the start of the edit before the first changed
    // trim value.
    if (dragMode == DragMode::trimStart || dragMode == DragMode::trimEnd || dragMode == DragMode::probe)
        if (onEditStarted)
            onEditStarted();
    if (dragMode == DragMode::trimStart || dragMode == DragMode::trimEnd)
        dragTrim (x);
}

void MaterialWaveformWindow::mouseDrag (const juce::MouseEvent& e)
{
    switch (dragMode)
    {
        case DragMode::trimStart:
        case DragMode::trimEnd: dragTrim (e.position.x); break;
        case DragMode::probe: dragProbe (e.position.x); break;
        case DragMode::threshold: dragThreshold (e.position.y); break;
        case DragMode::spacing: dragSpacing (e.position.y); break;
        case DragMode::marker:
        {
            // A marker moves only once the pointer left the press by 3 px; after that it
            // follows the pointer anywhere, back to where it was grabbed too.
            if (firstDragStep && juce::roundToInt (e.position.getDistanceFrom (pressPosition)) < 3)
                return;
            // setMaterial may have replaced the list with a shorter one during the drag, so the
            // index is checked at each step.
            if (draggedMarker >= 0 && draggedMarker < (int) markers.points.size())
            {
                auto& points = markers.points;
                const auto index = (size_t) draggedMarker;
                // Has to run before the position changes, since it looks for the onset where the
                // marker stood. It is needed just once per drag.
                if (firstDragStep)
                    suppressAutomaticNear (points[index].position);
                // A marker moved by hand counts as confirmed from then on.
                points[index].automatic = false;
                const double p = positionAt (e.position.x);
                // One frame as a fraction of the material: 1001 frames give 0.001. Neighbours stay
                // at least this far apart, which keeps the list sorted and the indices stable
                // while dragging.
                const double d = 1.0 / (double) std::max (materialLength - 1, 2);
                const double lower = index == 0 ? (double) trimStart : points[index - 1].position + d;
                const double upper = index + 1 == points.size() ? std::nextafter ((double) trimEnd, 0.0)
                                                                : points[index + 1].position - d;
                // If the neighbours leave no room, the marker stays where it is; jlimit needs its
                // limits in order.
                if (lower <= upper)
                    points[index].position = juce::jlimit (lower, upper, p);
            }
            notifyMarkersChanged (firstDragStep);
            firstDragStep = false;
            break;
        }
        case DragMode::none: break;
    }
}

void MaterialWaveformWindow::mouseUp (const juce::MouseEvent&)
{
    const bool edited = dragMode != DragMode::none;
    // Reset before the callback, so code that it calls already finds the drag finished. The
    // repaint then removes the length text shown while the spacing is dragged.
    dragMode = DragMode::none;

    if (edited && onEditEnded)
        onEditEnded();

    repaint();
}

void MaterialWaveformWindow::mouseDoubleClick (const juce::MouseEvent& e)
{
    const auto l = getLayout();
    if (! hasMaterial || e.mods.isRightButtonDown() || ! l.markerLane.toFloat().contains (e.position))
        return;
    const int i = markerIndexAt (e.position.x);
    if (i >= 0)
    {
        auto& point = markers.points[(size_t) i];
        // The first double click on an automatic marker confirms it; a confirmed one is removed.
        // On an empty spot a new confirmed marker is added.
        if (point.automatic)
        {
            point.automatic = false;
        }
        else
        {
            // Before the erase, because point refers to the element that is about to go.
            suppressAutomaticNear (point.position);
            markers.points.erase (markers.points.begin() + i);
        }
    }
    else if ((int) markers.points.size() < maximumPoints)
    {
        markers.points.push_back ({ positionAt (e.position.x), false });
        // Dragging limits a marker by its neighbours in the list, so the list has to stay in order
        // of position.
        std::stable_sort (markers.points.begin(), markers.points.end(),
                          [] (const auto& a, const auto& b) { return a.position < b.position; });
    }
    dragMode = DragMode::none;
    notifyMarkersChanged (true);
}

//==============================================================================
void MaterialWaveformWindow::dragTrim (float x)
{
    const auto l = getLayout();
    const float r = juce::jlimit (0.0f, 1.0f, (x - (float) l.overview.getX()) / (float) span (l.overview));
    // The handle being moved stops 0.01 short of the other: with the end at 0.3, dragging the
    // start to 0.5 gives 0.29. The other end does not move.
    if (dragMode == DragMode::trimStart)
        trimStart = std::min (r, trimEnd - 0.01f);
    else
        trimEnd = r < trimStart + 0.01f ? trimStart + 0.01f : r;
    if (onTrimChanged)
        onTrimChanged (trimStart, trimEnd);
    repaint();
}

// Works from the values stored at the press and not from the last step, so rounding does not add
// up and going back restores the old base. The new base is not stored here; the display follows
// when setTrimAndProbe delivers it.
void MaterialWaveformWindow::dragProbe (float x)
{
    const auto l = getLayout();
    const auto s = EngineMath::markerSegmentAt (markerSnapshot, dragStartLive, trimStart, trimEnd);
    float next = dragStartBase;
    if (s.index < 0)
    {
        // Moves by the distance dragged, so grabbing the line slightly off its centre causes no
        // jump. A full waveform width is a change of 1.
        next = juce::jlimit (0.0f, 1.0f, dragStartBase + (x - (float) dragOriginX) / (float) span (l.waveform));
    }
    else
    {
        // The marker position where the drag began, shifted by the pointer's movement and
        // converted to a place in the material.
        const auto u = positionAt ((float) (l.waveform.getX() + (int) (relativeProbePosition (dragStartLive) * (float) span (l.waveform)))
                                   + x - (float) dragOriginX);
        // k is numbered among the markers inside the trim, as it is compared with the segment's
        // index and count, which were taken for the same trim.
        int k = -1, counted = 0;
        double bestDistance = std::numeric_limits<double>::max();
        for (int i = 0; i < markerSnapshot.count; ++i)
        {
            const auto p = markerSnapshot.positions[(size_t) i];
            if (p < trimStart || p >= trimEnd)
                continue;
            if (std::abs (p - u) < bestDistance)
            {
                bestDistance = std::abs (p - u);
                k = counted;
            }
            ++counted;
        }
        // While the pointer is still nearest to the starting marker the base keeps its old value,
        // so small movements do not disturb it.
        if (k != s.index)
        {
            const int n = s.count;
            const float q = (float) std::max (n - 1, 1);
            // Markers share the range evenly whatever their distance: with five of them, marker 3
            // stands for 0.75.
            const float f = n < 2 ? 0.0f : (float) juce::jlimit (0, n - 1, k) / (float) (n - 1);
            const int floorLive = (int) std::floor (dragStartLive);
            bool haveBest = false, bestInside = false;
            float bestBase = dragStartBase, bestGap = 0.0f;
            // The target repeats in each turn, so the turns before, at and after the live value
            // are tried. Each gives the base that leaves the offset between base and live value as
            // it was.
            for (int i = floorLive - 1; i <= floorLive + 1; ++i)
            {
                float v = (float) i + f;
                // A last marker at a whole number would coincide with the first one of the next
                // turn, so it is moved back a quarter step: with five markers 2 becomes 1.9375. In
                // turn 0 the value 1 is kept for the last marker, and the first one moves to
                // 1.0625 instead.
                if (k == n - 1 && i != 0)
                    v -= 0.25f / q;
                if (k == 0 && v == 1.0f)
                    v += 0.25f / q;
                const float candidate = dragStartBase + v - dragStartLive;
                const bool inside = candidate >= 0.0f && candidate <= 1.0f;
                const float gap = std::abs (v - dragStartLive);
                // A base within 0 to 1 beats one outside; among equals the shortest move wins. If
                // none is inside, the nearest is clamped below.
                if (! haveBest || (inside && ! bestInside) || (inside == bestInside && gap < bestGap))
                {
                    haveBest = true;
                    bestInside = inside;
                    bestGap = gap;
                    bestBase = candidate;
                }
            }
            next = juce::jlimit (0.0f, 1.0f, bestBase);
        }
    }
    if (next != probeView.base && onProbeChanged)
        onProbeChanged (next);
    repaint();
}

void MaterialWaveformWindow::reapplyAutomaticMarkers()
{
    // Lets the material work out the automatic markers for the changed threshold or spacing.
    // Without a material the changed setting is still reported.
    if (material != nullptr)
        material->applyAutomaticMarkers (markers);
    notifyMarkersChanged (firstDragStep);
    firstDragStep = false;
}

void MaterialWaveformWindow::dragThreshold (float y)
{
    const auto l = getLayout();
    // The inverse of the line drawn in paintMarkersAndHandles: 20.7 px above the centre of a
    // waveform 90 px high gives 0.5. Anything below the centre gives 0.
    const float t = juce::jlimit (0.0f, 1.0f, ((float) centreOf (l.waveform) - y)
                                                  / std::max ((float) l.waveform.getHeight() * 0.46f, 1.0f));
    // Returning early also leaves firstDragStep set, so the undo step opens with the first real
    // change.
    if (t == markers.threshold)
        return;
    markers.threshold = t;
    reapplyAutomaticMarkers();
}

void MaterialWaveformWindow::dragSpacing (float y)
{
    const auto l = getLayout();
    const int top = centreOf (l.waveform) + 10;
    const int u = std::max (0, l.handleColumn.getBottom() - top - 4);
    // Reverses the knob position from painting. With top = 70 and u = 31, y 85 gives 0.5, and the
    // next line turns this into 158 ms, rounded to whole milliseconds.
    const float t = juce::jlimit (0.0f, 1.0f, ((float) (top + u) - y - 1.0f) / (float) std::max (u - 1, 1));
    const float length = params::roundHalfToEven (25.0f * std::pow (40.0f, t));
    if (length == markers.minimumLengthMs)
        return;
    markers.minimumLengthMs = length;
    reapplyAutomaticMarkers();
}

// Records the detected onsets close to a marker that is being moved or removed, in the suppressed
// list that travels with the markers to applyAutomaticMarkers.
void MaterialWaveformWindow::suppressAutomaticNear (double position)
{
    if (material == nullptr)
        return;
    const double rate = material->asset != nullptr ? material->asset->sampleRate : 44100.0;
    // Half a millisecond as a fraction of the material. At 44100 Hz and 44101 frames this is 22.05
    // frames, or 0.0005.
    const double tolerance = rate * 0.0005 / (double) std::max (materialLength - 1, 1);
    for (const auto& onset : material->onsets)
    {
        if ((int) markers.suppressed.size() >= maximumSuppressed)
            break;
        // Stores the onset's own position and not the marker's, so the search for duplicates can
        // compare exactly.
        if (std::abs (onset.position - position) <= tolerance
            && std::find (markers.suppressed.begin(), markers.suppressed.end(), onset.position) == markers.suppressed.end())
            markers.suppressed.push_back (onset.position);
    }
}

// Common end of each marker edit. The snapshot is rebuilt first, so a callback that leads back
// into this window finds it in step with the markers.
void MaterialWaveformWindow::notifyMarkersChanged (bool newUndoStep)
{
    markerSnapshot = domain::makeMarkerSnapshot (markers);
    if (onMarkersChanged)
        onMarkersChanged (markers, newUndoStep);
    repaint();
}

void MaterialWaveformWindow::showMarkerMenu()
{
    const bool anyAutomatic = std::any_of (markers.points.begin(), markers.points.end(),
                                           [] (const auto& p) { return p.automatic; });
    StylizedMenu menu;
    menu.addItem (1, "Confirm All Auto Markers", anyAutomatic, false);
    // Also offered without markers while the threshold is below 1, since clearing resets the
    // threshold too.
    menu.addItem (2, "Clear All Markers", ! markers.points.empty() || markers.threshold < 1.0f, false);
    // The menu answers later, when the window may be gone or show another material. The safe
    // pointer covers the first case and the copied generation the second.
    juce::Component::SafePointer<MaterialWaveformWindow> safeThis (this);
    const auto generation = menuGeneration;
    menu.showMenuAsync (StylizedMenu::optionsFor (this), [safeThis, generation] (int id)
    {
        if (safeThis != nullptr)
            safeThis->handleMarkerMenuResult (id, generation);
    });
}

void MaterialWaveformWindow::handleMarkerMenuResult (int id, std::uint64_t generation)
{
    // An id of 0 changes nothing, and neither does the answer of a menu opened for an earlier
    // material.
    if (generation != menuGeneration || id == 0)
        return;
    if (id == 1)
    {
        for (auto& p : markers.points)
            p.automatic = false;
    }
    else if (id == 2)
    {
        // Clears the suppressed onsets along with the points and raises the threshold to its
        // maximum, so the marker state starts afresh; the minimum length is kept.
        markers.points.clear();
        markers.suppressed.clear();
        markers.threshold = 1.0f;
    }
    else
    {
        return;
    }
    // One call after the whole change, so undo takes it back in a single step.
    notifyMarkersChanged (true);
}
} // namespace nalvo
