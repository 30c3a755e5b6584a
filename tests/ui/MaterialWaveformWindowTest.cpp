/*
 * Drives a MaterialWaveformWindow with hand-built mouse events and checks the marker states, probe
 * values and edit counts that it reports. The fixture routes the window's callbacks into lists and
 * counters, load() shows a marker set over a shared test material, and small helpers play presses,
 * drags, releases and double clicks. Pixel positions are worked out from one fixed window size, so
 * a change to that size or to the layout moves the coordinates written in the tests. The callbacks
 * feed nothing back into the window, so a later step of a test builds on the state that the window
 * itself kept from the step before.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "ui/editor/GrainDisplayStore.h"
#include "ui/workbench/MaterialWaveformWindow.h"

namespace nalvo
{
namespace
{
using test::leftButton;
using test::rightButton;
using DragMode = MaterialWaveformWindow::DragMode;

/** A one-second material at 44.1 kHz with three onsets of different strength. */
std::shared_ptr<const PreparedMaterial> makeMaterial()
{
    auto material = std::make_shared<PreparedMaterial>();
    material->asset = new domain::MaterialAsset();
    // 44101 frames enclose 44100 intervals, exactly one second at this rate; a quarter of that
    // span is frame 11025.
    material->asset->buffer.setSize (2, 44101);
    material->asset->buffer.clear();
    material->asset->sampleRate = 44100.0;
    // The two extremes differ in size, so a swapped minimum and maximum, or a peak taken from the
    // wrong side, shows up in the column test.
    material->overviewMinimum.assign (1000, -0.5f);
    material->overviewMaximum.assign (1000, 0.25f);
    // The strengths lie strictly between 0 and 1, so a threshold of 0 lets the three onsets
    // through and a threshold of 1 lets none through.
    material->onsets = { { 0.25, 0.8f }, { 0.5, 0.4f }, { 0.75, 0.9f } };
    return material;
}

juce::MouseEvent event (juce::Component& c, juce::Point<float> at, juce::Point<float> down, juce::ModifierKeys mods,
                        int clicks = 1)
{
    const auto time = juce::Time::getCurrentTime();
    // The current point and the press point are passed separately because a drag is judged by its
    // distance from the press. The press time equals the event time, so no test depends on how
    // long a button was held.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), at, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &c, &c, time, down, time, clicks, false);
}

/** 222 x 100: waveform (5, 15, 200, 70), marker lane (5, 3, 200, 12), handle column (205, 15, 12, 70),
    overview (5, 85, 212, 12); centre 50, spacing area 60..81. */
struct Window : ::testing::Test
{
    Window()
    {
        window.setBounds (0, 0, 222, 100);
        window.setOnMarkersChanged ([this] (const domain::MaterialMarkerState& m, bool step)
        {
            sent.push_back (m);
            steps.push_back (step);
        });
        window.setOnProbeChanged ([this] (float b) { bases.push_back (b); });
        window.setOnEditStarted ([this] { ++editsStarted; });
        window.setOnEmptyClicked ([this] { ++emptyClicks; });
    }

    // Also resets the trim to the full range, so a test that needs a narrower view must call
    // setTrimAndProbe after this. The length matches the 44101 frames of the test buffer.
    void load (std::vector<domain::MaterialMarkerPoint> points, bool enabled = true)
    {
        domain::MaterialMarkerState m;
        m.points = std::move (points);
        m.enabled = enabled;
        window.setHasMaterial (true);
        window.setMaterial (m, material);
        window.setPeaks (material->overviewMinimum, material->overviewMaximum);
        window.setMaterialLength (44101);
        window.setTrimAndProbe (0.0f, 1.0f, {});
    }

