/*
 * Checks the fixed-size records that carry modulator settings: the state a reset bank must be in,
 * how banks, handles and assignments compare, how the target mask stores its bits, and whether a
 * bank survives a push through the triple buffer. The bank tests start from raw memory filled with
 * a known byte and call reset() before they read anything, so a passing result cannot come from
 * memory that happened to be clear. One helper then goes through a slot field by field, while the
 * other tests change single fields and look at the effect.
 */
#include "modulation/ModulationRecords.h"

#include "engine/EngineSnapshots.h"
#include "engine/TripleBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace nalvo;

// The engine's display records size their per-slot and per-target arrays on their own.
static_assert (ModulatorDisplaySnapshot::numSlots == numModulatorSlots);
static_assert (GrainDisplayEntry::numSlots == numModulatorSlots);
static_assert (ModulationDisplayValues::numSlots == numModulatorSlots);
static_assert (ModulationDisplayValues::numTargets == EngineMath::numTargets);

namespace
{
    // The whole object is overwritten after construction, so the constructor's values are gone and
    // the bank has no meaning until reset() has run on it.
    std::unique_ptr<ModulatorSlotBank> makeBankFilledWith (unsigned char byte)
    {
        auto bank = std::make_unique<ModulatorSlotBank>();
        std::memset (static_cast<void*> (bank.get()), byte, sizeof (ModulatorSlotBank));
        return bank;
    }

    // A fatal check in here ends only this call; the caller's loop still goes on to the next slot.
    void expectFreeSlot (const ModulatorSlot& slot, int index)
    {
        SCOPED_TRACE ("slot " + std::to_string (index));
        const auto& config = slot.config;

        EXPECT_FALSE (config.inUse);
        EXPECT_EQ (config.kind, ModulatorKind::random);
        EXPECT_EQ (config.restartCount, 0u);
        EXPECT_FALSE (config.bypassed);
        EXPECT_EQ (config.staticValue, 0.0f);

        EXPECT_EQ (config.random.trigger, 0);
        EXPECT_FALSE (config.random.linked);
        EXPECT_FALSE (config.random.sync);
        EXPECT_EQ (config.random.hz, 1.0f);
        EXPECT_EQ (config.random.smooth, 0.0f);
        EXPECT_EQ (config.random.division, 6);
        EXPECT_TRUE (config.random.distribution.uniform);
        // A NaN left over from the 0xFF fill is not equal to 0.0f, so a single entry that was
        // skipped makes all_of return false.
        EXPECT_TRUE (std::all_of (config.random.distribution.cdf.begin(), config.random.distribution.cdf.end(),
                                  [] (float v) { return v == 0.0f; }));

        EXPECT_EQ (config.shape.trigger, 0);
        EXPECT_EQ (config.shape.loop, 1);
        EXPECT_FALSE (config.shape.sync);
        EXPECT_FALSE (config.shape.step);
        EXPECT_EQ (config.shape.hz, 1.0f);
        EXPECT_EQ (config.shape.phase, 0.0f);
        EXPECT_EQ (config.shape.division, 6);
        EXPECT_EQ (config.shape.grid, 16);

        ShapeCurve ramp;
        ramp.makeDefault();
        EXPECT_TRUE (config.shape.curve == ramp);
        ASSERT_EQ (config.shape.curve.count, 2);
        EXPECT_EQ (config.shape.curve.points[0], (ShapeCurvePoint { 0.0f, 0.0f, 0.0f, 0.5f }));
        EXPECT_EQ (config.shape.curve.points[1], (ShapeCurvePoint { 1.0f, 1.0f, 0.0f, 0.5f }));
        // Points past count must be neutral as well, so leftovers from an earlier curve cannot
        // hide behind a count of 2.
        for (int i = 2; i < ShapeCurve::maxPoints; ++i)
            EXPECT_EQ (config.shape.curve.points[(size_t) i], (ShapeCurvePoint { 0.0f, 0.0f, 0.0f, 0.5f })) << "point " << i;

        EXPECT_FALSE (config.evolution.enabled);
        EXPECT_EQ (config.evolution.advance, 0);
        EXPECT_TRUE (config.evolution.grainLength);
        EXPECT_EQ (config.evolution.wraps, 4);

        for (int t = 0; t < EngineMath::numTargets; ++t)
            EXPECT_EQ (slot.ranges[(size_t) t], (ModulationRange { 0.0f, 0.0f })) << "target " << t;

        EXPECT_TRUE (slot.activeMask.none());
        EXPECT_TRUE (slot.invertedMask.none());
    }
} // namespace

TEST (ModulationRecords, ResetOverwritesEveryFieldWithTheFreeSlotDefaults)
{
    // All bytes 0xFF: every float is NaN and every count huge, so a field that reset forgets
    // shows up below and keeps the two banks from comparing equal.
    auto bank = makeBankFilledWith (0xFF);
    bank->reset();

    EXPECT_EQ (bank->publishCount, 0u);
    for (int s = 0; s < numModulatorSlots; ++s)
        expectFreeSlot (bank->slots[(size_t) s], s);

    // The second bank starts from the opposite bit pattern; equality after both resets shows that
    // the result does not depend on the earlier contents.
    auto zeroed = makeBankFilledWith (0x00);
    zeroed->reset();
    EXPECT_TRUE (*bank == *zeroed);

    // A default-constructed configuration is the same free slot.
    EXPECT_TRUE (bank->slots[0].config == domain::ModulatorConfig {});
}

