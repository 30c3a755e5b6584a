#include <gtest/gtest.h>

#include "ModulationFixture.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <set>
#include <thread>

namespace nalvo
{
namespace
{
    using test::engineRate;
    using test::makeSineMaterial;
    using test::ModulationRig;

    constexpr int layer0Probe = 0;
    constexpr int globalProbe = 12;
    constexpr int layer0Tune = 16;
    constexpr int layer0Pan = 17;
    constexpr int cutoff = 64;
    constexpr int density = 68;
    constexpr int width = 71;
    constexpr int delayFeedback = firstFxModulationTarget + 24;

    struct CaseName
    {
        template <typename Case>
        std::string operator() (const ::testing::TestParamInfo<Case>& c) const { return c.param.name; }
    };

    void makeBusy (ModulationRig& rig)
    {
        rig.setMaterial (makeSineMaterial (1000.0, engineRate, 1.0));
        rig.snapshot.schedulerMode = 1;
        rig.snapshot.density = 0.9f;
        rig.snapshot.layers[0].fragmentMs = 40.0f;
    }

    ModulationDisplayValues::Record shown (ModulationRig& rig, int target)
    {
        return rig.engine->getModulationDisplayValues().read (target);
    }
} // namespace

//==============================================================================
// While no editor exists no display buffer is written, no target record changes and no
// activity is queued; an editor that opens gets every display at the next stretch.
TEST (EngineDisplay, NothingIsPublishedWithoutAnEditor)
{
    ModulationRig rig;
    makeBusy (rig);
    rig.banks.lfo (6, 3.0f);
    rig.banks.route (6, layer0Probe, 0.0f, 0.5f);
    rig.banks.random (8, 0);
    rig.banks.route (8, layer0Pan, -0.5f, 0.5f);

    auto& grains = rig.engine->getGrainDisplayBuffer();
    auto& modulators = rig.engine->getModulatorDisplayBuffer();
    auto& scheduler = rig.engine->getSchedulerDisplayBuffer();
    const auto* grainSlot = &grains.latest();
    const auto* modulatorSlot = &modulators.latest();
    const auto* schedulerSlot = &scheduler.latest();

    const auto nothingNew = [&]
    {
        EXPECT_EQ (&grains.latest(), grainSlot);
        EXPECT_EQ (&modulators.latest(), modulatorSlot);
        EXPECT_EQ (&scheduler.latest(), schedulerSlot);

        for (int t = 0; t < EngineMath::numTargets; ++t)
            EXPECT_EQ (shown (rig, t).modulated, -1.0f) << "target " << t;

        EXPECT_EQ (rig.engine->getModulationActivityQueue().drain ([] (const ModulationActivityEvent&) {}), 0);
    };

    rig.noteOn (60, 1.0f, 1);
    rig.render (24000);
    std::array<float, params::fxParameterSpecCount> fx {};
    rig.engine->publishFxTargetValues (fx.data(), fx.data());
    rig.engine->publishFilterTargetValues (1000.0f, 0.5f, 2.0f, true);
    nothingNew();

    rig.engine->displayEnabled = true;
    rig.render (512);
    EXPECT_NE (&grains.latest(), grainSlot);
    EXPECT_NE (&modulators.latest(), modulatorSlot);
    EXPECT_NE (&scheduler.latest(), schedulerSlot);
    EXPECT_GT (grains.latest().count, 0);
    EXPECT_GE (shown (rig, layer0Probe).modulated, 0.0f);
    EXPECT_GT (rig.engine->getModulationActivityQueue().drain ([] (const ModulationActivityEvent&) {}), 0);

    // Closed again: from the next stretch on nothing more.
    rig.engine->displayEnabled = false;
    rig.render (512);
    grainSlot = &grains.latest();
    modulatorSlot = &modulators.latest();
    schedulerSlot = &scheduler.latest();
    const auto probeRecord = shown (rig, layer0Probe);
    rig.render (24000);
    EXPECT_EQ (&grains.latest(), grainSlot);
    EXPECT_EQ (&modulators.latest(), modulatorSlot);
    EXPECT_EQ (&scheduler.latest(), schedulerSlot);
    EXPECT_EQ (shown (rig, layer0Probe), probeRecord);
}

//==============================================================================
struct RefreshCase
{
    const char* name;
    int hz;
};

class GrainDisplayRate : public ::testing::TestWithParam<RefreshCase> {};

// Grain snapshots at the playhead refresh rate keep a grid of 1/hz seconds: one per grid period,
// in the first stretch that ends at or after its grid point. A new rate publishes at once and
// starts its grid there (the engine starts at 60 Hz).
TEST_P (GrainDisplayRate, PushesKeepTheirGrid)
{
    const auto& c = GetParam();
    ModulationRig rig;
    makeBusy (rig);
    rig.engine->displayEnabled = true;
    rig.engine->playheadRefreshHz = c.hz;
    rig.noteOn (60, 1.0f, 1);

    auto& buffer = rig.engine->getGrainDisplayBuffer();
    std::vector<double> pushes;
    double last = buffer.latest().timeSeconds;
    const double blockSeconds = 512.0 / engineRate;
    int blocks = 0;

    rig.render ((int) (2.0 * engineRate), 512, [&] (std::int64_t, int)
    {
        ++blocks;
        const double t = buffer.latest().timeSeconds;

        if (t != last)
            pushes.push_back (t);

        last = t;
    });

    EXPECT_NEAR ((double) pushes.size(), 2.0 * c.hz, 1.0);
    EXPECT_NEAR ((double) blocks / (double) pushes.size(), 48000.0 / 512.0 / c.hz, 0.1);

    // The grid starts where the rate was taken up, in the first stretch.
    ASSERT_FALSE (pushes.empty());
    EXPECT_NEAR (pushes[0], blockSeconds, 1.0e-9);
    const double origin = c.hz == 60 ? 0.0 : pushes[0];

    for (size_t k = 1; k < pushes.size(); ++k)
    {
        const double grid = std::floor ((pushes[k] - origin) * c.hz + 1.0e-9);
        EXPECT_LT (pushes[k] - origin - grid / c.hz, blockSeconds + 1.0e-9) << "push " << k;
        EXPECT_EQ (grid - std::floor ((pushes[k - 1] - origin) * c.hz + 1.0e-9), 1.0) << "push " << k;
    }

    // The other rate takes effect in the very next stretch.
    rig.engine->playheadRefreshHz = c.hz == 30 ? 60 : 30;
    rig.render (64);
    EXPECT_NEAR (buffer.latest().timeSeconds, rig.now(), 1.0e-9);
}

INSTANTIATE_TEST_SUITE_P (Table, GrainDisplayRate, ::testing::Values (
    RefreshCase { "Thirty", 30 },
    RefreshCase { "Sixty", 60 }), CaseName {});

//==============================================================================
// Layer, fracture and output targets show their normalised base, the modulated value the
// engine uses and each source's share; a target whose last route goes shows -1.
TEST (EngineDisplay, TargetsShowTheirBaseAndModulatedValue)
{
    ModulationRig rig;
    makeBusy (rig);
    rig.engine->displayEnabled = true;
    rig.snapshot.probe[0] = 0.5f;
    rig.snapshot.macro1 = 1.0f;
    rig.snapshot.fractureWidth = 1.0f;

    rig.banks.source (2, ModulatorKind::macro1).restartCount = 5;
    rig.banks.route (2, layer0Probe, 0.0f, 0.25f);
    rig.banks.route (2, width, 0.0f, 0.25f);
    rig.banks.lfo (6, 1.0f);
    rig.banks.route (6, layer0Tune, 0.0f, 12.0f);

    rig.noteOn (60, 1.0f, 1);
    rig.render (12000);

    const auto probe = shown (rig, layer0Probe);
    ASSERT_TRUE (probe.complete);
    EXPECT_FLOAT_EQ (probe.base, 0.5f);
    EXPECT_FLOAT_EQ (probe.modulated, 0.75f);
    EXPECT_EQ (probe.sourceMask, 1u << 2);
    EXPECT_FLOAT_EQ (probe.contribution[2], 0.25f);
    EXPECT_EQ (probe.sourceRestartCount[2], 5);

    // The tune's share is normalised: 12 semitones of 48 at the LFO's value.
    const auto tune = shown (rig, layer0Tune);
    const float lfo = rig.engine->getModulatorDisplayBuffer().latest().entries[6].position;
    ASSERT_GT (lfo, 0.15f);
    EXPECT_FLOAT_EQ (tune.base, 0.5f);
    EXPECT_NEAR (tune.contribution[6], lfo * 0.25f, 0.01f);
    EXPECT_NEAR (tune.modulated, 0.5f + tune.contribution[6], 1.0e-4f);

    // The output width shows the smoother the output follows: a quarter of 0..2 above 1, after 20 ms.
    const auto shownWidth = shown (rig, width);
    EXPECT_FLOAT_EQ (shownWidth.base, 0.5f);
    EXPECT_FLOAT_EQ (shownWidth.modulated, 0.75f);

    rig.banks.unroute (2, layer0Probe);
    rig.render (2048);
    EXPECT_EQ (shown (rig, layer0Probe).modulated, -1.0f);
    EXPECT_EQ (shown (rig, layer0Probe).sourceMask, 0u);
    EXPECT_GE (shown (rig, width).modulated, 0.0f);
}

// The filter and effect stages publish their own targets from the values they used.
TEST (EngineDisplay, FilterAndEffectStagesPublishTheirTargets)
{
    ModulationRig rig;
    rig.engine->displayEnabled = true;
    rig.banks.lfo (6, 2.0f);
    rig.banks.route (6, cutoff, 0.0f, 0.5f);
    rig.banks.route (6, delayFeedback, 0.0f, 1.0f);
    rig.render (6000);

    const auto& cutoffRange = modulationTargetSpecs[cutoff].range;
    const float offset = rig.lastFrame (0);
    ASSERT_GT (offset, 0.05f);

    rig.engine->publishFilterTargetValues (1000.0f, 0.5f, 2.0f, true);
    const auto filter = shown (rig, cutoff);
    EXPECT_FLOAT_EQ (filter.base, cutoffRange.toNormalised (1000.0f));
    EXPECT_FLOAT_EQ (filter.modulated, filter.base + offset);
    EXPECT_EQ (filter.sourceMask, 1u << 6);
    EXPECT_FLOAT_EQ (filter.contribution[6], offset);

    // A filter that is off shows no modulation.
    rig.engine->publishFilterTargetValues (1000.0f, 0.5f, 2.0f, false);
    EXPECT_EQ (shown (rig, cutoff).modulated, -1.0f);

    std::array<float, params::fxParameterSpecCount> base {}, modulated {};
    base[24] = 0.2f;
    modulated[24] = 0.7f;
    base[5] = modulated[5] = 1000.0f;   // an EQ frequency without a route
    rig.engine->publishFxTargetValues (base.data(), modulated.data());
    const auto feedback = shown (rig, delayFeedback);
    EXPECT_FLOAT_EQ (feedback.base, 0.2f);
    EXPECT_FLOAT_EQ (feedback.modulated, 0.7f);
    EXPECT_EQ (feedback.sourceMask, 1u << 6);
    EXPECT_EQ (shown (rig, firstFxModulationTarget + 5).modulated, -1.0f);
}

//==============================================================================
// Each modulator's playhead: a running LFO shows its position, phase, cycle rate and a clock
// stamp; sources without a shape, bypassed ones and stale ones show -1.
TEST (EngineDisplay, ModulatorPlayheads)
{
    ModulationRig rig;
    rig.engine->displayEnabled = true;
    rig.snapshot.tempoBpm = 150.0;
    rig.banks.lfo (6, 2.0f).restartCount = 3;
    auto& synced = rig.banks.lfo (7, 1.0f);
    synced.shape.sync = true;
    synced.shape.division = 9;   // 1/8 at 150 BPM: 5 Hz
    rig.banks.lfo (8, 2.0f).bypassed = true;
    rig.banks.random (9, 2);
    rig.banks.source (2, ModulatorKind::macro1);
    rig.render (12288);

    const auto& entries = rig.engine->getModulatorDisplayBuffer().latest().entries;
    const double lastTick = (12288.0 - 16.0) / engineRate;

    EXPECT_NEAR (entries[6].position, 2.0 * lastTick - std::floor (2.0 * lastTick), 1.0e-4);
    EXPECT_NEAR (entries[6].phase, entries[6].position, 1.0e-4);
    EXPECT_EQ (entries[6].rateHz, 2.0);
    EXPECT_EQ (entries[6].restartCount, 3);
    EXPECT_GT (entries[6].timeSeconds, 0.0);
    EXPECT_NEAR (entries[7].rateHz, 5.0, 1.0e-9);

    for (const int slot : { 8, 9, 2 })
    {
        EXPECT_EQ (entries[(size_t) slot].position, -1.0f) << "slot " << slot;
        EXPECT_EQ (entries[(size_t) slot].rateHz, 0.0) << "slot " << slot;
    }

    ++rig.banks.config (6).restartCount;
    rig.render (8);
    EXPECT_EQ (rig.engine->getModulatorDisplayBuffer().latest().entries[6].restartCount, 4);
}

// Note-level modulation of the density moves the scheduler and its display record, also with
// no note held (the global pair follows its modulators).
TEST (EngineDisplay, DensityFollowsItsModulatorsWithAndWithoutNotes)
{
    ModulationRig rig;
    makeBusy (rig);
    rig.engine->displayEnabled = true;
    rig.snapshot.density = 0.5f;
    rig.snapshot.macro1 = 0.6f;
    rig.banks.source (2, ModulatorKind::macro1);
    rig.banks.route (2, density, 0.0f, 0.5f);

    rig.render (4096);
    const auto withoutNotes = rig.engine->getSchedulerDisplayBuffer().latest();
    EXPECT_FALSE (withoutNotes.hasNote);
    EXPECT_FLOAT_EQ (withoutNotes.density, 0.8f);

    const auto record = shown (rig, density);
    EXPECT_FLOAT_EQ (record.base, 0.5f);
    EXPECT_FLOAT_EQ (record.modulated, 0.8f);
    EXPECT_FLOAT_EQ (record.contribution[2], 0.3f);

    rig.snapshot.macro1 = 1.0f;
    rig.noteOn (60, 1.0f, 1);
    rig.render (4096);
    const auto withNote = rig.engine->getSchedulerDisplayBuffer().latest();
    EXPECT_TRUE (withNote.hasNote);
    EXPECT_FLOAT_EQ (withNote.density, 1.0f);
    EXPECT_FLOAT_EQ (shown (rig, density).modulated, 1.0f);

    // Without a route to it the record returns to unmodulated.
    rig.banks.unroute (2, density);
    rig.render (512);
    EXPECT_EQ (shown (rig, density).modulated, -1.0f);
}

// The layer probes carry the offsets the latest spawn's sources gave the layer's and the global
// probe target.
TEST (EngineDisplay, LayerProbesShowTheOffsetsOfTheLatestSpawn)
{
    ModulationRig rig;
    makeBusy (rig);
    rig.engine->displayEnabled = true;
    rig.snapshot.probe = { 0.3f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f };
    rig.snapshot.macro1 = 1.0f;
    rig.banks.source (2, ModulatorKind::macro1);
    rig.banks.route (2, layer0Probe, 0.0f, 0.2f);
    rig.banks.route (2, globalProbe, 0.0f, 0.4f);

    rig.noteOn (60, 1.0f, 1);
    rig.render (4096);

    const auto& layers = rig.engine->getGrainDisplayBuffer().latest().layers;
    EXPECT_TRUE (layers[0].hasMaterial);
    EXPECT_FLOAT_EQ (layers[0].layerProbeOffset, 0.2f);
    EXPECT_FLOAT_EQ (layers[0].globalProbeOffset, 0.4f);
    EXPECT_FLOAT_EQ (layers[0].probePosition, 0.3f + 0.4f + 0.2f);

    // Layer 1 never spawned: only the block's global probe.
    EXPECT_FALSE (layers[1].hasMaterial);
    EXPECT_EQ (layers[1].layerProbeOffset, 0.0f);
    EXPECT_FLOAT_EQ (layers[1].probePosition, 0.6f);

    // A removed route takes its share away at the next pass.
    rig.banks.unroute (2, globalProbe);
    rig.render (2048);
    EXPECT_EQ (rig.engine->getGrainDisplayBuffer().latest().layers[0].globalProbeOffset, 0.0f);
}

// The lead grain of a layer shows what its evolution sources do: the grain snapshot carries the
// source's shape position, the tune target its modulated value and share.
TEST (EngineDisplay, LeadGrainShowsItsEvolution)
{
    ModulationRig rig;
    rig.setMaterial (makeSineMaterial (1000.0, engineRate, 4.0));
    rig.engine->displayEnabled = true;
    rig.snapshot.single = true;
    rig.snapshot.layers[0].fragmentMs = 1000.0f;

    auto& evo = rig.banks.lfo (12, 1.0f);
    evo.evolution.enabled = true;
    evo.shape.loop = 0;
    evo.restartCount = 7;
    rig.banks.route (12, layer0Tune, 0.0f, 12.0f);

    rig.noteOn (60, 1.0f, 1);
    float lastPhase = -1.0f, lastTune = 0.0f;

    for (int step = 0; step < 8; ++step)
    {
        rig.render (4096);
        const auto& snapshot = rig.engine->getGrainDisplayBuffer().latest();
        ASSERT_EQ (snapshot.count, 1);
        const auto& entry = snapshot.grains[0];
        EXPECT_EQ (entry.sourceRestartCount[12], 7);
        EXPECT_GT (entry.shapePhase[12], lastPhase);
        EXPECT_EQ (entry.shapePhase[6], -1.0f);
        lastPhase = entry.shapePhase[12];

        // The curve is the rising ramp over the grain's 1 s life: a quarter of 12 semitones at most.
        const auto tune = shown (rig, layer0Tune);
        ASSERT_EQ (tune.sourceMask, 1u << 12);
        EXPECT_EQ (tune.sourceRestartCount[12], 7);
        EXPECT_FLOAT_EQ (tune.base, 0.5f);
        EXPECT_NEAR (tune.modulated, 0.5f + tune.contribution[12], 1.0e-5f);
        EXPECT_NEAR (tune.contribution[12], 0.25f * lastPhase, 0.01f);
        EXPECT_GT (tune.modulated, lastTune);
        lastTune = tune.modulated;
    }

    EXPECT_GE (rig.engine->getModulatorDisplayBuffer().latest().entries[12].position, 0.0f);
}

// The lead grains of two layers take turns at their evolution sources' global outputs, and
// sources that stop evolving for a while hand their outputs to their global instances: the sound, what
// every target shows, the sources' activity and the outputs are the bits of outputs written afresh
// at each display.
TEST (EngineDisplay, LeadGrainsLeaveTheOutputsAsWrittenAfresh)
{
    const auto run = [] (bool reuse)
    {
        ModulationRig rig;
        rig.engine->displayEnabled = true;
        rig.engine->setDisplayFormReuseForTesting (reuse);
        rig.setTwoSineLayers();
        rig.snapshot.schedulerMode = 1;
        rig.snapshot.density = 0.4f;
        rig.snapshot.materialRandomness = 1.0f;   // grains of both layers
        rig.snapshot.layers[0].fragmentMs = 30.0f;
        rig.snapshot.layers[1].fragmentMs = 70.0f;

        auto& random = rig.banks.random (6, 0);
        random.random.hz = 40.0f;
        random.evolution.enabled = true;
        auto& shape = rig.banks.lfo (7, 9.0f);
        shape.evolution.enabled = true;
        auto& cyclic = rig.banks.random (8, 2);
        cyclic.random.hz = 30.0f;
        cyclic.evolution.enabled = true;

        for (const int slot : { 6, 7, 8 })
        {
            for (int layer = 0; layer < 2; ++layer)
                for (const int lane : { 0, 1, 3 })
                    rig.banks.route (slot, ModulationRuntime::laneTarget (layer, lane), -0.4f, 0.4f);

            rig.banks.route (slot, cutoff, 0.1f, 0.5f);
        }

        rig.noteOn (60, 0.9f, 1);
        rig.noteOn (67, 0.7f, 2);
        std::vector<std::uint32_t> seen;
        const auto put = [&seen] (auto v) { seen.push_back (std::bit_cast<std::uint32_t> (v)); };

        rig.render (18000, 67, [&] (std::int64_t start, int n)
        {
            // Two sources stop evolving for a while: their global instances take the outputs over.
            if (start / 6000 != (start + n) / 6000)
            {
                shape.evolution.enabled = ! shape.evolution.enabled;
                cyclic.evolution.enabled = ! cyclic.evolution.enabled;
                ++rig.bank().publishCount;
            }

            for (int i = 0; i < n; ++i)
                put (rig.frame (i, 0));

            rig.engine->publishFilterTargetValues (1000.0f, 0.5f, 2.0f, true);

            for (int t = 0; t < EngineMath::numTargets; ++t)
            {
                const auto record = shown (rig, t);
                put (record.modulated);
                put (record.base);
                put ((std::uint32_t) record.sourceMask);

                for (int slot = 0; slot < ModulationDisplayValues::numSlots; ++slot)
                    put (record.contribution[(size_t) slot]);
            }

            // The outputs themselves, as what reads them next would find them.
            for (const int slot : { 6, 7, 8 })
                for (const float v : rig.engine->getModulationRuntimeForTesting().output (slot).values)
                    put (v);

            rig.engine->getModulationActivityQueue().drain ([&] (const ModulationActivityEvent& event)
            {
                put (event.slot);
                put (event.layer);

                for (int t = 0; t < EngineMath::numTargets; ++t)
                    if (event.targetMask.test (t))
                        put (event.values[(size_t) t]);
            });
        }, true);

        for (const float v : rig.left)
            put (v);

        return seen;
    };

    const auto reference = run (false);
    const auto seen = run (true);
    ASSERT_EQ (seen.size(), reference.size());
    EXPECT_TRUE (seen == reference);
}

//==============================================================================
// The editor's frame refresh reads every display while the audio thread publishes: it never
// sees a record that is half written, and never waits.
TEST (EngineDisplayThreads, ReaderSeesWholeSnapshotsWhileTheEnginePublishes)
{
    ModulationRig rig;
    EngineLayerSet set;

    for (int layer = 0; layer < 3; ++layer)
    {
        set.materials[(size_t) layer] = makeSineMaterial (200.0 * (layer + 1), engineRate, 0.5);
        set.audible[(size_t) layer] = true;
    }

    rig.engine->setLayers (set);
    rig.snapshot.schedulerMode = 1;
    rig.snapshot.density = 0.95f;
    rig.snapshot.materialRandomness = 1.0f;
    rig.snapshot.macro1 = 0.7f;
    rig.engine->displayEnabled = true;
    rig.engine->playheadRefreshHz = 60;

    rig.banks.source (2, ModulatorKind::macro1);
    rig.banks.lfo (6, 13.0f);
    rig.banks.random (8, 0);
    auto& evo = rig.banks.random (13, 0);
    evo.evolution.enabled = true;
    evo.random.hz = 20.0f;

    for (const int slot : { 2, 6, 8 })
        for (const int t : { 0, 2, 4, 12, 16, 17, 24, 25, 32, cutoff, 70, width, delayFeedback })
            rig.banks.route (slot, t, -0.3f * getModulationTargetMaxDepth (t), 0.3f * getModulationTargetMaxDepth (t));

    for (const int t : { 15, 16, 23, 24, 33 })
        rig.banks.route (13, t, -0.5f, 0.5f);

    std::atomic<bool> running { true };
    std::atomic<int> reads { 0 };
    std::atomic<int> torn { 0 };

    std::thread editor ([&]
    {
        auto& engine = *rig.engine;
        std::array<ModulationDisplayValues::Record, EngineMath::numTargets> records;
        double lastGrainTime = -1.0;
        std::uint64_t lastSequence = 0;

        const auto bad = [&] (bool failed) { if (failed) torn.fetch_add (1); };

        while (running.load())
        {
            const auto& grains = engine.getGrainDisplayBuffer().latest();
            bad (grains.count < 0 || grains.count > GrainDisplaySnapshot::maxGrains || grains.timeSeconds < lastGrainTime);
            lastGrainTime = grains.timeSeconds;
            std::set<std::uint64_t> ids;

            for (int i = 0; i < std::clamp (grains.count, 0, GrainDisplaySnapshot::maxGrains); ++i)
            {
                const auto& g = grains.grains[(size_t) i];
                bad (g.grainId == 0 || ! ids.insert (g.grainId).second || g.layer < 0 || g.layer > 2
                     || ! (g.position >= 0.0f && g.position <= 1.0f) || ! (g.level >= 0.0f && g.level < 4.0f));
            }

            for (const auto& m : engine.getModulatorDisplayBuffer().latest().entries)
                bad (! (m.position == -1.0f || (m.position >= 0.0f && m.position <= 1.0f)));

            const auto& scheduler = engine.getSchedulerDisplayBuffer().latest();
            bad (! (scheduler.density >= 0.0f && scheduler.density <= 1.0f) || scheduler.activeGrains > 128);

            engine.getModulationDisplayValues().readAll (records);

            for (const auto& r : records)
                if (r.complete)
                    bad (! (r.modulated == -1.0f || (r.modulated >= 0.0f && r.modulated <= 1.0f))
                         || ! (r.base >= 0.0f && r.base <= 1.0f));

            engine.getModulationActivityQueue().drain ([&] (const ModulationActivityEvent& e)
            {
                bad (e.sequence < lastSequence || e.slot < 0 || e.slot >= numModulatorSlots);
                lastSequence = e.sequence;
            });

            reads.fetch_add (1);
        }
    });

    std::array<float, params::fxParameterSpecCount> fx {};

    for (int block = 0; block < 120 || reads.load() < 20; ++block)
    {
        if (block % 50 == 0)
            rig.noteOn (50 + block % 24, 0.9f, 1 + block % 3);

        rig.render (256, 256, [&] (std::int64_t, int)
        {
            rig.engine->publishFilterTargetValues (800.0f, 0.2f, 1.0f, true);
            rig.engine->publishFxTargetValues (fx.data(), fx.data());
        });

        if (block > 4000)
            break;
    }

    running = false;
    editor.join();
    EXPECT_GE (reads.load(), 20);
    EXPECT_EQ (torn.load(), 0);
}
} // namespace nalvo
