/*
 * Checks how a modulation range is turned into what a control draws: positions from 0 to 1, cut
 * into segments where a wrapping parameter passes an end. The geometry tests fill a display by
 * hand and call setBaseValue, which derives start, end and segments from the base, the raw range
 * and the scale. The fixture tests start one step earlier and let build fill the display from a
 * real model, so they also cover which routes are shown, left out or flagged inactive. Raw ranges
 * stay in depth units; the derived positions are normalised.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/ParameterHost.h"
#include "ui/modulation/ModulationRangeModel.h"

namespace nalvo
{
namespace
{
using Segments = std::vector<ModulationSegment>;

// The last member switches wrapping: this range clamps at its ends, while the next one, otherwise
// equal, carries on from the opposite end.
constexpr params::ParameterRange plainRange { 0.0f, 1.0f, 1.0f, params::RangeCurve::linear, 1.0f, 0 };
constexpr params::ParameterRange wrappingRange { 0.0f, 1.0f, 1.0f, params::RangeCurve::linear, 1.0f, 1 };
// Offsets on this range are divided by its scale of 48 before they are added to the base.
constexpr params::ParameterRange pitchRange { -24.0f, 24.0f, 48.0f, params::RangeCurve::linear, 1.0f, 0 };

// Compares pair by pair, so the same segments in another order fail. The size check returns from
// this helper before an index could run past the shorter list, but it does not stop the calling
// test.
void expectSegments (const Segments& actual, const Segments& expected, const char* what)
{
    ASSERT_EQ (actual.size(), expected.size()) << what;

    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_NEAR (actual[i].first, expected[i].first, 1.0e-5f) << what << " segment " << i;
        EXPECT_NEAR (actual[i].second, expected[i].second, 1.0e-5f) << what << " segment " << i;
    }
}

struct GeometryCase
{
    const char* name;
    params::ParameterRange range;
    // The base is a position from 0 to 1, whereas min and max are offsets in depth units that
    // still have to be divided by the scale.
    float base, min, max;
    float start, end;
    Segments own;
};

TEST (ModulationRangeGeometry, OwnRangePositionsAndSegments)
{
    // Each end is base + offset / scale, then clamped or wrapped. At the top, 0.9 + 0.3 = 1.2
    // clamps to 1.0 or wraps to 0.2, and wrapping needs two segments. The whole-turn case runs
    // from -0.1 to 1.0, a width of 1.1, so one full segment replaces pieces that would overlap,
    // while start and end still report the wrapped 0.9 and 0.0.
    const GeometryCase cases[] = {
        { "clamped at the top", plainRange, 0.9f, 0.0f, 0.3f, 0.9f, 1.0f, { { 0.9f, 1.0f } } },
        { "clamped at the bottom, bipolar", plainRange, 0.1f, -0.4f, 0.2f, 0.0f, 0.3f, { { 0.0f, 0.3f } } },
        { "wraps over the top", wrappingRange, 0.9f, 0.0f, 0.3f, 0.9f, 0.2f, { { 0.9f, 1.0f }, { 0.0f, 0.2f } } },
        { "wraps under the bottom", wrappingRange, 0.2f, -0.5f, -0.1f, 0.7f, 0.1f, { { 0.7f, 1.0f }, { 0.0f, 0.1f } } },
        { "wrapping, inside one turn", wrappingRange, 0.3f, -0.1f, 0.2f, 0.2f, 0.5f, { { 0.2f, 0.5f } } },
        { "wrapping, spans a whole turn", wrappingRange, 0.5f, -0.6f, 0.5f, 0.9f, 0.0f, { { 0.0f, 1.0f } } },
        { "semitone units", pitchRange, 0.5f, 0.0f, 12.0f, 0.5f, 0.75f, { { 0.5f, 0.75f } } },
        { "no range collapses at the base", plainRange, 0.4f, 0.0f, 0.0f, 0.4f, 0.4f, { { 0.4f, 0.4f } } },
    };

    for (const auto& c : cases)
    {
        ModulationDisplay display;
        display.targetRange = c.range;
        display.depthScale = c.range.offsetScale;
        display.rangeMinimum = c.min;
        display.rangeMaximum = c.max;

        // Range, scale and offsets have to be set before this call, since it computes the
        // positions and segments at once from what the display holds.
        ModulationRangeModel::setBaseValue (display, c.base);

        EXPECT_EQ (display.baseValue, c.base) << c.name;
        EXPECT_NEAR (display.rangeStart, c.start, 1.0e-5f) << c.name;
        EXPECT_NEAR (display.rangeEnd, c.end, 1.0e-5f) << c.name;
        expectSegments (display.ownSegments, c.own, c.name);
        EXPECT_LT (display.rangeStart, 1.0f) << c.name;
    }
}

TEST (ModulationRangeGeometry, OtherRangesAreRebasedInOrder)
{
    ModulationDisplay display;
    display.targetRange = wrappingRange;
    // At base 0.8 the first range reaches 1.1 and splits in two, while the second stays within 0.7
    // to 0.9. The result follows the order of this list and not the position on the track, so the
    // piece starting at 0.0 comes before the one starting at 0.7.
    display.otherRanges = { { 0.0f, 0.3f }, { -0.1f, 0.1f } };

    ModulationRangeModel::setBaseValue (display, 0.8f);
    expectSegments (display.otherSegments, { { 0.8f, 1.0f }, { 0.0f, 0.1f }, { 0.7f, 0.9f } }, "base 0.8");

    // Re-basing replaces the segments rather than adding to them.
    ModulationRangeModel::setBaseValue (display, 0.5f);
    expectSegments (display.otherSegments, { { 0.5f, 0.8f }, { 0.4f, 0.6f } }, "base 0.5");
}

TEST (ModulationRangeGeometry, SplitTakesRangesGivenBackwardsAndIgnoresNonFiniteEnds)
{
    const auto swapped = splitModulationRange (plainRange, 0.7f, 0.2f);
    ASSERT_EQ (swapped.count, 1);
    EXPECT_EQ (swapped.segments[0], (ModulationSegment { 0.2f, 0.7f }));

    // With a NaN end the count is zero, so a caller looping up to count has no NaN coordinate to
    // draw.
    EXPECT_EQ (splitModulationRange (wrappingRange, std::numeric_limits<float>::quiet_NaN(), 0.5f).count, 0);
}

//==============================================================================
/** A modulation model on the real parameter catalogue. Target 13 is "fracture_magnify":
    range -1..1 with maximum depth and unit 2, no wrap. */