TEST (ModulationRecords, BankComparesUnequalWhenOneRouteDiffers)
{
    auto a = makeBankFilledWith (0x00);
    auto b = makeBankFilledWith (0x00);
    a->reset();
    b->reset();

    // Slot 13 and target 113 lie at the end of their ranges, so a comparison that stops early
    // would miss the change.
    b->slots[13].ranges[113] = { -0.25f, 0.5f };
    EXPECT_FALSE (*a == *b);

    // Putting the range back to zero leaves the inverted bit as the only difference, so the second
    // check tests the mask by itself.
    b->slots[13].ranges[113] = {};
    b->slots[13].invertedMask.set (113);
    EXPECT_FALSE (*a == *b);
}

TEST (ModulationRecords, BankCrossesTheTripleBufferWhole)
{
    auto buffer = std::make_unique<TripleBuffer<ModulatorSlotBank>>();
    auto bank = makeBankFilledWith (0x00);
    bank->reset();

    auto& user = bank->slots[6];
    user.config.inUse = true;
    user.config.kind = ModulatorKind::shape;
    user.config.restartCount = 3;
    user.config.shape.curve.points[1].y = 0.25f;
    user.ranges[16] = { -12.0f, 12.0f };
    // Bits 16 and 100 lie on different sides of the boundary at 64, so both words of the mask have
    // to cross.
    user.activeMask.set (16);
    user.activeMask.set (100);
    bank->publishCount = 7;

    buffer->push (*bank);
    const auto& received = buffer->latest();

    EXPECT_TRUE (received == *bank);
    // Reading single values back guards against an equality operator that ignores these fields.
    EXPECT_EQ (received.slots[6].config.kind, ModulatorKind::shape);
    EXPECT_TRUE (received.slots[6].activeMask.test (100));
}

TEST (ModulationRecords, IdentifiersCompareMemberWise)
{
    EXPECT_NE ((ModulatorHandle { 7, 1 }), (ModulatorHandle { 7, 2 }));
    EXPECT_NE ((ModulatorHandle { 7, 1 }), (ModulatorHandle { 8, 1 }));
    EXPECT_EQ ((ModulatorHandle { 7, 1 }), (ModulatorHandle { 7, 1 }));

    EXPECT_EQ ((ModulationAssignment { 3, 40 }), (ModulationAssignment { 3, 40 }));
    EXPECT_NE ((ModulationAssignment { 3, 40 }), (ModulationAssignment { 4, 40 }));
    EXPECT_NE ((ModulationAssignment { 3, 40 }), (ModulationAssignment { 3, 41 }));
}

TEST (ModulationRecords, AssignmentsSortByTargetAlone)
{
    std::vector<ModulationAssignment> routes { { 9, 70 }, { 2, 5 }, { 11, 70 }, { 0, 113 }, { 6, 0 } };
    // Both routes to target 70 keep their input order, source 9 before 11, only because the sort
    // is stable; the comparison itself does not rank them.
    std::stable_sort (routes.begin(), routes.end(), ModulationAssignment::lessByTarget);

    const std::vector<ModulationAssignment> expected { { 6, 0 }, { 2, 5 }, { 9, 70 }, { 11, 70 }, { 0, 113 } };
    EXPECT_EQ (routes, expected);

    // Equal targets are equivalent for the ordering even when the sources differ.
    EXPECT_FALSE (ModulationAssignment::lessByTarget ({ 9, 70 }, { 11, 70 }));
    EXPECT_FALSE (ModulationAssignment::lessByTarget ({ 11, 70 }, { 9, 70 }));
}

TEST (ModulationRecords, TargetMaskKeepsEachBitApartAcrossTheWordBoundary)
{
    ModulationTargetMask mask;
    EXPECT_TRUE (mask.none());

    for (int t : { 0, 63, 64, 113 })
        mask.set (t);

    // Testing every target, not just the four that were set, exposes a bit written to the wrong
    // word: 64 landing in the first word would be lost on top of bit 0.
    for (int t = 0; t < EngineMath::numTargets; ++t)
        EXPECT_EQ (mask.test (t), t == 0 || t == 63 || t == 64 || t == 113) << "target " << t;

    mask.clear (63);
    EXPECT_FALSE (mask.test (63));
    EXPECT_TRUE (mask.test (64));

    mask.assign (64, false);
    mask.assign (0, false);
    mask.assign (113, false);
    EXPECT_TRUE (mask.none());

    // Bit 65 is bit 1 of the second word, so choosing the wrong word would make test (1) true.
    mask.assign (65, true);
    EXPECT_TRUE (mask.test (65));
    EXPECT_FALSE (mask.test (1));
}
