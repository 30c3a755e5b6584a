/*
 * Checks the defaults of the snapshot structs and two records that a writer shares with readers:
 * the last trigger of a layer and the modulation display values. For the display values, set()
 * changes a working record, publish() makes it visible, and read() returns a copy that says
 * whether it is complete. The last test runs read() on a second thread against set() and
 * publish(), using records whose fields follow from one round number so that a mixed copy can be
 * recognised. In positions and modulated values, -1 means that there is nothing to show.
 */
#include "engine/EngineSnapshots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace nalvo
{
namespace
{
    using Record = ModulationDisplayValues::Record;

    // Gives each slot its own value, so a test can tell slots apart: a contribution of 0.01 and a
    // restart of 3 become 13.01 and 16 in slot 13. Slots outside the mask are filled too, which
    // lets the tests see them being dropped.
    Record recordWith (float modulated, float base, std::uint16_t mask, float contribution, int restart)
    {
        Record r;
        r.modulated = modulated;
        r.base = base;
        r.sourceMask = mask;
        for (int k = 0; k < ModulationDisplayValues::numSlots; ++k)
        {
            r.contribution[(size_t) k] = contribution + (float) k;
            r.sourceRestartCount[(size_t) k] = restart + k;
        }
        return r;
    }
} // namespace

TEST (EngineSnapshots, DefaultParameterSnapshot)
{
    const EngineParameterSnapshot s;
    EXPECT_FALSE (s.valid);
    EXPECT_EQ (s.density, 0.5f);
    EXPECT_EQ (s.character, 0.5f);
    EXPECT_EQ (s.fractureWidth, 1.0f);
    EXPECT_EQ (s.tempoBpm, 120.0);

    for (const auto& layer : s.layers)
    {
        // This default has no exact binary form, so it is compared within a few units in the last
        // place. The values above are exact and can use plain equality.
        EXPECT_FLOAT_EQ (layer.fragmentMs, 158.11388f);
        EXPECT_EQ (layer.shape, 3);
    }

    for (int l = 0; l < EngineParameterSnapshot::numLayers; ++l)
    {
        EXPECT_EQ (s.end[(size_t) l], 0.0f);
        EXPECT_EQ (s.gain[(size_t) l], 0.0f);
        EXPECT_EQ (s.root[(size_t) l], 0);
    }
}

TEST (EngineSnapshots, DisplayDefaultsShowAnEmptyEngine)
{
    const KeyStateSnapshot keys;
    EXPECT_EQ (keys.lastNote, -1);
    EXPECT_FALSE (keys.keyDown[60]);

    const SchedulerDisplaySnapshot scheduler;
    EXPECT_EQ (scheduler.intervalSeconds, 0.125);
    EXPECT_EQ (scheduler.barSeconds, 1.0);
    EXPECT_FALSE (scheduler.hasNote);

    const ModulatorDisplaySnapshot modulators;
    for (const auto& entry : modulators.entries)
        EXPECT_EQ (entry.position, -1.0f);

    // Large record: build it on the heap as the engine's buffers hold it.
    const auto grains = std::make_unique<GrainDisplaySnapshot>();
    // The list is empty, yet the entries behind the count must hold their defaults as well, here
    // at index 127.
    EXPECT_EQ (grains->count, 0);
    for (float phase : grains->grains[127].shapePhase)
        EXPECT_EQ (phase, -1.0f);
    EXPECT_EQ (grains->layers[5].probePosition, 0.5f);
    EXPECT_FALSE (grains->layers[5].hasMaterial);
}

TEST (EngineSnapshots, LayerTriggerCountsEachGrainAndResetsOnMaterialChange)
{
    LayerTriggerInfo info;
    EXPECT_EQ (info.read().position, -1.0f);
    EXPECT_EQ (info.triggerCount.load(), 0);

    LayerTrigger grain;
    grain.position = 0.25f;
    grain.regionPosition = 0.75f;
    grain.direction = -1;
    grain.pan = -0.5f;
    grain.rate = 2.0f;
    grain.lengthMs = 80.0f;
    grain.level = 0.6f;
    // Two equal grains in a row must still count as two, so the count follows the calls and not
    // changes of the values.
    info.record (grain);
    info.record (grain);

    EXPECT_EQ (info.triggerCount.load(), 2);
    const auto seen = info.read();
    EXPECT_EQ (seen.position, 0.25f);
    EXPECT_EQ (seen.regionPosition, 0.75f);
    EXPECT_EQ (seen.direction, -1);
    EXPECT_EQ (seen.pan, -0.5f);
    EXPECT_EQ (seen.rate, 2.0f);
    EXPECT_EQ (seen.lengthMs, 80.0f);
    EXPECT_EQ (seen.level, 0.6f);

    info.resetForMaterialChange();
    EXPECT_EQ (info.triggerCount.load(), 0);
    EXPECT_EQ (info.read().position, -1.0f);
}

TEST (ModulationDisplayValues, UndrivenTargetsReadMinusOne)
{
    auto values = std::make_unique<ModulationDisplayValues>();

    // The first target, one in the middle and the last one. The indices 114 and -1 at the end of
    // this test lie just outside.
    for (int t : { 0, 57, 113 })
    {
        const auto r = values->read (t);
        EXPECT_EQ (r.modulated, -1.0f);
        EXPECT_TRUE (r.complete);
    }

    // A record set without contributions is stored and published as undriven.
    values->set (4, recordWith (0.7f, 0.3f, 0, 0.1f, 5));
    values->publish();
    const auto r = values->read (4);
    // An empty mask turns the modulated value 0.7 into -1 but keeps the base value.
    EXPECT_EQ (r.modulated, -1.0f);
    EXPECT_EQ (r.base, 0.3f);
    EXPECT_EQ (r.contribution[0], 0.0f);

    EXPECT_FALSE (values->read (114).complete);
    EXPECT_FALSE (values->read (-1).complete);
}

TEST (ModulationDisplayValues, PublishesOnlyMaskedPairsOfDirtyTargets)
{
    auto values = std::make_unique<ModulationDisplayValues>();
    const std::uint16_t mask = (1u << 0) | (1u << 13);

    values->set (20, recordWith (0.8f, 0.5f, mask, 0.01f, 3));
    EXPECT_EQ (values->read (20).modulated, -1.0f);   // nothing visible before publication

    values->publish();
    const auto r = values->read (20);
    EXPECT_TRUE (r.complete);
    EXPECT_EQ (r.modulated, 0.8f);
    EXPECT_EQ (r.base, 0.5f);
    EXPECT_EQ (r.sourceMask, mask);
    EXPECT_EQ (r.contribution[0], 0.01f);
    EXPECT_EQ (r.sourceRestartCount[0], 3);
    EXPECT_EQ (r.contribution[13], 13.01f);
    EXPECT_EQ (r.sourceRestartCount[13], 16);
    EXPECT_EQ (r.contribution[5], 0.0f);   // not in the mask: not copied
    // recordWith() also filled the slots outside the mask, so this holds only if set() left them
    // out of the working record.
    EXPECT_EQ (r, values->working (20));

    // Bits beyond the 14 slots are dropped.
    values->set (21, recordWith (0.2f, 0.1f, 0xc000, 0.0f, 0));
    values->publish();
    // 0xc000 has only bits 14 and 15 set, so no source remains and the modulated value 0.2 is not
    // shown.
    EXPECT_EQ (values->read (21).sourceMask, 0);
    EXPECT_EQ (values->read (21).modulated, -1.0f);

    // No publish() follows, so the reset has to reach the published records by itself.
    values->reset();
    EXPECT_EQ (values->read (20).modulated, -1.0f);
    EXPECT_EQ (values->read (20).sourceMask, 0);
}

TEST (ModulationDisplayValues, ConcurrentCopiesAreWholeOrMarkedIncomplete)
{
    auto values = std::make_unique<ModulationDisplayValues>();
    constexpr int rounds = 3000;
    constexpr int target = 30;
    std::atomic<bool> done { false };
    std::atomic<bool> mixed { false };
    // Without this count the test would also pass if every copy came back incomplete.
    std::atomic<int> completeCopies { 0 };

    std::thread reader ([&]
    {
        for (bool finished = false; ! finished;)
        {
            // Loaded before the read on purpose: once the flag is true the last publish() is over,
            // so the final copy meets no writer.
            finished = done.load();   // one more look after the writer has finished
            const auto r = values->read (target);

            if (! r.complete)
            {
                if (r.modulated != -1.0f || r.sourceMask != 0)
                    mixed = true;   // an incomplete copy must not carry values
                continue;
            }

            ++completeCopies;

            if (r.modulated == -1.0f)
                continue;   // not yet written

            // Every field of a round n record is derived from n.
            const auto n = (int) r.base;
            bool whole = r.modulated == (float) n * 0.5f && r.sourceMask == 0x3fff;

            for (int k = 0; k < ModulationDisplayValues::numSlots; ++k)
                whole = whole && r.contribution[(size_t) k] == (float) (n + k)
                              && r.sourceRestartCount[(size_t) k] == n * 100 + k;

            if (! whole)
                mixed = true;
        }
    });

    for (int n = 1; n <= rounds; ++n)
    {
        Record r;
        r.modulated = (float) n * 0.5f;
        r.base = (float) n;
        r.sourceMask = 0x3fff;
        for (int k = 0; k < ModulationDisplayValues::numSlots; ++k)
        {
            r.contribution[(size_t) k] = (float) (n + k);
            r.sourceRestartCount[(size_t) k] = n * 100 + k;
        }
        values->set (target, r);
        values->publish();
    }

    done = true;
    reader.join();

    EXPECT_FALSE (mixed.load());
    EXPECT_GT (completeCopies.load(), 0);
    EXPECT_EQ (values->read (target).base, (float) rounds);
}
} // namespace nalvo
