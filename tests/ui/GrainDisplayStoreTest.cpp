/*
 * Checks how grains from time-stamped snapshots become fading display slots, and how published
 * modulation records are copied into a display table. In the store tests the snapshot's stamp
 * decides whether its grains are merged, while the second argument of update is the clock behind
 * births, last sightings and fades. The two vary separately, and the stamp has to change whenever
 * new grain content should count. The table tests write records with set, make them visible with
 * publish and copy them with readModulationDisplayTable, in one case while another thread keeps
 * rewriting them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "ui/editor/GrainDisplayStore.h"

namespace nalvo
{
namespace
{
/** A snapshot at a time stamp holding grains with the given ids, in order. */
std::unique_ptr<GrainDisplaySnapshot> snapshotWith (double timeStamp, std::initializer_list<std::uint64_t> ids)
{
    // Takes at most maxGrains ids, since the loop below never compares count with that limit.
    auto s = std::make_unique<GrainDisplaySnapshot>();
    s->timeSeconds = timeStamp;

    for (auto id : ids)
    {
        auto& g = s->grains[(size_t) s->count++];
        g.grainId = id;
        // Spreads the ids over layers 0 to 5: id 7 lands on layer 1, id 9 on layer 3.
        g.layer = (std::int32_t) (id % 6);
        g.position = 0.25f;
        g.level = 0.5f;
    }

    return s;
}

/** A snapshot whose 128 grains have ids first, first + 1, ... */
std::unique_ptr<GrainDisplaySnapshot> fullSnapshot (double timeStamp, std::uint64_t first)
{
    // Pass a first id of at least 1, because a grain with id 0 gets no slot. Calls with 1 and 129
    // give 256 distinct ids, enough to fill a store.
    auto s = std::make_unique<GrainDisplaySnapshot>();
    s->timeSeconds = timeStamp;
    s->count = GrainDisplaySnapshot::maxGrains;

    for (int i = 0; i < GrainDisplaySnapshot::maxGrains; ++i)
        s->grains[(size_t) i].grainId = first + (std::uint64_t) i;

    return s;
}

int slotsInUse (const GrainDisplayStore& store)
{
    int n = 0;

    for (const auto& slot : store.slots)
        n += slot.inUse() ? 1 : 0;

    return n;
}

// Null when no slot holds the id. Do not search for 0, which an empty slot carries and would
// match. The pointer refers to the slot, so after a later update it may describe another grain.
const GrainDisplayStore::Slot* findGrain (const GrainDisplayStore& store, std::uint64_t id)
{
    for (const auto& slot : store.slots)
        if (slot.grain.grainId == id)
            return &slot;

    return nullptr;
}

struct GrainDisplayStoreTest : ::testing::Test
{
    std::unique_ptr<GrainDisplayStore> store = std::make_unique<GrainDisplayStore>();
};

TEST_F (GrainDisplayStoreTest, StartsWithEveryOneOf256SlotsEmpty)
{
    ASSERT_EQ (store->slots.size(), 256u);
    EXPECT_EQ (store->lastSnapshotTime, -1.0);

    for (const auto& slot : store->slots)
    {
        EXPECT_EQ (slot.grain.grainId, 0u);
        EXPECT_EQ (slot.grain.layer, -1);
        EXPECT_EQ (slot.alpha, 0.0f);
        EXPECT_EQ (slot.lastSeenTime, 0.0);
    }

    for (const auto& layer : store->layerDisplay)
    {
        EXPECT_EQ (layer.probePosition, 0.5f);
        EXPECT_FALSE (layer.hasMaterial);
        EXPECT_EQ (layer.layerProbeOffset, 0.0f);
    }
}