    void press (juce::Point<float> p, juce::ModifierKeys mods = leftButton) { window.mouseDown (event (window, p, p, mods)); }
    // The second argument must be the point given to press(), since the event carries it as the
    // mouse-down position from which distance is measured.
    void dragTo (juce::Point<float> p, juce::Point<float> from) { window.mouseDrag (event (window, p, from, leftButton)); }
    void release (juce::Point<float> p) { window.mouseUp (event (window, p, p, leftButton)); }
    void doubleClick (juce::Point<float> p) { window.mouseDoubleClick (event (window, p, p, leftButton, 2)); }

    /** The x of a position in the zoomed view, as markers are drawn. */
    float xOf (double position) const { return (float) (5 + (int) ((float) position * 199.0f)); }

    // One instance serves the whole test, so calling load() again passes the same pointer; a test
    // that wants a change of material makes a second one.
    std::shared_ptr<const PreparedMaterial> material = makeMaterial();
    MaterialWaveformWindow window;
    std::vector<domain::MaterialMarkerState> sent;
    std::vector<bool> steps;
    std::vector<float> bases;
    int editsStarted = 0, emptyClicks = 0;
};

TEST_F (Window, TrimIsKeptInRangeWithAMinimumWidth)
{
    // An end before the start is pushed to 0.001 past it: 0.5 and 0.2 become 0.5 and 0.501. The
    // start wins and stays where it was asked to be.
    window.setTrimAndProbe (0.5f, 0.2f, {});
    EXPECT_FLOAT_EQ (window.getTrimStart(), 0.5f);
    EXPECT_FLOAT_EQ (window.getTrimEnd(), 0.501f);
    window.setTrimAndProbe (-1.0f, 2.0f, {});
    EXPECT_FLOAT_EQ (window.getTrimStart(), 0.0f);
    EXPECT_FLOAT_EQ (window.getTrimEnd(), 1.0f);
}

TEST_F (Window, NarrowWindowHasAnEmptyWaveformButSafeMappings)
{
    load ({ { 0.3, false } });
    // The side margins and the handle column take 22 pixels (222 - 200), so a width of 20 leaves
    // nothing for the waveform. Mapping, hit testing and painting must then cope with a width of
    // zero.
    window.setBounds (0, 0, 20, 40);
    EXPECT_EQ (window.getLayout().waveform.getWidth(), 0);
    EXPECT_EQ (window.positionAt (0.0f), 0.0);
    EXPECT_LT (window.positionAt (100.0f), 1.0) << "the end of the trim is never a position";
    EXPECT_EQ (window.markerIndexAt (5.0f), 0);
    juce::Image image (juce::Image::ARGB, 20, 40, true);
    juce::Graphics g (image);
    window.paintEntireComponent (g, true);
}

TEST_F (Window, WithoutMaterialALeftClickAsksForAFile)
{
    press ({ 50, 50 });
    // A right press in the marker lane must not count as a request for a file, so the counter
    // stays at 1.
    press ({ 50, 8 }, rightButton);
    EXPECT_EQ (emptyClicks, 1);
    EXPECT_EQ (editsStarted, 0);
}

TEST_F (Window, DoubleClicksAddConfirmAndRemoveMarkers)
{
    load ({ { 0.25, true }, { 0.75, false } });

    doubleClick ({ xOf (0.25), 8 });
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_FALSE (sent.back().points[0].automatic) << "an automatic marker is confirmed";

    // The first double click only changed a flag, so there are still two markers here and this
    // removal leaves one.
    doubleClick ({ xOf (0.75), 8 });
    ASSERT_EQ (sent.back().points.size(), 1u) << "a confirmed marker is removed";
    ASSERT_EQ (sent.back().suppressed.size(), 1u);
    EXPECT_EQ (sent.back().suppressed[0], 0.75) << "its onset cannot come back";

    // x 105 is 100 pixels into the lane, or 100 / 199 = 0.5025 of the view, within the 0.01
    // tolerance. Two points are expected because the window remembers the removal: 2 - 1 + 1.
    doubleClick ({ 105, 8 });
    ASSERT_EQ (sent.back().points.size(), 2u);
    EXPECT_NEAR (sent.back().points[1].position, 0.5, 0.01);
    EXPECT_FALSE (sent.back().points[1].automatic);
    EXPECT_EQ (steps, (std::vector<bool> { true, true, true }));

    doubleClick ({ 105, 50 });   // outside the marker lane
    EXPECT_EQ (sent.size(), 3u);
}