struct RangeModelFixture : ::testing::Test
{
    static constexpr ModulationTarget target = 13;

    // Declared before the model, which is built from the host's parameters and undo manager and so
    // has to be destroyed first.
    test::ParameterHost host;
    ModulationModel model { host.parameters, host.undoManager };

    // Read from the model instead of written as a number, so the expectations follow whatever
    // default the catalogue gives the parameter.
    float base() const { return model.getBaseValue (target); }
};

TEST_F (RangeModelFixture, WithoutAnAssignmentOnlyTheTargetIsShown)
{
    const auto display = ModulationRangeModel::build (model, target, std::nullopt, true);

    EXPECT_FALSE (display.hasAssignment);
    EXPECT_FALSE (display.inactive);
    EXPECT_TRUE (display.bipolar);
    EXPECT_EQ (display.depthScale, 2.0f);
    EXPECT_EQ (display.targetRange.minimum, -1.0f);
    EXPECT_EQ (display.baseValue, base());
    // The own range does not vanish without a route: it becomes a zero-width segment that still
    // marks the base.
    expectSegments (display.ownSegments, { { base(), base() } }, "collapsed");
    EXPECT_TRUE (display.otherRanges.empty());
}

TEST_F (RangeModelFixture, TheFocusedRouteIsDrawnAndNeverCountedAmongTheOthers)
{
    model.setRange ({ 6, target }, { -0.2f, 0.4f });
    model.setRange ({ 0, target }, { 0.0f, 1.0f });

    const auto display = ModulationRangeModel::build (model, target, ModulationAssignment { 6, target }, true);

    EXPECT_TRUE (display.hasAssignment);
    EXPECT_FALSE (display.inactive);
    EXPECT_TRUE (display.bipolar);
    EXPECT_FALSE (display.inverted);
    EXPECT_EQ (display.rangeMinimum, -0.2f);
    EXPECT_EQ (display.rangeMaximum, 0.4f);
    // The raw maximum of 0.4 is divided by the depth scale of 2, which gives 0.2 above the base.
    EXPECT_NEAR (display.rangeEnd, base() + 0.2f, 1.0e-6f);
    ASSERT_EQ (display.otherRanges.size(), 1u);
    EXPECT_EQ (display.otherRanges[0], (std::pair<float, float> { 0.0f, 1.0f }));
    // The other route reaches 1.0 / 2 = 0.5 above the base, cut off at 1 because this target
    // clamps.
    expectSegments (display.otherSegments, { { base(), juce::jmin (1.0f, base() + 0.5f) } }, "other");

    // The last argument decides whether other routes are collected; with false the list stays
    // empty although slot 0 still has its route.
    EXPECT_TRUE (ModulationRangeModel::build (model, target, ModulationAssignment { 6, target }, false).otherRanges.empty());
}