TEST_F (GrainDisplayStoreTest, ANewGrainFadesInOver55Milliseconds)
{
    // Stamp 10.0 and clock 2.0 are far apart, so a birth taken from the wrong one would show
    // below.
    store->update (*snapshotWith (10.0, { 7 }), 2.0);
    const auto* slot = findGrain (*store, 7);
    ASSERT_NE (slot, nullptr);
    EXPECT_EQ (slot, &store->slots[0]) << "an empty store hands out slot 0 first";
    // A new grain is visible at once, at 0.3125 of the full 0.55: 0.55 * 0.3125 = 0.171875.
    EXPECT_FLOAT_EQ (slot->alpha, 0.171875f);
    EXPECT_EQ (slot->bornTime, 2.0);

    store->update (*snapshotWith (10.03, { 7 }), 2.03);
    EXPECT_GT (slot->alpha, 0.171875f);
    EXPECT_LT (slot->alpha, 0.55f);

    store->update (*snapshotWith (10.055, { 7 }), 2.055);
    EXPECT_FLOAT_EQ (slot->alpha, 0.55f);
    EXPECT_EQ (slot->bornTime, 2.0) << "a grain seen again keeps its slot and birth";
    EXPECT_EQ (slotsInUse (*store), 1);
}

TEST_F (GrainDisplayStoreTest, AGoneGrainHoldsThenFadesAndFreesItsSlot)
{
    // The two updates are 100 ms apart, longer than the 55 ms fade in, so the grain is at full
    // alpha before it goes missing. Its last sighting is at clock 1.0, and the times below count
    // from there.
    store->update (*snapshotWith (1.0, { 3 }), 0.9);
    const auto last = snapshotWith (1.1, { 3 });
    store->update (*last, 1.0);

    // Repeating the last snapshot only runs the fades.
    store->update (*last, 1.045);
    EXPECT_FLOAT_EQ (store->slots[0].alpha, 0.55f);
    store->update (*last, 1.115);
    // This is 70 ms after the previous check, which still found full alpha. A straight fade of 140
    // ms starting there fits: 0.55 * (1 - 70 / 140) = 0.275, with zero reached at 1.185, just
    // before the next check.
    EXPECT_NEAR (store->slots[0].alpha, 0.275f, 1.0e-5f);
    // A repeated stamp must not renew the sighting, or a stalled snapshot would keep its grains on
    // screen for good.
    EXPECT_EQ (store->slots[0].lastSeenTime, 1.0);

    store->update (*last, 1.19);
    EXPECT_EQ (store->slots[0].alpha, 0.0f);
    EXPECT_FALSE (store->slots[0].inUse());
    EXPECT_EQ (store->slots[0].grain.layer, -1);
    EXPECT_EQ (store->slots[0].bornTime, 0.0);
}

TEST_F (GrainDisplayStoreTest, TheSameSnapshotIsMergedOnceButItsLayerRecordsAlwaysCopied)
{
    auto first = snapshotWith (5.0, { 1 });
    store->update (*first, 1.0);

    // The engine would never change a published snapshot; a copy with new content but the same
    // stamp shows that only the layer records are taken from it.
    auto same = snapshotWith (5.0, { 1, 2 });
    same->layers[4] = { 0.8f, true, 0.1f, -0.2f };
    store->update (*same, 1.02);

    EXPECT_EQ (findGrain (*store, 2), nullptr);
    // Grain 1 is in the repeated snapshot too, yet its sighting stays at 1.0, so known grains are
    // skipped as well as newcomers.
    EXPECT_EQ (store->slots[0].lastSeenTime, 1.0);
    EXPECT_EQ (store->layerDisplay[4].probePosition, 0.8f);
    EXPECT_TRUE (store->layerDisplay[4].hasMaterial);
    EXPECT_EQ (store->layerDisplay[4].layerProbeOffset, 0.1f);
    EXPECT_EQ (store->layerDisplay[4].globalProbeOffset, -0.2f);
    EXPECT_EQ (store->lastSnapshotTime, 5.0);
}

TEST_F (GrainDisplayStoreTest, ANotANumberStampCountsAsNewEveryTime)
{
    // NaN is unequal to everything, itself included, so it can never match the stored stamp and
    // both snapshots are merged.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    store->update (*snapshotWith (nan, { 1 }), 1.0);
    // Only 10 ms have passed, so grain 1 is still held although this snapshot lacks it.
    store->update (*snapshotWith (nan, { 2 }), 1.01);
    EXPECT_NE (findGrain (*store, 1), nullptr);
    EXPECT_NE (findGrain (*store, 2), nullptr);
}