TEST_F (Window, RemovedOnsetStaysAwayAtTheNextThresholdChange)
{
    load ({ { 0.75, false } });
    doubleClick ({ xOf (0.75), 8 });
    // Threshold 0 admits the three onsets, and the one at 0.75 is then held back by the
    // suppression entry that the double click stored.
    press ({ 210, 50 });   // threshold handle at the centre: threshold 0
    ASSERT_FALSE (sent.empty());
    std::vector<double> positions;
    for (const auto& p : sent.back().points)
        positions.push_back (p.position);
    EXPECT_EQ (positions, (std::vector<double> { 0.25, 0.5 }));
}

TEST_F (Window, MarkerDragWaitsThreePixelsThenStaysBetweenItsNeighbours)
{
    load ({ { 0.1, false }, { 0.3, true }, { 0.9, false } });
    window.setTrimAndProbe (0.2f, 0.6f, {});   // 0.1 and 0.9 lie outside the view
    // In the trimmed view 0.3 lies a quarter of the way along: (0.3 - 0.2) / 0.4 = 0.25, and 0.25
    // x 199 cut to 49 gives x 54.
    const juce::Point<float> start { (float) (5 + (int) ((float) ((0.3 - 0.2) / 0.4) * 199.0f)), 8.0f };

    press (start);
    EXPECT_EQ (window.dragMode, DragMode::marker);
    EXPECT_EQ (editsStarted, 1);
    dragTo (start.translated (2, 0), start);
    EXPECT_TRUE (sent.empty());

    dragTo ({ -50, 8 }, start);
    ASSERT_EQ (sent.size(), 1u);
    // The trim is stored as a float, so the expected bound is 0.2f widened to double; a plain 0.2
    // would differ from it in the last digits.
    EXPECT_DOUBLE_EQ (sent[0].points[1].position, (double) 0.2f) << "the trim start bounds it, not the hidden neighbour";
    EXPECT_FALSE (sent[0].points[1].automatic);
    ASSERT_EQ (sent[0].suppressed.size(), 0u) << "no onset lies near 0.3";

    dragTo ({ 400, 8 }, start);
    ASSERT_EQ (sent.size(), 2u);
    // The trim end is exclusive: a marker dragged far past it stops just short of 0.6, still above
    // 0.59.
    EXPECT_LT (sent[1].points[1].position, (double) 0.6f);
    EXPECT_GT (sent[1].points[1].position, 0.59);
    EXPECT_EQ (steps, (std::vector<bool> { true, false })) << "one drag, one undo step";
    release ({ 400, 8 });
    EXPECT_EQ (window.dragMode, DragMode::none);
}

TEST_F (Window, AMovedMarkerCanComeBackToWhereItWasGrabbed)
{
    load ({ { 0.2, false }, { 0.5, false }, { 0.8, false } });
    const juce::Point<float> grab { xOf (0.5), 8.0f };

    press (grab);
    // x 144 maps to 139 / 199, about 0.70, which is clear of the neighbour at 0.8, so the marker
    // moves freely here.
    dragTo (grab.translated (40, 0), grab);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_GT (sent.back().points[1].position, 0.6);

    // The dead zone is only the start of the drag: back within 3 px of the grab it follows.
    dragTo (grab.translated (1, 0), grab);
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_DOUBLE_EQ (sent.back().points[1].position, window.positionAt (grab.x + 1.0f));
    EXPECT_EQ (steps, (std::vector<bool> { true, false }));
    release (grab);
}

