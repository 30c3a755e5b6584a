/*
 * Checks how the grain engine starts a single grain: which layer it picks, which stretch of the
 * material it reads and from where, and the length, fades, pitch, pan and level the grain records.
 * The rig builds an engine with a fixed seed; a test edits the rig's layers and snapshot, hands
 * them over with apply(), spawns a grain directly and reads it back from its pool slot. An edit
 * needs another hand-over before the next spawn. Many checks are tables, so a new case is a row
 * whose expected numbers follow from 48 kHz and, as a rule, a 10001-frame material.
 */
#include <gtest/gtest.h>

#include "engine/GrainEngine.h"

#include <cmath>
#include <memory>
#include <vector>

namespace nalvo
{
namespace
{
    // At this rate 1 ms is 48 samples, so the minimum window of 48 frames below is 1 ms long and a
    // fragment of 5000 ms is 240000 samples.
    constexpr double engineRate = 48000.0;
    constexpr int materialFrames = 10001;   // frames - 1 = 10000: normalised positions read as frame numbers

    // Takes the test name from the case's own name field, for any case struct that has one.
    // GoogleTest wants these names unique within a suite and made of letters, digits and
    // underscores, so the tables write them without spaces.
    struct CaseName
    {
        template <typename Case>
        std::string operator() (const ::testing::TestParamInfo<Case>& c) const { return c.param.name; }
    };

    /** A flat material (no zero crossings of its own) with the crossings given. */
    domain::MaterialAsset::Ptr makeMaterial (std::vector<std::int32_t> crossings = {}, int frames = materialFrames)
    {
        domain::MaterialAsset::Ptr material (new domain::MaterialAsset());
        material->buffer.setSize (2, frames);
        material->sampleRate = engineRate;

        // Both channels hold a constant 0.5, so the list below is the one source of crossings. The
        // tables write its frames in ascending order.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (material->buffer.getWritePointer (ch), 0.5f, frames);

        material->zeroCrossings.frames = std::move (crossings);
        return material;
    }

    /** An engine with a material set and taken, ready for spawns outside the scheduler. */
    struct SpawnRig
    {
        std::unique_ptr<GrainEngine> engine = std::make_unique<GrainEngine>();
        std::unique_ptr<ModulatorSlotBank> bank = std::make_unique<ModulatorSlotBank>();
        EngineParameterSnapshot snapshot;
        EngineLayerSet layers;
        juce::AudioBuffer<float> buffer { 2, 16 };
        int nextSlot = 0;

        // Fixes the random seed, so tests that count random choices see the same counts on each
        // run. Each of the six layers gets the end control at 1, unit gain, root note 60 and the
        // looping play style 1. The default note 60 then plays untransposed, and a test sets just
        // what it wants to differ.
        SpawnRig()
        {
            bank->reset();
            engine->prepare (engineRate);
            engine->setRandomSeedForTesting (77);
            snapshot.valid = true;

            for (int layer = 0; layer < 6; ++layer)
            {
                snapshot.end[(size_t) layer] = 1.0f;
                snapshot.gain[(size_t) layer] = 1.0f;
                snapshot.root[(size_t) layer] = 60;
                snapshot.playStyle[(size_t) layer] = 1;
            }
        }

        // Changes the rig's own layer set; the engine gets it at the next apply(). A layer passed
        // as not audible still carries its material, which lets a test tell an inaudible layer
        // from an empty one.
        void setLayer (int layer, domain::MaterialAsset::Ptr material, bool audible = true)
        {
            layers.materials[(size_t) layer] = material;
            layers.audible[(size_t) layer] = audible;
        }

        /** Hands the layers and the snapshot over, as a block start does. */
        void apply()
        {
            engine->setLayers (layers);
            engine->applyBlockSnapshot (snapshot, *bank);
            // Called with 0 for its two numbers: the rig needs what the start of a block does, not
            // sound, and the grains are spawned by hand afterwards.
            engine->renderBlock (buffer, 0, 0, nullptr, nullptr);
        }

        // Builds an active note by hand and starts its grain in the next pool slot, so no
        // scheduler decides on slot or time. Slots are taken in turn modulo poolSize, so a test
        // that spawns more grains than the pool holds writes over its oldest ones. The slot number
        // is stored before the call, so grain() finds the slot also when the spawn fails.
        SpawnResult spawn (int note = 60, float velocity = 1.0f)
        {
            NoteVoice voice;
            voice.note = note;
            voice.channel = 1;
            voice.velocity = velocity;
            voice.active = true;
            last = nextSlot;
            nextSlot = (nextSlot + 1) % GrainEngine::poolSize;
            return engine->spawnGrain (voice, last);
        }