TEST_F (RangeModelFixture, BypassedRoutesAndBypassedModulatorsAreLeftOutOfTheOthers)
{
    // The three maxima differ so that the one surviving entry can be traced to slot 0.
    model.setRange ({ 0, target }, { 0.0f, 0.5f });
    model.setRange ({ 1, target }, { 0.0f, 0.6f });
    model.setRange ({ 2, target }, { 0.0f, 0.7f });
    model.setAssignmentBypassed ({ 1, target }, true);
    model.setModulatorBypassed (2, true);

    const auto display = ModulationRangeModel::build (model, target, std::nullopt, true);

    ASSERT_EQ (display.otherRanges.size(), 1u);
    EXPECT_EQ (display.otherRanges[0].second, 0.5f);
}

TEST_F (RangeModelFixture, TheFocusedRouteIsInactiveWhenItOrItsModulatorIsBypassed)
{
    const ModulationAssignment focused { 6, target };
    model.setRange (focused, { 0.0f, 0.5f });
    EXPECT_FALSE (ModulationRangeModel::build (model, target, focused, true).inactive);

    model.setAssignmentBypassed (focused, true);
    EXPECT_TRUE (ModulationRangeModel::build (model, target, focused, true).inactive);

    // The route's own bypass is lifted first, so the last expectation rests on the modulator's
    // bypass alone.
    model.setAssignmentBypassed (focused, false);
    model.setModulatorBypassed (6, true);
    EXPECT_TRUE (ModulationRangeModel::build (model, target, focused, true).inactive);
}

TEST_F (RangeModelFixture, ASourceThatMayNoLongerDriveTheTargetShowsItsRouteInactive)
{
    const ModulationAssignment focused { 6, target };
    model.setRange (focused, { 0.0f, 0.5f });

    // In evolution mode a source drives grain-level targets only; magnify is not one.
    auto evolution = model.getModulatorConfig (6).evolution;
    evolution.enabled = true;
    model.setEvolutionSettings (6, evolution);
    // The route has to survive the switch: this is about a stored route without effect, not about
    // a removed one.
    ASSERT_TRUE (model.hasAssignment (focused));

    const auto display = ModulationRangeModel::build (model, target, focused, true);
    EXPECT_TRUE (display.hasAssignment);
    EXPECT_TRUE (display.inactive);
}

TEST_F (RangeModelFixture, AnInvertedUnipolarRouteIsReportedAsSuch)
{
    const ModulationAssignment focused { 6, target };
    // A negative amount becomes the range -0.6 to 0.0, so zero is the maximum here. The lower end
    // lies 0.6 / 2 = 0.3 below the base, and no lower than 0.
    model.setAmount (focused, -0.6f);

    const auto display = ModulationRangeModel::build (model, target, focused, false);
    EXPECT_TRUE (display.inverted);
    EXPECT_FALSE (display.bipolar);
    EXPECT_EQ (display.rangeMinimum, -0.6f);
    EXPECT_EQ (display.rangeMaximum, 0.0f);
    EXPECT_NEAR (display.rangeStart, juce::jmax (0.0f, base() - 0.3f), 1.0e-6f);
}

TEST_F (RangeModelFixture, APitchRouteOfTwelveSemitonesReachesAQuarterAboveTheBase)
{
    constexpr ModulationTarget pitch = 15;   // fracture pitch, -24..24 semitones
    model.setRange ({ 6, pitch }, { 0.0f, 12.0f });

    const auto display = ModulationRangeModel::build (model, pitch, ModulationAssignment { 6, pitch }, false);
    EXPECT_EQ (display.depthScale, 48.0f);
    // Tested as a distance, 12 / 48 = 0.25, so the result does not depend on the pitch parameter's
    // default as long as the range is not clamped.
    EXPECT_NEAR (display.rangeEnd - display.baseValue, 0.25f, 1.0e-6f);
}
} // namespace
} // namespace nalvo