TEST_F (Window, ATwoFrameMaterialKeepsCrowdedMarkersWhereTheyAre)
{
    load ({ { 0.2, false }, { 0.4, false }, { 0.6, false } });
    window.setMaterialLength (2);   // one frame is half the material: no room between neighbours
    const juce::Point<float> start { xOf (0.4), 8.0f };
    press (start);
    // With half the material as the gap, the marker would have to sit at 0.7 or later and at 0.1
    // or earlier at once. No such place exists, so it keeps 0.4 instead of being clamped into a
    // reversed range.
    dragTo ({ 10, 8 }, start);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].points[1].position, 0.4);
    EXPECT_FALSE (sent[0].points[1].automatic);

    juce::Image image (juce::Image::ARGB, 222, 100, true);
    juce::Graphics g (image);
    window.paintEntireComponent (g, true);
}

TEST_F (Window, ThresholdHandleClampsBelowCentreAndOneLeavesNoAutomaticMarkers)
{
    load ({});
    press ({ 210, 52 });
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].threshold, 0.0f);
    EXPECT_EQ (sent[0].points.size(), 3u);

    dragTo ({ 210, 80 }, { 210, 52 });
    EXPECT_EQ (sent.size(), 1u) << "still 0: nothing to send";

    // A pointer above the window clamps to the full threshold. This is the second message of the
    // same press, hence the step flag is false.
    dragTo ({ 210, 0 }, { 210, 52 });
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[1].threshold, 1.0f);
    EXPECT_TRUE (sent[1].points.empty());
    EXPECT_EQ (steps, (std::vector<bool> { true, false }));
}

TEST_F (Window, SpacingHandleRunsFrom25To1000Milliseconds)
{
    load ({});
    press ({ 210, 61 });
    // Dragging below the spacing area clamps to the shortest length, and its top edge at y 60
    // gives the longest.
    dragTo ({ 210, 200 }, { 210, 61 });
    EXPECT_EQ (window.getMarkers().minimumLengthMs, 25.0f);
    dragTo ({ 210, 60 }, { 210, 61 });
    EXPECT_EQ (window.getMarkers().minimumLengthMs, 1000.0f);
    EXPECT_EQ (window.dragMode, DragMode::spacing);
    window.setTooltip ("Help.");
    EXPECT_EQ (window.getTooltip(), "Help. Minimum length: 1000 ms (25-1000 ms). Drag up for wider spacing.");
}

TEST_F (Window, ProbeDragsContinuouslyWhenMarkersAreOff)
{
    load ({ { 0.25, false }, { 0.5, false }, { 0.75, false } }, false);
    press ({ 104, 30 });   // the live probe line at 0.5
    ASSERT_EQ (window.dragMode, DragMode::probe);
    // The probe moves by the distance dragged, not to the pointer: 0.5 + 20 / 199 = 0.6005, while
    // the pointer itself lies at 119 / 199 = 0.5980. The tight tolerance tells the two apart.
    dragTo ({ 124, 30 }, { 104, 30 });
    ASSERT_EQ (bases.size(), 1u);
    EXPECT_NEAR (bases[0], 0.5f + 20.0f / 199.0f, 1e-6);
    dragTo ({ 900, 30 }, { 104, 30 });
    EXPECT_EQ (bases.back(), 1.0f);
}

TEST_F (Window, ProbeDragOntoTheLastSectionKeepsTheBaseInRange)
{
    load ({ { 0.2, false }, { 0.5, false }, { 0.8, false } });
    MaterialWaveformWindow::ProbeView view;
    view.base = view.live = view.liveLow = view.liveHigh = 0.0f;
    window.setTrimAndProbe (0.0f, 1.0f, view);
    // With markers on, the line need not stand at the raw base value, so the window is asked where
    // it is drawn before it is grabbed.
    const float x = (float) (5 + (int) (window.relativeProbePosition (0.0f) * 199.0f));
    press ({ x, 30 });
    ASSERT_EQ (window.dragMode, DragMode::probe);
    dragTo ({ 500, 30 }, { x, 30 });
    ASSERT_FALSE (bases.empty());
    EXPECT_GE (bases.back(), 0.0f);
    EXPECT_LE (bases.back(), 1.0f);
    EXPECT_GT (bases.back(), 0.5f) << "the last section is selected";
}