        const GrainVoice& grain() const { return engine->getGrain (last); }

        // Computes the region with each modulation offset at 0, so it depends on the controls
        // alone. The fracture values come from the rig's snapshot as it stands now, while the
        // layers come from the engine, so call apply() after an edit to keep the two in step.
        GrainRegion region (int layer = 0) const
        {
            const auto fv = EngineMath::modulatedFracture (snapshot, nullptr);
            const std::array<float, EngineMath::numTargets> offsets {};
            return engine->computeRegion (layer, offsets.data(), fv);
        }

        int last = 0;
    };
} // namespace

//==============================================================================
struct MagnifyCase
{
    const char* name;
    // The five numbers in the rows below are range start, range end, minimum span, probe and
    // magnify.
    MagnifyWindowInput input;
    double span, start;
};

class MagnifyWindows : public ::testing::TestWithParam<MagnifyCase> {};

// The table leaves out the window's end, which must be start plus span. The bounds are checked
// against the range in the result, not the one passed in, because the two can differ: for a range
// of 50 to 10 the window is 50 to 51, so the returned range has to reach 51.
TEST_P (MagnifyWindows, CutTheWindowInsideTheRange)
{
    const auto& c = GetParam();
    const auto w = computeMagnifyWindow (c.input);
    EXPECT_NEAR (w.windowSpan, c.span, 1.0e-6);
    EXPECT_NEAR (w.windowStart, c.start, 1.0e-6);
    EXPECT_NEAR (w.windowEnd, c.start + c.span, 1.0e-6);
    EXPECT_GE (w.windowStart, w.rangeStart);
    EXPECT_LE (w.windowEnd, w.rangeEnd + 1.0e-9);
}

// The span shrinks geometrically as magnify goes from 0 to 1: (range / minimum)^(1 - magnify) x
// minimum. For 10000 frames, 48 and 0.5 that is 14.43 x 48 = 692.8, centred on 5000 and so
// starting at 4653.6. The window is then moved inside the range: with the probe at 10000 it would
// start at 9976 and goes to 9952. A minimum longer than the range gives the whole range, here the
// 20 frames from 100 to 120.
INSTANTIATE_TEST_SUITE_P (Table, MagnifyWindows, ::testing::Values (
    MagnifyCase { "NoMagnifyShowsTheRange", { 1000, 11000, 48, 0.5, 0.0 }, 10000, 1000 },
    MagnifyCase { "FullMagnifyIsTheMinimumSpanAroundTheProbe", { 0, 10000, 48, 0.5, 1.0 }, 48, 4976 },
    MagnifyCase { "HalfMagnifyIsTheGeometricMiddle", { 0, 10000, 48, 0.5, 0.5 }, std::sqrt (10000.0 / 48.0) * 48.0,
                  5000 - std::sqrt (10000.0 / 48.0) * 24.0 },
    MagnifyCase { "ProbeAtTheStartKeepsTheWindowInside", { 0, 10000, 48, 0.0, 1.0 }, 48, 0 },
    MagnifyCase { "ProbeAtTheEndKeepsTheWindowInside", { 0, 10000, 48, 1.0, 1.0 }, 48, 9952 },
    MagnifyCase { "RangeShorterThanTheMinimumSpan", { 100, 120, 48, 0.5, 1.0 }, 20, 100 },
    MagnifyCase { "EmptyRangeIsOneFrame", { 50, 10, 48, 0.5, 0.0 }, 1, 50 },
    MagnifyCase { "OutOfRangeControlsAreClamped", { 0, 10000, 48, 7.0, -3.0 }, 10000, 0 }),
    CaseName());

TEST (MagnifyWindows, NoMagnifyIsExactlyTheFullPowerWindow)
{
    // The window skips pow at exponent 1: the span must be the one pow (q, 1) gives, to the bit.
    const MagnifyWindowInput inputs[] { { 1000, 11000, 48, 0.5, 0.0 }, { 0.25, 7777.3, 48, 0.1, 0.0 },
                                        { 3, 1.0e6 + 0.7, 33.3, 0.9, 0.0 }, { 0, 47.9, 48, 0.5, 0.0 },
                                        { 12.5, 12345.678, 1.5, 0.5, -0.0 } };

    for (const auto& input : inputs)
    {
        // Dividing span by base and multiplying back can round to a neighbour of span, which is
        // why the reference is computed and not written as span; the min keeps it from passing the
        // range. For 0 to 47.9 with a minimum of 48, base becomes 47.9 and the ratio 1.
        const double span = std::max (input.rangeEnd - input.rangeStart, 1.0);
        const double base = std::max (std::min (span, std::max (input.minSpan, 1.0)), 1.0);
        const double reference = std::min (span, std::pow (std::max (span, base) / base, 1.0) * base);
        EXPECT_EQ (computeMagnifyWindow (input).windowSpan, reference) << input.rangeEnd;
    }
}

//==============================================================================
struct ShortRegionCase
{
    const char* name;
    std::vector<std::int32_t> crossings;
    float start;          // the layer's start control
    float probe;
    double regionStart, regionLength;
};

class ShortRegions : public ::testing::TestWithParam<ShortRegionCase> {};

// Magnify 1 cuts the window down to 48 frames, 24 on each side of the probe, before it is fitted
// to crossings.
TEST_P (ShortRegions, AreFittedBetweenNearbyZeroCrossings)
{
    const auto& c = GetParam();
    SpawnRig rig;
    rig.setLayer (0, makeMaterial (c.crossings));
    rig.snapshot.start[0] = c.start;
    rig.snapshot.probe[0] = c.probe;
    rig.snapshot.magnify[0] = 1.0f;
    rig.apply();

    const auto region = rig.region();
    // The start gets a wider tolerance than the length because the controls are floats: 0.2f x
    // 10000 is about 2000.00003.
    EXPECT_NEAR (region.start, c.regionStart, 1.0e-4);
    EXPECT_NEAR (region.length, c.regionLength, 1.0e-9);
    EXPECT_NEAR (region.position, c.regionStart + c.regionLength / 2.0, 1.0e-4);   // short windows start in their middle
    EXPECT_TRUE (region.shortWindow);
    EXPECT_FALSE (region.markerLocked);
}

// Probe 0.5 is frame 5000, so the unfitted window is 4976 to 5024. A crossing on each side
// replaces its edges: 4960 and 5040 give 80 frames, and the farther 4930 and 5070 are passed over.
// A pair closer than 32 frames (4990 and 5010) or outside the 256-frame reach (4600 and 5400)
// leaves the window as it was. In the last row the range begins at 2000, so a window of 1976 to
// 2024 is moved to start there.
INSTANTIATE_TEST_SUITE_P (Table, ShortRegions, ::testing::Values (
    ShortRegionCase { "NoCrossingsCentreOnTheProbe", {}, 0.0f, 0.5f, 4976, 48 },
    ShortRegionCase { "CrossingsAroundTheProbeSetTheEdges", { 4000, 4900, 5100, 6000 }, 0.0f, 0.5f, 4900, 200 },
    ShortRegionCase { "NearestCrossingOnEachSide", { 4930, 4960, 5040, 5070 }, 0.0f, 0.5f, 4960, 80 },
    ShortRegionCase { "CrossingsCloserThan32KeepTheWindow", { 4990, 5010 }, 0.0f, 0.5f, 4976, 48 },
    ShortRegionCase { "CrossingsBeyond256FramesAreIgnored", { 4600, 5400 }, 0.0f, 0.5f, 4976, 48 },
    ShortRegionCase { "WidePairsAreKept", { 4800, 4850, 5150, 6000 }, 0.0f, 0.5f, 4850, 300 },
    ShortRegionCase { "WindowStaysInsideTheStartMarker", {}, 0.2f, 0.0f, 2000, 48 }),
    CaseName());

TEST (GrainRegion, MarkerLockedSegmentPlaysWholeFramesFromItsStart)
{
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    auto& markers = rig.layers.markers.layers[0];
    // Each marker starts a segment, so these three give segments from 2500, 5000 and 7500, and
    // probe 0.5 falls in the one from 5000 to 7500.
    markers.count = 3;
    markers.positions[0] = 0.25;
    markers.positions[1] = 0.5;
    markers.positions[2] = 0.75;
    markers.fragmentLock = true;
    rig.snapshot.probe[0] = 0.5f;   // the middle one of three segments
    rig.apply();

    const auto region = rig.region();
    EXPECT_TRUE (region.markerLocked);
    EXPECT_DOUBLE_EQ (region.start, 5000.0);
    EXPECT_DOUBLE_EQ (region.length, 2500.0);
    EXPECT_DOUBLE_EQ (region.position, 5000.0);
    EXPECT_DOUBLE_EQ (region.segmentLength, 2500.0);

    // The fragment control is a share of the segment: the middle of 5..5000 ms plays half of it.
    ASSERT_EQ (rig.spawn().status, 0);
    // The rig leaves the fragment at 158.11 ms, the geometric middle of 5 and 5000 (the root of
    // 25000). Its normalised value is therefore 0.5, and 0.5 x 2500 = 1250 samples at rate 1.
    EXPECT_NEAR (rig.grain().endAge, 1250.0, 0.5);
    EXPECT_DOUBLE_EQ (rig.grain().readPosition, 5000.0);

    // Without the lock the same segment is only a region, timed by milliseconds.
    rig.layers.markers.layers[0].fragmentLock = false;
    // The lock belongs to the layers and not to the snapshot, so the layers have to be handed over
    // again for it to count.
    rig.apply();
    EXPECT_FALSE (rig.region().markerLocked);
    ASSERT_EQ (rig.spawn().status, 0);
    // About 7589 samples, longer than the segment of 2500: a looping grain may outlast its region.
    EXPECT_NEAR (rig.grain().endAge, 158.11388 * 48.0, 0.5);
}

//==============================================================================
struct StatusCase
{
    const char* name;
    bool hasMaterial;
    bool audible;
    float start, end;
    int status;
};

class SpawnStatus : public ::testing::TestWithParam<StatusCase> {};

// Layer 2 is the one layer that may hold a material, so the status speaks of it: 0 for started, 2
// for no playable layer, 3 for a region with nothing in it. The grain id and the alive flag have
// to agree with the status, so a failed spawn gives id 0 and leaves its slot dead.
TEST_P (SpawnStatus, ReportsWhyNoGrainStarted)
{
    const auto& c = GetParam();
    SpawnRig rig;

    if (c.hasMaterial)
        rig.setLayer (2, makeMaterial(), c.audible);

    rig.snapshot.start[2] = c.start;
    rig.snapshot.end[2] = c.end;
    rig.apply();

    const auto result = rig.spawn();
    EXPECT_EQ (result.status, c.status);
    EXPECT_EQ (result.grainId != 0, c.status == 0);
    EXPECT_EQ (rig.grain().alive, c.status == 0);
}

// Start and end both at 1 leave nothing to read, whereas swapped markers, 0.8 and 0.2, still make
// a usable region.
INSTANTIATE_TEST_SUITE_P (Table, SpawnStatus, ::testing::Values (
    StatusCase { "Starts", true, true, 0.0f, 1.0f, 0 },
    StatusCase { "NoMaterial", false, true, 0.0f, 1.0f, 2 },
    StatusCase { "NotAudible", true, false, 0.0f, 1.0f, 2 },
    StatusCase { "EmptyRegionAtTheEnd", true, true, 1.0f, 1.0f, 3 },
    StatusCase { "ReversedMarkersStillPlay", true, true, 0.8f, 0.2f, 0 }),
    CaseName());

//==============================================================================
struct LayerChoiceCase
{
    const char* name;
    float randomness;
    double selectedShare;   // how often the selected layer plays
    double tolerance;
};

class LayerChoice : public ::testing::TestWithParam<LayerChoiceCase> {};

// Layers 0, 2 and 4 are playable; 3 has a material but is not audible, and 1 and 5 are empty. What
// layer 2 gives up is shared equally by the other two: at randomness 0.5 it keeps 0.5 and layer 0
// gets 0.25, and at 1 each gets a third. Over 3000 draws the standard deviation of a share is
// about 0.009, so a tolerance of 0.04 is more than four of them.
TEST_P (LayerChoice, RandomnessReplacesTheSelectedLayer)
{
    const auto& c = GetParam();
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    rig.setLayer (2, makeMaterial());
    rig.setLayer (3, makeMaterial(), false);
    rig.setLayer (4, makeMaterial());
    rig.snapshot.materialRandomness = c.randomness;
    rig.apply();

    constexpr int draws = 3000;
    std::array<int, 6> picks {};

    for (int i = 0; i < draws; ++i)
    {
        const int layer = rig.engine->pickLayer (0.5f);   // the middle of three: layer 2
        // Has to stop the test before the index is used: -1, the answer for no playable layer,
        // would turn into a huge size_t.
        ASSERT_GE (layer, 0);
        ++picks[(size_t) layer];
    }

    EXPECT_EQ (picks[1] + picks[3] + picks[5], 0) << "only playable layers are picked";
    EXPECT_NEAR ((double) picks[2] / draws, c.selectedShare, c.tolerance);
    EXPECT_NEAR ((double) picks[0] / draws, (1.0 - c.selectedShare) / 2.0, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P (Table, LayerChoice, ::testing::Values (
    LayerChoiceCase { "NoneAlwaysPlaysTheSelectedLayer", 0.0f, 1.0, 0.0 },
    LayerChoiceCase { "HalfReplacesItHalfTheTime", 0.5f, 0.5, 0.04 },
    LayerChoiceCase { "FullPicksUniformly", 1.0f, 1.0 / 3.0, 0.04 }),
    CaseName());

TEST (LayerChoice, NoPlayableLayerIsMinusOne)
{
    SpawnRig rig;
    rig.setLayer (1, makeMaterial(), false);
    rig.apply();
    EXPECT_EQ (rig.engine->pickLayer (0.3f), -1);
}

//==============================================================================
struct DirectionCase
{
    const char* name;
    float direction;   // the layer's control: 0.5 and above plays in reverse
    float drift;
    int expected;
};

class SpawnDirection : public ::testing::TestWithParam<DirectionCase> {};

// Drift is the chance that a grain plays against its layer. At 0 and 1 nothing is left to chance,
// so each of the 64 grains has to match and not just their average. A reverse layer with drift 1
// therefore gives +1.
TEST_P (SpawnDirection, DriftPlaysGrainsAgainstTheLayersDirection)
{
    const auto& c = GetParam();
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    rig.snapshot.layers[0].direction = c.direction;
    rig.snapshot.fractureDrift = c.drift;
    rig.snapshot.probe[0] = 0.3f;
    rig.apply();

    for (int i = 0; i < 64; ++i)
    {
        ASSERT_EQ (rig.spawn().status, 0);
        ASSERT_EQ (rig.grain().direction, c.expected) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Table, SpawnDirection, ::testing::Values (
    DirectionCase { "ForwardWithoutDrift", 0.0f, 0.0f, 1 },
    DirectionCase { "ForwardWithFullDrift", 0.0f, 1.0f, -1 },
    DirectionCase { "ReverseWithoutDrift", 0.7f, 0.0f, -1 },
    DirectionCase { "ReverseWithFullDrift", 1.0f, 1.0f, 1 }),
    CaseName());

// At one half the expected share is the same whichever way the layer itself plays. For 2000 grains
// the standard deviation is about 0.011, so 0.05 is more than four of them.
TEST (SpawnDirection, HalfDriftInvertsAboutHalfTheGrains)
{
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    rig.snapshot.fractureDrift = 0.5f;
    rig.apply();

    int reversed = 0;
    for (int i = 0; i < 2000; ++i)
    {
        ASSERT_EQ (rig.spawn().status, 0);
        reversed += rig.grain().direction < 0 ? 1 : 0;
    }

    EXPECT_NEAR (reversed / 2000.0, 0.5, 0.05);
}

//==============================================================================
struct StartCase
{
    const char* name;
    int playStyle;
    int note;          // 72 plays at twice the speed
    float direction;
    float probe;       // magnify 0: the start is probe x (frames - 1)
    int frames;
    float fadeIn;
    std::vector<std::int32_t> crossings;
    double readPosition, endAge;
};

class SpawnStart : public ::testing::TestWithParam<StartCase> {};

// The fragment is 240000 samples, far more than the one-shots have left to read, so their shorter
// endAge can be put down to the region. Probes of 63/64 and 1/64 are exact in a float, which lets
// the positions be compared without a tolerance of their own.
TEST_P (SpawnStart, PlacesTheReadPositionAndLimitsOneShots)
{
    const auto& c = GetParam();
    SpawnRig rig;
    rig.setLayer (0, makeMaterial (c.crossings, c.frames));
    rig.snapshot.playStyle[0] = c.playStyle;
    rig.snapshot.layers[0].direction = c.direction;
    rig.snapshot.layers[0].fragmentMs = 5000.0f;
    rig.snapshot.layers[0].fadeIn = c.fadeIn;
    rig.snapshot.probe[0] = c.probe;
    rig.apply();

    ASSERT_EQ (rig.spawn (c.note).status, 0);
    const auto& g = rig.grain();
    EXPECT_DOUBLE_EQ (g.readPosition, c.readPosition);
    EXPECT_DOUBLE_EQ (g.endAge, c.endAge);
    EXPECT_DOUBLE_EQ (g.nominalLength, c.endAge);
}

// The region runs from frame 0 up to, but not including, frames - 1. At double speed a forward
// one-shot from 6300 has (6400 - 6300) / 2 = 50 samples; a backward one from 100 also plays frame
// 0, so it has 100 / 2 + 1 = 51. A looping reverse grain placed at frame 0 begins at the last
// frame, 9999. With a fade-in the start moves from 5000 to the crossing at 5100; 4860 and 5140 are
// 140 frames off, past the limit of 128.
INSTANTIATE_TEST_SUITE_P (Table, SpawnStart, ::testing::Values (
    // 6401 frames: probe 63/64 starts 100 frames before the end, 1/64 100 frames after the start.
    StartCase { "ForwardOneShotAtDoubleSpeedEndsAtTheRegionEnd", 0, 72, 0.0f, 0.984375f, 6401, 0.0f, {}, 6300, 50 },
    StartCase { "BackwardOneShotEndsAtTheRegionStart", 0, 72, 1.0f, 0.015625f, 6401, 0.0f, {}, 100, 51 },
    StartCase { "LoopKeepsItsFragment", 1, 72, 0.0f, 0.984375f, 6401, 0.0f, {}, 6300, 240000 },
    StartCase { "ReverseGrainAtTheRegionStartStartsAtItsLastFrame", 1, 60, 1.0f, 0.0f, materialFrames, 0.0f, {}, 9999, 240000 },
    StartCase { "FadeInSnapsToANearbyCrossing", 1, 60, 0.0f, 0.5f, materialFrames, 0.1f, { 5100, 5300 }, 5100, 240000 },
    StartCase { "SnapNeverMovesMoreThan128Frames", 1, 60, 0.0f, 0.5f, materialFrames, 0.1f, { 4860, 5140 }, 5000, 240000 },
    StartCase { "NoFadeInNoSnap", 1, 60, 0.0f, 0.5f, materialFrames, 0.0f, { 5100 }, 5000, 240000 }),
    CaseName());

//==============================================================================
struct ShapeCase
{
    const char* name;
    int layerShape;
    int fractureShape;
    int expected;
};

class SpawnShape : public ::testing::TestWithParam<ShapeCase> {};

// Layer 1 gets 5 minus layer 0's shape, so the two differ in each row and a global shape that
// reached just one of them would show. A global value of 0 means off; from 1 up it is the number
// of the window itself.
TEST_P (SpawnShape, GlobalShapeReplacesEveryLayersWindow)
{
    const auto& c = GetParam();
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    rig.setLayer (1, makeMaterial());
    rig.snapshot.layers[0].shape = c.layerShape;
    rig.snapshot.layers[1].shape = 5 - c.layerShape;
    rig.snapshot.fractureShape = c.fractureShape;
    rig.apply();

    for (int layer = 0; layer < 2; ++layer)
    {
        // With two playable layers a selector of 0.2 picks layer 0 and 0.8 picks layer 1. The
        // layers have not changed, so handing over the snapshot is enough.
        rig.snapshot.materialSelector = layer == 0 ? 0.2f : 0.8f;
        rig.engine->applyBlockSnapshot (rig.snapshot, *rig.bank);
        ASSERT_EQ (rig.spawn().status, 0);
        ASSERT_EQ (rig.grain().layer, layer);
        const int own = layer == 0 ? c.layerShape : 5 - c.layerShape;
        EXPECT_EQ (rig.grain().windowShape, c.fractureShape == 0 ? own : c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, SpawnShape, ::testing::Values (
    ShapeCase { "OffKeepsEachLayersWindow", 1, 0, 1 },
    ShapeCase { "GaussianForAll", 4, 1, 1 },
    ShapeCase { "RisingSawForAll", 0, 5, 5 }),
    CaseName());

//==============================================================================
TEST (SpawnGrain, RecordsPitchFadesPanLevelAndTheLayersTrigger)
{
    SpawnRig rig;
    auto material = makeMaterial();
    // In a 48 kHz engine a 96 kHz material has to be read twice as fast, which doubles both rates
    // below.
    material->sampleRate = 96000.0;
    rig.setLayer (3, material);
    rig.snapshot.tune[3] = 5.0f;
    rig.snapshot.fracturePitch = 2.0f;
    rig.snapshot.root[3] = 62;
    rig.snapshot.gain[3] = 0.5f;
    rig.snapshot.layers[3].pan = 1.0f;
    // The fade controls are shares of 500 ms. The global fade-out is a lower bound for the layer's
    // own, which stays at its default here, so 0.2 makes it 100 ms.
    rig.snapshot.layers[3].fadeIn = 0.1f;            // 50 ms
    rig.snapshot.fractureFadeOut = 0.2f;             // 100 ms minimum fade
    rig.snapshot.layers[3].fragmentMs = 250.0f;
    rig.snapshot.probe[3] = 0.25f;
    rig.apply();

    std::int32_t countBefore = -1;
    LayerTrigger trigger;
    EXPECT_FALSE (rig.engine->getLayerTriggerInfo (3, trigger, countBefore));

    const auto result = rig.spawn (67, 0.8f);
    ASSERT_EQ (result.status, 0);
    const auto& g = rig.grain();

    // 5 + 2 semitones of tune and global pitch, 5 above the root, at twice the material's rate.
    const double rate = std::exp2 (12.0 / 12.0) * 2.0;
    EXPECT_NEAR (g.rate, rate, 1.0e-6);
    // The note's own rate leaves out tune and global pitch: 5 semitones above the root, times 2,
    // is about 2.67, against 4 for the full rate.
    EXPECT_NEAR (g.noteRate, std::exp2 (5.0 / 12.0) * 2.0, 1.0e-6);
    EXPECT_NEAR (g.fadeInSamples, 0.05 * engineRate, 1.0e-3);
    EXPECT_NEAR (g.fadeOutSamples, 0.1 * engineRate, 1.0e-3);
    EXPECT_NEAR (g.endAge, 0.25 * engineRate, 1.0e-6);
    EXPECT_NEAR (g.level, 0.8f * 0.5f, 1.0e-4);
    // The level is velocity x gain, 0.8 x 0.5 = 0.4, and a pan of 1 puts all of it in the right
    // gain.
    EXPECT_NEAR (g.panLeftGain, 0.0f, 1.0e-6);
    EXPECT_NEAR (g.panRightGain, g.level, 1.0e-6);
    EXPECT_EQ (g.channel, 1);
    EXPECT_EQ (g.layer, 3);
    EXPECT_EQ (g.id, result.grainId);
    EXPECT_DOUBLE_EQ (result.lengthSamples, g.endAge);

    std::int32_t count = 0;
    ASSERT_TRUE (rig.engine->getLayerTriggerInfo (3, trigger, count));
    EXPECT_EQ (count, 1);
    EXPECT_NEAR (trigger.position, 0.25f, 1.0e-6);
    // The region here is the whole material, so the place within the region and the place within
    // the material are both 0.25.
    EXPECT_NEAR (trigger.regionPosition, 0.25f, 1.0e-4);
    EXPECT_EQ (trigger.direction, 1);
    EXPECT_FLOAT_EQ (trigger.pan, 1.0f);
    EXPECT_NEAR (trigger.rate, rate, 1.0e-5);
    EXPECT_NEAR (trigger.lengthMs, 250.0f, 1.0e-3);
    EXPECT_NEAR (trigger.level, 0.4f, 1.0e-4);

    // Grain ids count up.
    const auto next = rig.spawn();
    EXPECT_EQ (next.grainId, result.grainId + 1);
    // Layer 3 is the only one with a material, so the second grain lands on it too and its count
    // goes from 1 to 2.
    rig.engine->getLayerTriggerInfo (3, trigger, count);
    EXPECT_EQ (count, 2);
}

// The voice says channel 1, yet its drone flag makes the grain record channel 0. The slot is
// chosen by hand, so the grain is read from slot 5 and not through the rig's grain(), which knows
// just the rig's own spawns.
TEST (SpawnGrain, DroneGrainsCarryNoChannel)
{
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    rig.apply();

    NoteVoice drone;
    drone.note = 60;
    drone.channel = 1;
    drone.velocity = 0.85f;
    drone.active = true;
    drone.drone = true;
    ASSERT_EQ (rig.engine->spawnGrain (drone, 5).status, 0);
    EXPECT_EQ (rig.engine->getGrain (5).channel, 0);
    EXPECT_NEAR (rig.engine->getGrain (5).level, 0.85f, 1.0e-5);
}

TEST (SpawnGrain, TakesEachNewSnapshotsLayerValues)
{
    // A grain after a snapshot change must start as one from an engine that only saw the new one.
    const auto material = makeMaterial();
    // Selector 0.8 picks layer 1 of the two playable ones, so the values changed here are those of
    // the layer the compared grains play.
    const auto change = [] (EngineParameterSnapshot& s)
    {
        s.materialSelector = 0.8f;
        s.tune[1] = -7.0f;
        s.gain[1] = 0.3f;
        s.probe[1] = 0.7f;
        s.magnify[1] = 0.6f;
        s.fractureFragment = 0.25f;   // the fragment length goes through its normalised form
        auto& values = s.layers[1];
        values.pan = -0.4f;
        values.direction = 1.0f;
        values.shape = 1;
        values.fadeIn = 0.05f;
        values.fadeOut = 0.08f;
        values.fragmentMs = 40.0f;
    };

    SpawnRig changed, fresh;

    for (auto* rig : { &changed, &fresh })
        for (int layer : { 0, 1 })
            rig->setLayer (layer, material);

    // One grain under the old snapshot comes first, so a value held over from it would show in the
    // next grain. This also puts the engine one spawn ahead of the fresh one, so the settings in
    // change() must not let chance decide any of the fields compared.
    changed.apply();
    ASSERT_EQ (changed.spawn().status, 0);
    change (changed.snapshot);
    changed.apply();
    change (fresh.snapshot);
    fresh.apply();
    ASSERT_EQ (changed.spawn (64, 0.7f).status, 0);
    ASSERT_EQ (fresh.spawn (64, 0.7f).status, 0);

    const auto& a = changed.grain();
    const auto& b = fresh.grain();
    // No tolerance here: both engines do the same arithmetic on the same values, so any difference
    // is a value left over from the old snapshot.
    EXPECT_EQ (a.layer, 1);
    EXPECT_EQ (a.layer, b.layer);
    EXPECT_EQ (a.rate, b.rate);
    EXPECT_EQ (a.direction, b.direction);
    EXPECT_EQ (a.windowShape, b.windowShape);
    EXPECT_EQ (a.regionStart, b.regionStart);
    EXPECT_EQ (a.regionLength, b.regionLength);
    EXPECT_EQ (a.readPosition, b.readPosition);
    EXPECT_EQ (a.endAge, b.endAge);
    EXPECT_EQ (a.fadeInSamples, b.fadeInSamples);
    EXPECT_EQ (a.fadeOutSamples, b.fadeOutSamples);
    EXPECT_EQ (a.panLeftGain, b.panLeftGain);
    EXPECT_EQ (a.panRightGain, b.panRightGain);
    EXPECT_EQ (a.panBase, b.panBase);
    EXPECT_EQ (a.gainBase, b.gainBase);
}

TEST (SpawnGrain, OffsetsMoveDirectionShapeAndFades)
{
    // These kinds keep a per-snapshot value for grains without an offset; an offset must still move them.
    SpawnRig rig;
    rig.setLayer (0, makeMaterial());
    rig.snapshot.layers[0].shape = 0;
    rig.snapshot.macro1 = 1.0f;
    // With macro 1 at its full value of 1, a range from 0 to depth moves its target by the whole
    // depth.
    auto& source = rig.bank->slots[6];
    source.config.inUse = true;
    source.config.kind = ModulatorKind::macro1;

    struct Route { params::ValueKind kind; float depth; };
    for (const auto& r : { Route { params::ValueKind::direction, 1.0f }, Route { params::ValueKind::shape, 0.4f },
                           Route { params::ValueKind::fadeIn, 0.2f }, Route { params::ValueKind::fadeOut, 0.1f } })
    {
        // Layer 0's target is found from the distance of the kind to pitch, which sits at 16, so
        // this depends on the order of the ValueKind values.
        const int target = 16 + (int) r.kind - (int) params::ValueKind::pitch;
        source.activeMask.set (target);
        source.ranges[(size_t) target] = { 0.0f, r.depth };
    }

    // The count goes up after the routes are written and before apply(), so what is handed over is
    // a finished edit.
    ++rig.bank->publishCount;
    rig.apply();
    ASSERT_EQ (rig.spawn().status, 0);
    const auto& g = rig.grain();
    // An offset of 1 takes the direction past 0.5 and so into reverse, and 0.4 of the shape range
    // 0 to 5 is window 2.
    EXPECT_EQ (g.direction, -1);
    EXPECT_EQ (g.windowShape, 2);
    EXPECT_NEAR (g.fadeInSamples, 0.1 * engineRate, 1.0e-3);    // 0.2 of 500 ms
    EXPECT_NEAR (g.fadeOutSamples, 0.05 * engineRate, 1.0e-3);
}
} // namespace nalvo