TEST_F (GrainDisplayStoreTest, GrainCountIsClampedToTheSnapshot)
{
    struct Case { int count; int expectedInUse; };

    for (auto c : { Case { -5, 0 }, Case { 0, 0 }, Case { 40, 40 }, Case { 300, 128 } })
    {
        // A new store for each case keeps grains still held from an earlier count out of the next
        // total.
        GrainDisplayStore fresh;
        auto s = fullSnapshot (1.0, 100);
        s->count = c.count;
        fresh.update (*s, 1.0);
        EXPECT_EQ (slotsInUse (fresh), c.expectedInUse) << "count " << c.count;
    }
}

TEST_F (GrainDisplayStoreTest, SlotsHoldTheWholeGrainRecord)
{
    auto s = snapshotWith (1.0, { 42 });
    auto& g = s->grains[0];
    g.layer = 5;
    g.position = 0.625f;
    g.level = 0.75f;
    g.shapePhase[3] = 0.4f;
    g.sourceRestartCount[3] = 17;
    store->update (*s, 1.0);

    const auto& kept = store->slots[0].grain;
    EXPECT_EQ (kept.grainId, 42u);
    EXPECT_EQ (kept.layer, 5);
    EXPECT_EQ (kept.position, 0.625f);
    EXPECT_EQ (kept.level, 0.75f);
    EXPECT_EQ (kept.shapePhase[3], 0.4f);
    EXPECT_EQ (kept.shapePhase[2], -1.0f);
    EXPECT_EQ (kept.sourceRestartCount[3], 17);

    // A later sighting refreshes the record in place.
    auto later = snapshotWith (1.1, { 42 });
    later->grains[0].position = 0.7f;
    // The stamp has moved from 1.0 to 1.1. With the old stamp the new position would be ignored.
    store->update (*later, 1.02);
    EXPECT_EQ (store->slots[0].grain.position, 0.7f);
    EXPECT_EQ (slotsInUse (*store), 1);
}

TEST_F (GrainDisplayStoreTest, AGrainWithIdZeroIsNeverShown)
{
    // Id 0 comes first so that using up a slot for it would show: grain 9 must still land in slot
    // 0.
    store->update (*snapshotWith (1.0, { 0, 9 }), 1.0);
    EXPECT_EQ (slotsInUse (*store), 1);
    EXPECT_EQ (store->slots[0].grain.grainId, 9u);

    for (const auto& slot : store->slots)
        EXPECT_TRUE (slot.inUse() || slot.alpha == 0.0f);

    // Nor does it push a real grain out of a full store.
    GrainDisplayStore full;
    full.update (*fullSnapshot (1.0, 1), 5.0);
    // Both fills use clock 5.0, so 10 ms later no slot has faded and the store is still full.
    full.update (*fullSnapshot (2.0, 129), 5.0);
    full.update (*snapshotWith (3.0, { 0 }), 5.01);
    EXPECT_EQ (slotsInUse (full), 256);
    EXPECT_EQ (full.slots[0].grain.grainId, 1u);
}

TEST_F (GrainDisplayStoreTest, WithEverySlotInUseTheGrainSeenLongestAgoGivesWay)
{
    // One snapshot holds at most 128 grains, so filling 256 slots takes two with different stamps.
    // The shared clock makes all sightings equally old.
    store->update (*fullSnapshot (1.0, 1), 5.0);     // ids 1..128 in slots 0..127
    store->update (*fullSnapshot (2.0, 129), 5.0);   // ids 129..256 in slots 128..255
    ASSERT_EQ (slotsInUse (*store), 256);

    // All seen at the same time: the lowest slot goes first.
    store->update (*snapshotWith (3.0, { 1000 }), 5.01);
    EXPECT_EQ (store->slots[0].grain.grainId, 1000u);
    EXPECT_EQ (store->slots[0].bornTime, 5.01);
    EXPECT_EQ (findGrain (*store, 1), nullptr);

    // Slot 1 is seen again first, so the next newcomer takes slot 2, the oldest left.
    store->update (*snapshotWith (4.0, { 2, 2000 }), 5.02);
    EXPECT_EQ (store->slots[1].grain.grainId, 2u);
    EXPECT_EQ (store->slots[2].grain.grainId, 2000u);
    EXPECT_EQ (slotsInUse (*store), 256);
}