TEST_F (Window, StaleMarkerMenuAnswersAreDropped)
{
    load ({ { 0.25, true }, { 0.5, false } });
    const auto generation = window.menuGeneration;
    window.setMaterial ({}, makeMaterial());   // another material
    EXPECT_GT (window.menuGeneration, generation);
    // The answer carries the generation from before the material changed, so it must not touch the
    // markers of the new one.
    window.handleMarkerMenuResult (2, generation);
    EXPECT_TRUE (sent.empty());

    load ({ { 0.25, true }, { 0.5, false } });
    // A popup menu reports 0 when it is dismissed without a choice, which must change nothing.
    window.handleMarkerMenuResult (0, window.menuGeneration);
    EXPECT_TRUE (sent.empty());
    window.handleMarkerMenuResult (1, window.menuGeneration);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_FALSE (sent[0].points[0].automatic);
    window.handleMarkerMenuResult (2, window.menuGeneration);
    ASSERT_EQ (sent.size(), 2u);
    // Removing the markers also raises the threshold to 1, the value at which no onset yields an
    // automatic marker.
    EXPECT_TRUE (sent[1].points.empty());
    EXPECT_EQ (sent[1].threshold, 1.0f);
}

TEST_F (Window, AnotherMaterialEndsTheGesture)
{
    load ({});
    press ({ 210, 61 });
    ASSERT_EQ (window.dragMode, DragMode::spacing);
    // The markers are unchanged and the new material has equal content, so it is the different
    // object alone that ends the drag.
    window.setMaterial (window.getMarkers(), makeMaterial());
    EXPECT_EQ (window.dragMode, DragMode::none);
}

TEST_F (Window, GrainsOfTheShownLayerAreTracked)
{
    load ({});
    GrainDisplayStore store;
    store.slots[3].grain.grainId = 7;
    store.slots[3].grain.layer = 2;
    store.slots[3].alpha = 0.3f;
    window.setGrainDisplay (store, 4);
    EXPECT_FALSE (window.grainsShown);
    window.setGrainDisplay (store, 2);
    EXPECT_TRUE (window.grainsShown);
    // A slot with zero alpha no longer counts as a visible grain, even though its id and layer are
    // still filled in.
    store.slots[3].alpha = 0.0f;
    window.setGrainDisplay (store, 2);
    EXPECT_FALSE (window.grainsShown);
}

TEST_F (Window, ColumnsReadTheOverviewsInAscendingOrder)
{
    load ({});
    const auto [lo, hi] = window.columnMinMax (0, 10, false);
    EXPECT_EQ (lo, -0.5f);
    EXPECT_EQ (hi, 0.25f);
    // The peak is the larger magnitude of the two overviews: 0.5 from the minimum beats 0.25 from
    // the maximum.
    EXPECT_EQ (window.getPeak(), 0.5f);
}

TEST_F (Window, EmptyOverviewsPaintTheEmptyState)
{
    // No overviews yet: the window reads no envelope and shows its empty hint, text across the
    // middle of the frame.
    window.setHasMaterial (true);
    juce::Image image (juce::Image::ARGB, 222, 100, true);
    {
        // The inner scope ends the Graphics object before the pixels are read.
        juce::Graphics g (image);
        window.paintEntireComponent (g, true);
    }

    int inked = 0;
    // Twelve rows around the middle line y 50, with the left and right ends skipped so that the
    // border adds nothing to the count.
    for (int y = 44; y < 56; ++y)
        for (int x = 20; x < 200; ++x)
            inked += image.getPixelAt (x, y).getBrightness() > 0.25f ? 1 : 0;

    EXPECT_GT (inked, 50) << "the hint text";
    EXPECT_LT (image.getPixelAt (111, 20).getBrightness(), 0.1f) << "no waveform above it";
}
} // namespace
} // namespace nalvo