//==============================================================================
// The modulation display table.

/** A record whose every field derives from one counter, so a copy mixing two writes shows. */
ModulationDisplayValues::Record recordFor (std::int32_t k)
{
    ModulationDisplayValues::Record r;
    const float v = (float) (k % 1000) / 1000.0f;
    r.modulated = v;
    r.base = v;
    // The remainder plus 1 runs from 1 to 0x3fff, so the mask is never 0 and fits in 14 bits: k =
    // 1 gives 2, and k = 0x3fff gives 1.
    r.sourceMask = (std::uint16_t) (k % 0x3fff + 1);

    for (int slot = 0; slot < ModulationDisplayValues::numSlots; ++slot)
    {
        r.contribution[(size_t) slot] = v;
        // The raw counter is kept here because v repeats every 1000 writes: k = 5 and k = 1005
        // both give 0.005.
        r.sourceRestartCount[(size_t) slot] = k;
    }

    return r;
}

/** Empty when the entry is one whole write of recordFor, else what is wrong with it. */
std::string inconsistency (const ModulationDisplayTable::Entry& e)
{
    // A stamp inside the mask reveals which k the entry came from, and every other field is then
    // recomputed from that k and compared exactly. The formulas must stay the same as in
    // recordFor.
    std::uint16_t mask = e.sourceMask;

    if (mask == 0)
        return "empty mask";

    // The builtin is undefined for 0, so the empty mask has to be turned away first. It finds the
    // lowest set bit: mask 0b110 gives slot 1.
    const int first = __builtin_ctz (mask);
    const std::int32_t k = e.sourceStamp[(size_t) first];
    const float v = (float) (k % 1000) / 1000.0f;

    if (mask != (std::uint16_t) (k % 0x3fff + 1))
        return "mask of another write";

    if (e.modulated != v || e.base != v)
        return "value of another write";

    for (int slot = 0; slot < ModulationDisplayTable::numSlots; ++slot)
    {
        const bool inMask = (mask & (1u << slot)) != 0;

        if (inMask && (e.contribution[(size_t) slot] != v || e.sourceStamp[(size_t) slot] != k))
            return "pair of another write";

        // recordFor fills every slot, so zeros here show that the copy left out pairs outside the
        // mask.
        if (! inMask && (e.contribution[(size_t) slot] != 0.0f || e.sourceStamp[(size_t) slot] != 0))
            return "pair outside the mask";
    }

    return {};
}

// Comparing with a fresh Entry exposes any field that was filled in although the entry was
// rejected.
bool isDefaultInvalid (const ModulationDisplayTable::Entry& e)
{
    ModulationDisplayTable::Entry defaults;
    return ! e.valid && e.modulated == -1.0f && e.base == defaults.base && e.sourceMask == 0
        && e.contribution == defaults.contribution && e.sourceStamp == defaults.sourceStamp;
}

TEST (ModulationDisplayTableTest, QuietValuesGiveValidUnmodulatedEntries)
{
    auto values = std::make_unique<ModulationDisplayValues>();
    const auto table = readModulationDisplayTable (*values);

    for (int t = 0; t < ModulationDisplayTable::numTargets; ++t)
    {
        EXPECT_TRUE (table[t].valid);
        EXPECT_EQ (table[t].modulated, -1.0f);
        EXPECT_EQ (table[t].sourceMask, 0);
    }

    // An index just past either end gives an invalid entry instead of reading outside the table.
    EXPECT_FALSE (table[-1].valid);
    EXPECT_FALSE (table[ModulationDisplayTable::numTargets].valid);
}

TEST (ModulationDisplayTableTest, CopiesThePublishedRecordAndOnlyPairsInTheMask)
{
    auto values = std::make_unique<ModulationDisplayValues>();
    ModulationDisplayValues::Record r;
    r.modulated = 0.75f;
    r.base = 0.5f;
    // Bits 0 and 2 are set. Slot 1 still carries 0.9 and 5, and both must come out as 0.
    r.sourceMask = 0b101;
    r.contribution = { 0.1f, 0.9f, -0.2f };
    r.sourceRestartCount = { 4, 5, 6 };
    values->set (68, r);
    values->publish();

    const auto table = readModulationDisplayTable (*values);
    const auto& e = table[68];
    EXPECT_TRUE (e.valid);
    EXPECT_EQ (e.modulated, 0.75f);
    EXPECT_EQ (e.base, 0.5f);
    EXPECT_EQ (e.sourceMask, 0b101);
    EXPECT_EQ (e.contribution[0], 0.1f);
    EXPECT_EQ (e.contribution[1], 0.0f);
    EXPECT_EQ (e.contribution[2], -0.2f);
    EXPECT_EQ (e.sourceStamp[0], 4);
    EXPECT_EQ (e.sourceStamp[1], 0);
    EXPECT_EQ (e.sourceStamp[2], 6);
    EXPECT_EQ (table[69].sourceMask, 0) << "other targets are untouched";
}

TEST (ModulationDisplayTableTest, CopyingWhileTheAudioThreadRewritesAcceptsNoTornValue)
{
    auto values = std::make_unique<ModulationDisplayValues>();
    std::atomic<bool> stop { false };
    std::atomic<std::int32_t> lastWritten { 0 };

    // Every target rewritten again and again, as the audio thread does, until the reader is done.
    std::thread writer ([&]
    {
        // The flag is tested only between passes, so the writer finishes and publishes a whole
        // pass before it ends. The last check relies on this when it expects lastWritten in every
        // target.
        for (std::int32_t k = 1; ! stop.load (std::memory_order_relaxed); ++k)
        {
            for (int t = 0; t < ModulationDisplayValues::numTargets; ++t)
                values->set (t, recordFor (k));

            values->publish();
            lastWritten.store (k, std::memory_order_relaxed);
        }
    });

    // From the first whole pass on, a valid entry can only be one complete write.
    while (lastWritten.load() == 0)
        std::this_thread::yield();

    int accepted = 0, rejected = 0;

    // Starting before the first pass would fail, because an unwritten target is valid with mask 0
    // and inconsistency reports that.
    for (int frame = 0; frame < 3000; ++frame)
    {
        const auto table = readModulationDisplayTable (*values);

        for (int t = 0; t < ModulationDisplayTable::numTargets; ++t)
        {
            const auto& e = table[t];

            if (! e.valid)
            {
                ++rejected;
                ASSERT_TRUE (isDefaultInvalid (e)) << "a torn entry keeps the defaults";
                continue;
            }

            ++accepted;
            const auto fault = inconsistency (e);
            ASSERT_TRUE (fault.empty()) << "target " << t << ": " << fault;
        }
    }

    stop = true;
    // Joining also makes the writer's final stores visible to this thread, so the read below meets
    // a table at rest.
    writer.join();

    // Once the writer rests, every entry is valid and holds its last write.
    const auto table = readModulationDisplayTable (*values);

    for (int t = 0; t < ModulationDisplayTable::numTargets; ++t)
    {
        const auto& e = table[t];
        EXPECT_TRUE (e.valid);
        ASSERT_EQ (inconsistency (e), "");
        EXPECT_EQ (e.sourceStamp[(size_t) __builtin_ctz (e.sourceMask)], lastWritten.load());
    }

    // Without this, a run that rejected every entry would pass with no value checked. The number
    // rejected depends on thread timing, so it is recorded but not tested.
    EXPECT_GT (accepted, 0);
    ::testing::Test::RecordProperty ("tornEntriesRejected", rejected);
}
} // namespace
} // namespace nalvo
