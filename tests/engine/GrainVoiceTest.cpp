/*
 * Checks what one grain does from sample to sample: reading the material at a moving position,
 * folding at its region's edges or stopping there, shaping its level by window, fades and release,
 * and gliding its pitch, gain and pan. The main method is comparison: renderBySteps drives a grain
 * through read, captureRelease, envelope, advance and advanceAge, and the faster render and
 * renderSample have to give the same sound and leave the same state. Rendering changes a grain, so
 * each run gets its own copy. Other tests set a grain's fields by hand and check a single step
 * against numbers worked out in a table.
 */
#include "engine/GrainVoice.h"
#include "engine/GrainWindowTable.h"
#include "plugin/params/ParameterRange.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace nalvo
{
namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Serves as a release start that no age reaches, and as a bad position or rate for the grains
    // that must be freed.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // One flag for each of the six layers, looked up by the grain's layer number.
    constexpr bool allAudible[6] { true, true, true, true, true, true };

    const GrainWindowTable& windows()
    {
        // Built on first use and shared from then on, which is fine because the table is const.
        static const GrainWindowTable table;
        return table;
    }

    // The same table with runs attached, as the engine renders with it.
    const GrainWindowTable& windowsWithRuns()
    {
        // Static like the table, because the table holds a bare pointer to the runs. They keep
        // what earlier renders put in them from one call, case and test to the next, so a test
        // must not expect to find them empty.
        static GrainWindowRuns runs;
        static const GrainWindowTable table = []
        {
            GrainWindowTable t;
            t.runs = &runs;
            return t;
        }();
        return table;
    }

    domain::MaterialAsset::Ptr makeMaterial (int frames, const std::function<float (int channel, int frame)>& value,
                                             int channels = 2)
    {
        domain::MaterialAsset::Ptr material (new domain::MaterialAsset());
        material->buffer.setSize (channels, frames);
        material->sampleRate = sampleRate;

        // Filled channel after channel. For a value function that draws random numbers this order
        // decides which sample gets which draw: mono and stereo noise of the same length share
        // their first channel.
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                material->buffer.setSample (ch, i, value (ch, i));

        return material;
    }

    domain::MaterialAsset::Ptr sineMaterial (double hz, int frames)
    {
        return makeMaterial (frames, [hz] (int, int i) { return (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / sampleRate); });
    }

    // With a constant source the output follows the envelope and the gains alone, so a wrong read
    // position inside the material does not show; the noise and sine materials are there for that.
    domain::MaterialAsset::Ptr constantMaterial (float value, int frames = 20000)
    {
        return makeMaterial (frames, [value] (int, int) { return value; });
    }

    domain::MaterialAsset::Ptr noiseMaterial (int frames, int channels = 2)
    {
        // Seeded, so each call with the same length gives the same noise. Neighbouring frames
        // differ widely, so a read from a slightly wrong position shows in the output.
        juce::Random random (7);
        return makeMaterial (frames, [&random] (int, int) { return random.nextFloat() * 2.0f - 1.0f; }, channels);
    }

    // A live grain at unit gain with a flat window and no fades.
    GrainVoice makeVoice (domain::MaterialAsset::Ptr material, double regionStart, double regionLength,
                          double position, double rate, int direction, int playStyle, double length)
    {
        // rate equals baseRate and endAge equals nominalLength, so neither a pitch offset nor an
        // early end is pending. Window 0 is 1 at each point, which leaves the level to the fades
        // and gains a test sets.
        GrainVoice v;
        v.alive = true;
        v.layer = 0;
        v.material = std::move (material);
        v.regionStart = regionStart;
        v.regionLength = regionLength;
        v.readPosition = position;
        v.rate = v.baseRate = rate;
        v.direction = direction;
        v.playStyle = playStyle;
        v.endAge = v.nominalLength = length;
        v.windowShape = 0;
        v.panLeftGain = v.panRightGain = 1.0f;
        return v;
    }

    struct Rendered
    {
        std::vector<float> left, right;
        int endSample = -1;   // sample in which the grain stopped; -1 when it played on
    };

    // The reference: the grain's steps one sample at a time, through the plain read, envelope
    // and advance, none of the faster paths.
    Rendered renderBySteps (GrainVoice& v, int numSamples, const bool* audible = allAudible)
    {
        // The buffers start at zero and the grain is added to them, so the samples after its end
        // stay 0 and can be compared like the rest.
        Rendered out { std::vector<float> ((size_t) numSamples), std::vector<float> ((size_t) numSamples) };

        for (int i = 0; i < numSamples; ++i)
        {
            // A grain can be over before its first sample, for example with a NaN position;
            // nothing may be read then.
            if (v.hasEnded())
            {
                out.endSample = i;
                break;
            }

            // The order matters: the release level is captured before the envelope is taken, so
            // the sample in which a release begins can already use it.
            const auto frame = v.read (audible);
            v.captureRelease (windows());
            const float e = v.envelope (windows());
            out.left[(size_t) i] += frame.left * e * v.panLeftGain;
            out.right[(size_t) i] += frame.right * e * v.panRightGain;

            // The sample just written still counts, and the end is reported as its index.
            // advance() answers false when the read leaves a one-shot's region or the position is
            // no longer finite, and the age is then left as it was; advanceAge() answers true when
            // the age has run out.
            if (! v.advance() || v.advanceAge())
            {
                out.endSample = i;
                break;
            }
        }

        return out;
    }

    // Sample by sample, the way the engine drives an evolving grain.
    Rendered renderBySample (GrainVoice& v, int numSamples, const bool* audible = allAudible)
    {
        Rendered out { std::vector<float> ((size_t) numSamples), std::vector<float> ((size_t) numSamples) };

        for (int i = 0; i < numSamples; ++i)
        {
            if (! v.renderSample (out.left[(size_t) i], out.right[(size_t) i], windows(), audible))
            {
                out.endSample = i;
                break;
            }
        }

        return out;
    }

    // In tiles, through the fast path.
    Rendered renderInTiles (GrainVoice& v, int numSamples, int tile, const bool* audible = allAudible,
                            const GrainWindowTable& table = windows())
    {
        Rendered out { std::vector<float> ((size_t) numSamples), std::vector<float> ((size_t) numSamples) };

        for (int start = 0; start < numSamples; start += tile)
        {
            // The last tile may be shorter: 6000 samples in tiles of 37 end with one of 6.
            // endOffset counts from the start of its own tile, so start is added to it below.
            const int n = std::min (tile, numSamples - start);
            const auto result = v.render (out.left.data() + start, out.right.data() + start, n, table, audible);

            if (result.ended())
            {
                out.endSample = start + result.endOffset;
                break;
            }
        }

        return out;
    }

    int zeroCrossings (const std::vector<float>& x)
    {
        int count = 0;

        // Zero counts as positive, so passing through a sample of exactly 0 is one crossing and
        // not two.
        for (size_t i = 1; i < x.size(); ++i)
            if ((x[i - 1] < 0.0f) != (x[i] < 0.0f))
                ++count;

        return count;
    }

    // Runs body on every vector path this CPU runs, then goes back to the path chosen at start-up.
    void forEachMixPath (const std::function<void()>& body)
    {
        // The path is a setting shared by all grains, so it has to be put back for the tests that
        // follow. A failing ASSERT inside body returns from body alone, so the remaining paths
        // still run and the chosen one is still restored.
        const auto chosen = GrainVoice::getMixPath();

        for (const auto mixPath : { GrainVoice::MixPath::sse2, GrainVoice::MixPath::avx2 })
        {
            if (! GrainVoice::mixPathAvailable (mixPath))
                continue;

            GrainVoice::setMixPath (mixPath);
            // Puts the path's name into each failure message that comes from body.
            SCOPED_TRACE (mixPath == GrainVoice::MixPath::avx2 ? "avx2" : "sse2");
            body();
        }

        GrainVoice::setMixPath (chosen);
    }

    float largestStep (const std::vector<float>& x)
    {
        float step = 0.0f;

        for (size_t i = 1; i < x.size(); ++i)
            step = std::max (step, std::abs (x[i] - x[i - 1]));

        return step;
    }
} // namespace

//==============================================================================
TEST (GrainWindowTable, ShapeValuesAtEndsAndMiddle)
{
    // The points run from 0 to 2047, so the middle lies between 1023 and 1024 and point 1023 is
    // just short of it: the triangle gives 1023 / 1023.5 = 0.9995 and the falling ramp 1 - 1023 /
    // 2047 = 0.5002. Window 1, the bell, does not come down to 0 at its ends.
    struct Case { int shape; int point; float expected; };
    const Case cases[] {
        { 0, 0, 1.0f },         { 0, 1023, 1.0f },         { 0, 2047, 1.0f },
        { 1, 0, 0.0439369f },   { 1, 1023, 0.9999993f },   { 1, 2047, 0.0439369f },
        { 2, 0, 1.0f },         { 2, 1023, 0.5002443f },   { 2, 2047, 0.0f },
        { 3, 0, 0.0f },         { 3, 1023, 0.9999994f },   { 3, 2047, 0.0f },   { 3, 512, 0.5003837f },
        { 4, 0, 0.0f },         { 4, 1023, 0.9995115f },   { 4, 2047, 0.0f },   { 4, 512, 0.5002443f },
        { 5, 0, 0.0f },         { 5, 1023, 0.4997557f },   { 5, 2047, 1.0f },
    };

    const auto& table = windows();

    for (const auto& c : cases)
        EXPECT_NEAR (table.shape (c.shape)[c.point], c.expected, 2.0e-6f) << "shape " << c.shape << " point " << c.point;
}

TEST (GrainWindowTable, BuildZeroesAndRefillsAnyTable)
{
    // Each slot starts at 123, so a point that the builder skipped, or added to without clearing
    // it, would differ from the shared table.
    std::vector<float> table (GrainWindowTable::numShapes * GrainWindowTable::numPoints, 123.0f);
    buildGrainWindowTable (table.data());

    for (size_t i = 0; i < table.size(); ++i)
        ASSERT_EQ (table[i], windows().values[i]) << i;
}

TEST (GrainWindowTable, LookupClampsShapeAndPosition)
{
    // Position x reads point x * 2047 rounded down: 0.5 gives 1023 and 0.25 gives 511. Shapes
    // outside 0 to 5 are held to the nearest one, positions outside 0 to 1 to the ends, and NaN
    // reads point 0, so no input leaves the table.
    struct Case { int shape; float x; int readsShape; int readsPoint; };
    const Case cases[] {
        { 3, 1.0f, 3, 2047 },  { 3, -0.1f, 3, 0 },  { 7, 0.5f, 5, 1023 },  { -2, 0.5f, 0, 1023 },
        { 2, std::numeric_limits<float>::quiet_NaN(), 2, 0 },   { 2, 5.0f, 2, 2047 },   { 5, 0.25f, 5, 511 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (grainWindowValue (windows(), c.shape, c.x), windows().shape (c.readsShape)[c.readsPoint])
            << "shape " << c.shape << " x " << c.x;
}

TEST (GrainWindowTable, Smoothstep)
{
    // The curve is x * x * (3 - 2x) with x held to 0 to 1: at 0.25 it is 0.0625 x 2.5 = 0.15625.
    // NaN has to give 0, since a NaN gain would spoil whatever it is multiplied into.
    const std::pair<float, float> cases[] { { -1.0f, 0.0f }, { 0.0f, 0.0f }, { 0.25f, 0.15625f }, { 0.5f, 0.5f },
                                            { 1.0f, 1.0f }, { 3.0f, 1.0f }, { std::numeric_limits<float>::quiet_NaN(), 0.0f } };

    for (auto [x, y] : cases)
        EXPECT_FLOAT_EQ (smoothstep (x), y) << x;
}

TEST (GrainWindowRuns, HoldTheWindowOfEachLengthTheyServe)
{
    // In order, on one set of runs (each request made "times" times): each is served with the
    // window point of every age, or refused. Eight lengths fill the entries; a ninth waits until
    // one has been idle, then takes the least recently used.
    struct Request { int shape; double length, age; int count; bool served; int times = 1; };
    // Each request depends on those before it, so rows cannot be reordered. An entry belongs to
    // one shape and one length. When length 9000 is finally taken in, shape 1 is the entry served
    // longest ago, and so it is the one that goes.
    const Request requests[] {
        { 3, 4800.0, 0.0, 512, true },         // a young grain's length is taken in
        { 3, 4800.0, 1000.0, 512, true },      // a grain a little older: filled on to its run
        { 3, 4800.0, 3000.0, 64, false },      // one far past the ages filled is turned away
        { 3, 4800.0, 100.0, 64, true },
        { 1, 4800.0, 2000.0, 64, false },      // another shape is another entry, not for an old grain
        { 1, 4800.0, 10.0, 64, true },
        { 0, 1000.0, 5.0, 64, true },
        { 2, 2000.0, 0.0, 100, true },
        { 4, 3000.0, 0.0, 100, true },
        { 5, 300.0, 0.0, 400, true },          // runs on past the end of its length: held at the last point
        { 3, 7590.0, 0.0, 100, true },
        { 3, 6000.0, 0.0, 64, true },
        { 3, 9000.0, 0.0, 64, false },         // all eight entries were asked for lately
        { 3, 4800.0, 200.0, 64, true, 300 },   // the others fall idle
        { 3, 9000.0, 0.0, 64, true },          // so it takes the one of shape 1
        { 1, 4800.0, 1500.0, 8, false },       // which is gone for an old grain
        { 1, 4800.0, 74.0, 8, true },          // and filled again, in another entry, for a young one
        { 3, 4800.0, 1.5, 64, false },         // ages are whole samples
        { 3, 40000.0, 32000.0, 1000, false },  // past the longest run held
        { 3, 4800.0, -1.0, 64, false },
    };

    // Uses runs of its own, so the first request meets empty entries whatever other tests have
    // rendered.
    const GrainWindowTable table;
    GrainWindowRuns runs;

    for (const auto& r : requests)
    {
        for (int time = 0; time < r.times; ++time)
        {
            // The runs are asked by the step per sample and not by the length. The values are
            // compared before the next find(), which may refill an entry.
            const double step = 1.0 / r.length;
            const float* values = runs.find (table.shape (r.shape), r.shape, step, r.age, r.count);
            ASSERT_EQ (values != nullptr, r.served) << "shape " << r.shape << " length " << r.length << " age " << r.age;

            for (int k = 0; values != nullptr && k < r.count; ++k)
                ASSERT_EQ (values[k], table.shape (r.shape)[grainWindowPoint (r.age + k, step)])
                    << "shape " << r.shape << " length " << r.length << " age " << r.age + k;
        }
    }
}

//==============================================================================
TEST (GrainVoice, PlaysTheMaterialFrequencyTimesTheRate)
{
    const auto material = sineMaterial (1000.0, 48000);
    constexpr int samples = 4800;   // 0.1 s

    const std::pair<double, double> cases[] { { 1.0, 1000.0 }, { 2.0, 2000.0 }, { 0.5, 500.0 }, { 1.189207, 1189.207 } };

    for (auto [rate, hz] : cases)
    {
        // At the highest rate, 2, the read goes from 12000 to 21600 and stays inside the region,
        // so no wrap disturbs the count. In 0.1 s one crossing more or less is 5 Hz, so the
        // tolerance of 10 Hz allows two.
        auto v = makeVoice (material, 0.0, 48000.0, 12000.0, rate, 1, 1, 100000.0);
        const auto out = renderInTiles (v, samples, 64);

        ASSERT_EQ (out.endSample, -1);
        // Two crossings per cycle.
        EXPECT_NEAR (zeroCrossings (out.left) / (2.0 * samples / sampleRate), hz, 10.0) << "rate " << rate;
        EXPECT_NEAR (zeroCrossings (out.right) / (2.0 * samples / sampleRate), hz, 10.0) << "rate " << rate;
    }
}

TEST (GrainVoice, FastPathsMatchThePlainSteps)
{
    const auto noise = noiseMaterial (40000);
    const auto mono = noiseMaterial (40000, 1);

    struct Case
    {
        const char* name;
        double start, length, offset, rate;
        int direction, style, shape;
        double grainLength;
        bool shortCrossfade = false;
        double fadeIn = 0.0, fadeOut = 0.0;
        // By default the release is not reached. The release rows pick a step that brings the
        // level to 0 on the last sample: from 1200, 299 steps of 1/299 end at 1499 in a grain of
        // 1500.
        double releaseStart = inf, releaseStep = 0.0;
        bool mono = false;
    };

    // Several rows are about rounding. Near 1040 neighbouring doubles are 2^-42 apart, so a rate
    // of 1 + 2^-43 puts each sum halfway between two of them. Going backward from 2085 the
    // position passes 2048, below which the spacing halves. A path that works out positions by
    // multiplying, where the plain steps add one at a time, can round differently in such rows. In
    // the tiny loops 24 of the 40 frames are blended, so most samples take the blend.
    const Case cases[] {
        { "wrap forward", 1000, 600, 10, 1.19, 1, 1, 3, 5000 },
        { "wrap backward", 1000, 600, 300, 0.7, -1, 1, 3, 5000 },
        { "wrap short crossfade", 5000, 300, 100, 2.5, 1, 1, 1, 3000, true },
        { "wrap at the material start", 0, 500, 0, 1.0, 1, 1, 4, 3000 },
        { "wrap fast", 2000, 30000, 0, 32.0, 1, 1, 3, 4000 },
        { "ping-pong", 3000, 200, 150, 3.3, 1, 2, 1, 2000 },
        { "ping-pong backward", 3000, 1000, 500, 8.0, -1, 2, 5, 2000 },
        { "one-shot forward", 1000, 3000, 0, 1.19, 1, 0, 3, 5000 },
        { "one-shot backward", 1000, 3000, 2999, 1.19, -1, 0, 2, 5000 },
        { "one-shot slow to the material end", 37000, 3000, 2000, 0.55, 1, 0, 0, 5000 },
        { "one-shot slow to the material start", 0, 3000, 1000, 0.55, -1, 0, 0, 5000 },
        { "fades", 1000, 20000, 0, 1.5, 1, 1, 4, 2000, false, 300, 500 },
        { "release", 1000, 20000, 0, 1.0, 1, 1, 2, 1500, false, 0, 0, 1200, 1.0 / 299.0 },
        { "mono material", 1000, 5000, 0, 1.19, 1, 1, 3, 3000, false, 0, 0, inf, 0.0, true },
        // Positions crossing powers of two, where the rounding of the summed steps changes.
        { "forward across binades", 1000, 3200, 0, 1.19, 1, 1, 3, 5000 },
        { "backward across a binade", 1000, 3000, 1100, 1.37, -1, 1, 4, 5000 },
        { "step halfway between grid points", 1030, 3000, 10.0 + 0x1.0p-42, 1.0 + 0x1.0p-43, 1, 1, 3, 500 },
        { "backward onto a power of two", 1000, 3000, 1085, 1.0 + 0x3.0p-44, -1, 1, 3, 500 },
        // Tiny wrap loops, where most samples blend across the loop edge.
        { "tiny loop slow", 7000, 40, 5, 0.013, 1, 1, 3, 5000, true, 300, 900 },
        { "tiny loop slow backward", 7000, 40, 30, 0.021, -1, 1, 4, 5000, true },
        { "tiny loop fast", 7000, 40, 5, 3.56, 1, 1, 3, 3000, true, 0, 0, 2500, 1.0 / 499.0 },
        { "narrow loop backward", 9000, 400, 300, 0.71, -1, 1, 1, 5000 },
        // Long steady runs: rates near 0, reverse and fast, and positions a hair below whole
        // frames, where a position off by a rounding falls on the other side of the frame.
        { "very slow", 1000, 30000, 0, 0.0007, 1, 1, 3, 6000 },
        { "very slow backward", 1000, 30000, 20000, 0.0013, -1, 1, 4, 6000 },
        { "just below whole frames", 1000, 30000, 1.0 - 0x1.0p-30, 1.0 - 0x1.0p-36, 1, 1, 3, 6000 },
        { "just below whole frames backward", 1000, 30000, 20000.0 - 0x1.0p-30, 2.0 + 0x1.0p-36, -1, 1, 3, 6000 },
        { "fast backward", 2000, 36000, 35000, 5.3, -1, 1, 3, 6000 },
    };

    // Every vector path this CPU runs, each against the plain steps.
    forEachMixPath ([&]
    {
        for (const auto& c : cases)
        {
            auto reference = makeVoice (c.mono ? mono : noise, c.start, c.length, c.start + c.offset, c.rate, c.direction,
                                        c.style, c.grainLength);
            reference.windowShape = c.shape;
            reference.shortCrossfade = c.shortCrossfade;
            reference.fadeInSamples = c.fadeIn;
            reference.fadeOutSamples = c.fadeOut;
            reference.releaseStart = c.releaseStart;
            reference.releaseStep = c.releaseStep;
            reference.panLeftGain = 0.8f;
            reference.panRightGain = 0.6f;
            // The copies are made before anything renders, because renderBySteps moves the
            // reference itself. Afterwards the reference holds the end state that the copies are
            // compared with.
            auto tiled = reference;
            auto whole = reference;
            auto bySample = reference;
            auto tiledFromRuns = reference;
            auto wholeFromRuns = reference;

            // Short tiles, and one call for all of it, whose steady runs go past any pass length;
            // both again with the window read from runs (kept from case to case, as the engine
            // keeps them from grain to grain).
            const auto expected = renderBySteps (reference, 6000);
            // The 6000 samples reach the end of the longest grain, which stops in sample 5999, so
            // the ends are compared as well. Tiles of 37 put their boundaries at uneven places in
            // loops, fades and releases.
            const std::pair<const char*, Rendered> fast[] {
                { "tiles", renderInTiles (tiled, 6000, 37) },
                { "one call", renderInTiles (whole, 6000, 6000) },
                { "samples", renderBySample (bySample, 6000) },
                { "tiles from runs", renderInTiles (tiledFromRuns, 6000, 37, allAudible, windowsWithRuns()) },
                { "one call from runs", renderInTiles (wholeFromRuns, 6000, 6000, allAudible, windowsWithRuns()) },
            };

            for (const auto& [path, actual] : fast)
            {
                EXPECT_EQ (actual.endSample, expected.endSample) << c.name << " " << path;

                for (size_t i = 0; i < expected.left.size(); ++i)
                {
                    // The sound gets a small tolerance, since a faster path may add and multiply
                    // in another order.
                    ASSERT_NEAR (actual.left[i], expected.left[i], 1.0e-5f) << c.name << " " << path << " sample " << i;
                    ASSERT_NEAR (actual.right[i], expected.right[i], 1.0e-5f) << c.name << " " << path << " sample " << i;
                }
            }

            // The state has no tolerance, unlike the sound: the next tile goes on from it, so a
            // small error in position would be carried through the rest of the grain.
            for (const auto* v : { &tiled, &whole, &bySample, &tiledFromRuns, &wholeFromRuns })
            {
                EXPECT_EQ (v->readPosition, reference.readPosition) << c.name;
                EXPECT_EQ (v->direction, reference.direction) << c.name;
                EXPECT_EQ (v->age, reference.age) << c.name;
                EXPECT_EQ (v->releaseLevel, reference.releaseLevel) << c.name;
            }
        }
    });
}

//==============================================================================
TEST (GrainVoice, ShortLoopsMatchThePlainSteps)
{
    // Loops narrow enough to be copied and read in vector lanes, where most samples fold or blend
    // across the loop edge: every play style, direction and width against the plain steps, from
    // slow creeping through the blend to several folds per sample. Regions at the material's
    // ends, where the span is clamped, a release part way and a start outside the region too.
    const auto noise = noiseMaterial (12000);
    const auto mono = noiseMaterial (12000, 1);

    struct Width
    {
        double length;
        bool shortCrossfade;
    };

    // 20: no blend; 30 and 40: 24-frame crossfades; 200: 50 frames; 6: too short to blend.
    const Width widths[] { { 20, true }, { 30, true }, { 40, true }, { 200, false }, { 255, true }, { 6, false } };
    // At 0.013 a grain of 2000 samples moves just 26 frames and creeps through a blend; at 73 it
    // passes a 20-frame loop more than three times in one sample.
    const double rates[] { 0.013, 0.7, 3.56, 73.0 };

    struct Placement
    {
        const char* name;
        double start, offset;
        bool mono = false;
        double releaseStart = inf;
    };

    // From 11990 all widths but the 6-frame one run past the material's 12000 frames, so reads
    // there have to be held to the buffer. An offset of -2.5 starts the read before its own
    // region.
    const Placement placements[] {
        { "inside", 5000.3, 0.4 },
        { "at the material start", 0.0, 0.0 },
        { "past the material end", 11990.0, 3.0 },
        { "mono, released", 7000.0, 1.5, true, 1700.0 },
        { "from outside the region", 3000.0, -2.5 },
    };

    // Every vector path this CPU runs.
    forEachMixPath ([&]
    {
        // 2 styles x 2 directions x 6 widths x 4 rates x 5 placements make 480 grains for each
        // vector path.
        for (const int style : { 1, 2 })
            for (const int direction : { 1, -1 })
                for (const auto& width : widths)
                    for (const double rate : rates)
                        for (const auto& place : placements)
                        {
                            const auto name = std::string (style == 1 ? "wrap" : "ping-pong") + (direction > 0 ? " forward" : " backward")
                                            + " width " + std::to_string (width.length) + " rate " + std::to_string (rate) + " "
                                            + place.name;
                            auto reference = makeVoice (place.mono ? mono : noise, place.start, width.length,
                                                        place.start + place.offset, rate, direction, style, 2000.0);
                            reference.windowShape = 3;
                            reference.shortCrossfade = width.shortCrossfade;
                            reference.fadeInSamples = 100.0;
                            reference.releaseStart = place.releaseStart;
                            // Set on each grain, but without effect where the release start is
                            // infinite. In the released row the 199 steps from age 1700 end at
                            // 1899, so the grain is silent for a while before it ends at 2000.
                            reference.releaseStep = 1.0 / 199.0;
                            reference.panLeftGain = 0.8f;
                            reference.panRightGain = 0.6f;
                            auto tiled = reference;

                            const auto expected = renderBySteps (reference, 2500);
                            // Longer than the 2000-sample grain, so the end is compared too. The
                            // tiles of 173 start at changing places within the loop.
                            const auto actual = renderInTiles (tiled, 2500, 173);

                            ASSERT_EQ (actual.endSample, expected.endSample) << name;

                            for (size_t i = 0; i < expected.left.size(); ++i)
                            {
                                ASSERT_NEAR (actual.left[i], expected.left[i], 1.0e-5f) << name << " sample " << i;
                                ASSERT_NEAR (actual.right[i], expected.right[i], 1.0e-5f) << name << " sample " << i;
                            }

                            EXPECT_EQ (tiled.readPosition, reference.readPosition) << name;
                            EXPECT_EQ (tiled.direction, reference.direction) << name;
                            EXPECT_EQ (tiled.age, reference.age) << name;
                            EXPECT_EQ (tiled.releaseLevel, reference.releaseLevel) << name;
                        }
    });
}

//==============================================================================
TEST (GrainVoice, OneShotStopsWhereTheReadLeavesItsRegion)
{
    const auto material = constantMaterial (0.5f);

    struct Case { double offset, rate; int direction; int endSample; };
    // The grain ends in the sample whose next read would fall outside 0 to 479. At rate 2 sample
    // 239 reads 478 and the next would be 480; backward from 479 at rate 3 sample 159 reads 2 and
    // the next would be -1.
    const Case cases[] {
        { 0.0, 1.0, 1, 479 }, { 0.0, 2.0, 1, 239 }, { 200.0, 1.0, 1, 279 },
        { 479.0, 1.0, -1, 479 }, { 479.0, 3.0, -1, 159 },
    };

    for (const auto& c : cases)
    {
        for (const bool tiled : { false, true })
        {
            auto v = makeVoice (material, 1000.0, 480.0, 1000.0 + c.offset, c.rate, c.direction, 0, 100000.0);
            const auto out = tiled ? renderInTiles (v, 2000, 64) : renderBySample (v, 2000);

            EXPECT_EQ (out.endSample, c.endSample) << "offset " << c.offset << " rate " << c.rate << " tiled " << tiled;
            EXPECT_NEAR (out.left[(size_t) c.endSample], 0.5f, 1.0e-6f) << "the last sample inside still sounds";
        }
    }
}

TEST (GrainVoice, WrapLoopCrossesItsEdgesWithoutAClick)
{
    // 600 frames hold 12.5 cycles starting at a peak: the loop's ends meet at opposite peaks.
    const auto material = sineMaterial (1000.0, 48000);
    // One cycle is 48 frames. Frame 492 is 10.25 cycles in, a positive peak, and the loop's end,
    // 12.5 cycles later, is at a negative one. The ASSERT below guards this premise: were the ends
    // alike, the test would pass without any crossfade.
    const double start = 492.0, length = 600.0;
    const auto* data = material->buffer.getReadPointer (0);
    ASSERT_GT (std::abs (data[492 + 599] - data[492]), 1.9f) << "without a crossfade the loop would click";

    const double slope = 2.0 * juce::MathConstants<double>::pi * 1000.0 / sampleRate;

    for (const int direction : { 1, -1 })
    {
        auto v = makeVoice (material, start, length, direction > 0 ? start : start + length - 1.0, 1.0, direction, 1, 4000.0);
        const auto out = renderInTiles (v, 3000, 64);

        EXPECT_EQ (out.endSample, -1) << "a loop plays on";
        // The sine's own steepest step is about 0.131. The bound of 0.196 leaves some room for the
        // blend and is still far below the jump of 1.9 that a bare wrap would make.
        EXPECT_LT (largestStep (out.left), 1.5 * slope) << "direction " << direction;
        EXPECT_GE (v.readPosition, start);
        EXPECT_LT (v.readPosition, start + length);
    }
}

TEST (GrainVoice, WrapCrossfadeLengthFollowsTheRegion)
{
    // A ramp, so the blended-in other end is far from the plain read.
    const auto material = makeMaterial (20000, [] (int ch, int i) { return (ch == 0 ? 1.0f : -1.0f) * (float) i / 20000.0f; });

    struct Case { double length; bool shortCrossfade; double crossfade; };
    // The crossfade is a quarter of the loop but at most 96 frames, or 24 when the short one is
    // asked for: 200 gives 50, and 600 would give 150 and is held to 96. A quarter of 7 is 1.75,
    // under the 2 frames a blend needs, so there is none.
    const Case cases[] { { 200.0, false, 50.0 }, { 600.0, false, 96.0 }, { 600.0, true, 24.0 }, { 7.0, false, 0.0 } };

    for (const auto& c : cases)
    {
        const double start = 5000.0;
        auto v = makeVoice (material, start, c.length, start, 1.0, 1, 1, 1000.0);
        v.shortCrossfade = c.shortCrossfade;

        const auto plainAt = [&] (double position) { return EngineMath::readInterpolated (material->buffer, position, start, c.length); };
        // Sets the position and reads without advancing, so one grain can be probed at any place.
        const auto readAt = [&] (double position) { v.readPosition = position; return v.read (allAudible); };

        if (c.crossfade == 0.0)
        {
            EXPECT_EQ (readAt (start + c.length - 0.5).left, plainAt (start + c.length - 0.5).left);
            continue;
        }

        const double m = c.crossfade;
        const double before = start + c.length - m - 0.25;
        EXPECT_EQ (readAt (before).left, plainAt (before).left) << c.length << " just before the crossfade";

        // Halfway through the blend both ends weigh one half. For the 200-frame loop that is frame
        // 5175 near its end, mixed with 5025 near its start.
        const double half = start + c.length - m / 2.0;
        const auto plain = plainAt (half);
        const auto other = plainAt (start + m / 2.0);
        EXPECT_NEAR (readAt (half).left, 0.5f * (plain.left + other.left), 1.0e-6f) << c.length;
        EXPECT_NEAR (readAt (half).right, 0.5f * (plain.right + other.right), 1.0e-6f) << c.length;
    }
}

TEST (GrainVoice, AdvanceFoldsThroughTheLoopStyles)
{
    const auto material = constantMaterial (0.5f);

    struct Case
    {
        const char* name;
        int style;
        double length;
        bool shortCrossfade;
        double offset;
        int direction;
        double rate;
        double newOffset;
        int newDirection;
        std::uint64_t crossings;
    };

    // A wrap goes back by the length less the crossfade, because the blend has already played the
    // loop's first frames: 599.5 + 1 = 600.5, less 504, is 96.5. From 10 at rate 2000 the position
    // is 2010, and three periods less is 498. Ping-pong mirrors at the edges: 198 + 4 = 202
    // becomes 198 and turns, while 100 + 450 = 550 becomes -150 at the end and 150 at the start,
    // two bounces and forward again. Landing right on the start counts as a bounce.
    const Case cases[] {
        { "wrap skips the crossfade", 1, 600, false, 599.5, 1, 1.0, 96.5, 1, 1 },
        { "wrap backward", 1, 600, false, 0.5, -1, 1.0, 503.5, -1, 1 },
        { "wrap short crossfade", 1, 300, true, 299.0, 1, 2.0, 25.0, 1, 1 },
        { "wrap too short for 24", 1, 20, true, 19.0, 1, 2.0, 1.0, 1, 1 },
        { "wrap too short to blend", 1, 7, false, 6.0, 1, 3.0, 2.0, 1, 1 },
        { "wrap several periods", 1, 600, false, 10.0, 1, 2000.0, 498.0, 1, 3 },
        { "ping-pong end", 2, 200, false, 198.0, 1, 4.0, 198.0, -1, 1 },
        { "ping-pong start", 2, 200, false, 2.0, -1, 4.0, 2.0, 1, 1 },
        { "ping-pong onto the start", 2, 200, false, 4.0, -1, 4.0, 0.0, 1, 1 },
        { "ping-pong two bounces", 2, 200, false, 100.0, 1, 450.0, 150.0, 1, 2 },
        { "inside stays", 2, 200, false, 100.0, -1, 4.0, 96.0, -1, 0 },
    };

    for (const auto& c : cases)
    {
        const double start = 1000.0;
        auto v = makeVoice (material, start, c.length, start + c.offset, c.rate, c.direction, c.style, 1000.0);
        v.shortCrossfade = c.shortCrossfade;
        v.evolutionMask = 1;

        EXPECT_TRUE (v.advance()) << c.name;
        EXPECT_NEAR (v.readPosition - start, c.newOffset, 1.0e-9) << c.name;
        EXPECT_EQ (v.direction, c.newDirection) << c.name;
        EXPECT_EQ (v.wrapCount, c.crossings) << c.name;
    }
}

TEST (GrainVoice, WrapFoldCountsThePeriodsOfTheQuotient)
{
    // The fold counts the periods a step overshoots without dividing where it can: its position
    // must be the one the quotient's floor (or ceiling, backward) gives, to the bit, also where
    // the quotient is a whole number or just beside one.
    const auto material = constantMaterial (0.5f);
    juce::Random random (5);

    struct Loop { double start, length; bool shortCrossfade; };
    const Loop loops[] { { 1000.0, 40.0, true }, { 1000.3, 37.7, true }, { 5000.0, 600.0, false }, { 7.0, 9.0, false } };

    for (const auto& loop : loops)
    {
        // The period is worked out here apart from the voice. A crossfade under 2 frames, or one
        // not shorter than the loop, is left out. The four loops have periods of 16, about 13.7,
        // 504 and 6.75 frames.
        const double m = loop.shortCrossfade ? 24.0 : std::min (loop.length / 4.0, 96.0);
        const double period = loop.length - (m >= 2.0 && m < loop.length ? m : 0.0);

        for (int trial = 0; trial < 4000; ++trial)
        {
            const double offset = random.nextDouble() * loop.length;
            const int periods = random.nextInt (40);
            // Steps of whole periods from an edge, the same nudged by a few ulps, and random ones.
            const double whole = loop.length - offset + periods * period;
            // The trials take turns: a step aimed at a whole number of periods past the end, the
            // double next to it below or above, and a random step of up to 50 periods. The first
            // two kinds are where a miscounted period is most likely.
            const double rate = trial % 3 == 0 ? whole : trial % 3 == 1 ? std::nextafter (whole, (trial & 4) != 0 ? 0.0 : 1.0e9)
                                                                        : random.nextDouble() * 50.0 * period;

            for (const int direction : { 1, -1 })
            {
                auto v = makeVoice (material, loop.start, loop.length, loop.start + offset, rate, direction, 1, 1000.0);
                v.shortCrossfade = loop.shortCrossfade;
                ASSERT_TRUE (v.advance());

                // Adding start and taking it off again is not idle: the sum rounds as the grain's
                // own position does, and without it the last bits could differ.
                double f = loop.start + offset + direction * rate - loop.start;

                // A position equal to the length is already outside, hence floor plus one.
                // Position 0 is still inside, hence ceil on the other side: -0.5 goes up by one
                // period, and exactly minus one period lands on 0.
                if (f >= loop.length)
                    f -= (std::floor ((f - loop.length) / period) + 1.0) * period;
                else if (f < 0.0)
                    f += std::ceil (-f / period) * period;

                double expected = loop.start + std::clamp (f, 0.0, std::nextafter (loop.length, 0.0));

                // start + f can round up to the region's end although f is below the length. The
                // position must stay under the end, so it is moved to the double just below.
                if (expected >= loop.start + loop.length)
                    expected = std::nextafter (loop.start + loop.length, 0.0);

                ASSERT_EQ (v.readPosition, expected) << loop.length << " offset " << offset << " rate " << rate << " direction " << direction;
            }
        }
    }
}

TEST (GrainVoice, PingPongTurnsAroundAndFadesToSilenceAtTheEdge)
{
    const auto material = constantMaterial (0.5f);
    const double start = 1000.0, length = 400.0;   // edge fade of 96 frames
    auto v = makeVoice (material, start, length, start + 100.0, 5.0, 1, 2, 100000.0);

    // A quarter of 400 would be 100, so the fade is held to 96 frames. At 48 frames from either
    // edge, offsets 48 and 352, the gain is one half, and it is 0 at the start itself, so the turn
    // there is silent.
    const std::pair<double, float> edgeGains[] { { 0.0, 0.0f }, { 48.0, 0.5f }, { 96.0, 1.0f }, { 200.0, 1.0f }, { 352.0, 0.5f } };

    for (auto [offset, gain] : edgeGains)
    {
        auto probe = v;
        probe.readPosition = start + offset;
        EXPECT_NEAR (probe.read (allAudible).left, 0.5f * gain, 1.0e-6f) << "offset " << offset;
    }

    // Records a direction just when it changes. 200 samples of 5 frames cover 1000 frames: 300 to
    // the end, 400 back and 300 forward again, hence three entries.
    std::vector<int> directions;

    for (int i = 0; i < 200; ++i)
    {
        float l = 0.0f, r = 0.0f;
        ASSERT_TRUE (v.renderSample (l, r, windows(), allAudible));
        ASSERT_GE (v.readPosition, start);
        ASSERT_LT (v.readPosition, start + length);

        if (directions.empty() || directions.back() != v.direction)
            directions.push_back (v.direction);
    }

    EXPECT_EQ (directions, (std::vector<int> { 1, -1, 1 }));
}

//==============================================================================
TEST (GrainVoice, FadesShapeTheEnvelope)
{
    struct Case { const char* name; double length, fadeIn, fadeOut, age; int shape; float expected; };
    // A fade that is set lasts at least 128 samples, or half the grain if that is shorter, and
    // fades too long for the grain are scaled to fit. So 10 becomes 128 with its middle at 64, or
    // 50 in a grain of 100 with its middle at 25, and 600 + 600 in 1000 become 500 each. The
    // fade-out counts down to the last sample: (999 - 749) / 500 = 0.5. A fade of 0 stays off.
    const Case cases[] {
        { "short fade-in lengthened to 128", 1000, 10, 0, 64, 0, 0.5f },
        { "lengthened fade-in done", 1000, 10, 0, 128, 0, 1.0f },
        { "fade-in starts at 0", 1000, 10, 0, 0, 0, 0.0f },
        { "overlong fades scaled to 500", 1000, 600, 600, 250, 0, 0.5f },
        { "scaled fade-out midway", 1000, 600, 600, 749, 0, 0.5f },
        { "scaled fade-out at the last sample", 1000, 600, 600, 999, 0, 0.0f },
        { "fades meet", 1000, 600, 600, 500, 0, 0.9999880f },
        { "short grain fades at least half", 100, 10, 10, 25, 0, 0.5f },
        { "window times fade", 1000, 200, 0, 100, 3, 0.5f * 0.0948610f },
        { "Hann middle", 2048, 0, 0, 1024, 3, 0.9999994f },
    };

    for (const auto& c : cases)
    {
        GrainVoice v;
        v.nominalLength = v.endAge = c.length;
        v.fadeInSamples = c.fadeIn;
        v.fadeOutSamples = c.fadeOut;
        v.windowShape = c.shape;
        v.age = c.age;
        // The age is set by hand and not reached by stepping, so the progress that goes with it
        // has to be set too.
        v.progress = v.progressAt (c.age);

        EXPECT_NEAR (v.envelope (windows()), c.expected, 2.0e-6f) << c.name;
    }
}

TEST (GrainVoice, OneShotWithMovingPitchFadesOutBeforeItLeavesItsRegion)
{
    // The read has 99 frames left in its region while the age has 9999 samples left. With a pitch
    // that may move, the end age cannot tell when the read will leave, so the fade-out has to
    // follow the read.
    auto v = makeVoice (constantMaterial (0.5f), 0.0, 10000.0, 9900.0, 1.0, 1, 0, 10000.0);
    v.fadeOutSamples = 200.0;
    v.pitchEvolves = true;

    // 99 samples remain before the read leaves, not 9999.
    EXPECT_NEAR (v.envelope (windows()), smoothstep (99.0f / 200.0f), 1.0e-6f);

    // With a steady pitch the fade-out goes by the end age, which is far off, and the level stays
    // at 1.
    v.pitchEvolves = false;
    EXPECT_EQ (v.envelope (windows()), 1.0f);
}

TEST (GrainVoice, UnifiedReleaseShortensAndEndsTheGrain)
{
    struct Case { const char* name; double fadeOut, lockedLength; float unifiedNorm, unifiedMs; double endAge, releaseStart; };
    // The unified length replaces the grain's own 48000 samples: 100 ms is 4800, and with no
    // fade-out the release takes the last 3 ms, 144 samples, so it starts at 4656. 5 ms is 240
    // samples, which age 1000 has already passed, so the release starts at once and ends at 1144.
    // A marker-locked grain takes the normalised share and not the time: 0.25 x 10000 = 2500.
    const Case cases[] {
        { "no fade-out: 3 ms", 0.0, 0.0, 0.0f, 100.0f, 4800.0, 4656.0 },
        { "over its fade-out", 960.0, 0.0, 0.0f, 100.0f, 4800.0, 3840.0 },
        { "not before a fade-out from now", 0.0, 0.0, 0.0f, 5.0f, 1144.0, 1000.0 },
        { "marker-locked", 0.0, 10000.0, 0.25f, 100.0f, 2500.0, 2356.0 },
    };

    for (const auto& c : cases)
    {
        auto v = makeVoice (constantMaterial (0.5f, 60000), 0.0, 60000.0, 0.0, 1.0, 1, 1, 48000.0);
        v.fadeOutSamples = c.fadeOut;
        v.lockedLength = c.lockedLength;
        v.age = 1000.0;
        v.readPosition = 1000.0;
        // Position, age and progress move together in a playing grain, so a jump to sample 1000
        // sets all three.
        v.progress = v.progressAt (v.age);

        // The call sets the release start itself but returns the end age, which the caller has to
        // store.
        v.endAge = v.applyUnifiedFragment (true, c.unifiedNorm, c.unifiedMs, sampleRate);
        EXPECT_EQ (v.endAge, c.endAge) << c.name;
        EXPECT_EQ (v.releaseStart, c.releaseStart) << c.name;

        // Switching it off before the release restores the nominal length.
        auto restored = v;
        EXPECT_EQ (restored.applyUnifiedFragment (false, 0.0f, 0.0f, sampleRate), 48000.0) << c.name;
        EXPECT_EQ (restored.releaseStart, inf) << c.name;

        // Output sample n has age 1000 + n, so the last sample of the grain is samples - 1. The
        // hundred extra samples let a grain that played on show itself.
        const int samples = (int) (c.endAge - 1000.0);
        const auto out = renderInTiles (v, samples + 100, 64);
        ASSERT_EQ (out.endSample, samples - 1) << c.name;
        EXPECT_GT (v.releaseLevel, 0.0f) << c.name;
        EXPECT_EQ (out.left[(size_t) samples - 1], 0.0f) << c.name << ": silent at its last sample";

        const int released = (int) (c.releaseStart - 1000.0);
        // The material is constant, so the output follows the envelope and must not rise at any
        // point of the release.
        for (int i = released + 1; i < samples; ++i)
            ASSERT_LE (out.left[(size_t) i], out.left[(size_t) i - 1]) << c.name << " sample " << i;

        // A grain in release keeps ending, whatever the unified fragment does.
        EXPECT_EQ (v.applyUnifiedFragment (false, 0.0f, 0.0f, sampleRate), c.endAge) << c.name;
    }

    // A grain already in its own fade-out is left alone.
    auto late = makeVoice (constantMaterial (0.5f), 0.0, 20000.0, 0.0, 1.0, 1, 1, 10000.0);
    // This fade-out runs over the last 2000 samples, from age 8000 on, so a grain at 8500 is
    // already inside it.
    late.fadeOutSamples = 2000.0;
    late.age = 8500.0;
    EXPECT_EQ (late.applyUnifiedFragment (true, 0.0f, 5.0f, sampleRate), 10000.0);
    EXPECT_EQ (late.releaseStart, inf);
}

//==============================================================================
TEST (GrainVoice, NonFinitePositionIsFreedBeforeItIsRead)
{
    const auto material = constantMaterial (0.5f);

    for (const double position : { nan, inf, -inf })
    {
        for (const bool tiled : { false, true })
        {
            // The grain has to count as ended before a sample is read. read() on its own gives 0
            // rather than folding NaN or infinity into the region, and both ways of rendering
            // report sample 0 as the end with nothing written.
            auto v = makeVoice (material, 1000.0, 500.0, position, 1.0, 1, 1, 1000.0);
            EXPECT_TRUE (v.hasEnded()) << position;
            EXPECT_EQ (v.read (allAudible).left, 0.0f) << position << ": not folded into the region";

            const auto out = tiled ? renderInTiles (v, 64, 64) : renderBySample (v, 64);
            EXPECT_EQ (out.endSample, 0) << position;
            EXPECT_EQ (out.left[0], 0.0f) << position;
            EXPECT_EQ (out.right[0], 0.0f) << position;
        }
    }

    // A rate that is not finite: the sample read from the good position sounds, then it is freed.
    for (const double rate : { nan, inf })
    {
        // The first position is good here, so sample 0 sounds at 0.5. The step after it gives a
        // position that is not finite, and no play style may fold that back into the region: the
        // grain ends in sample 0 and the rest stays 0.
        for (const int style : { 0, 1, 2 })
        {
            auto v = makeVoice (material, 1000.0, 500.0, 1200.0, rate, 1, style, 1000.0);
            const auto out = renderInTiles (v, 64, 64);
            EXPECT_EQ (out.endSample, 0) << rate << " style " << style;
            EXPECT_FLOAT_EQ (out.left[0], 0.5f) << rate << " style " << style;
            EXPECT_EQ (out.left[1], 0.0f) << rate << " style " << style;
        }
    }
}

TEST (GrainVoice, SilentGrainKeepsItsTiming)
{
    const auto material = constantMaterial (0.5f);
    const bool noneAudible[6] {};

    struct Case { const char* name; const bool* audible; int layer; bool withMaterial; };
    // A silent grain still moves: 480 frames at rate 1 end in sample 479, as they would aloud.
    // Layer 6 is one past the flags and -1 is before them, so the layer number has to be checked
    // before a flag is looked up.
    const Case cases[] {
        { "layer not audible", noneAudible, 0, true },
        { "layer out of range", allAudible, 6, true },
        { "no layer", allAudible, -1, true },
        { "no material", allAudible, 0, false },
    };

    for (const auto& c : cases)
    {
        auto v = makeVoice (c.withMaterial ? material : nullptr, 1000.0, 480.0, 1000.0, 1.0, 1, 0, 100000.0);
        v.layer = c.layer;
        const auto out = renderInTiles (v, 1000, 64, c.audible);

        EXPECT_EQ (out.endSample, 479) << c.name;
        // No step anywhere and a first sample of 0 together mean that the whole output is 0.
        EXPECT_EQ (largestStep (out.left), 0.0f) << c.name;
        EXPECT_EQ (out.left[0], 0.0f) << c.name;
    }
}

//==============================================================================
TEST (GrainVoice, ModulationJumpsAtTheStartThenGlides)
{
    // The pan and gain bases are normalised: pan 0.5 is the centre and gain 0.75 is unit gain.
    // Velocity 0.5 is then the whole level, and each side gets 0.7071 of it.
    GrainVoice v;
    v.baseRate = v.rate = 1.0;
    v.noteRate = 1.0;
    v.velocity = 0.5f;
    v.panBase = 0.5f;
    v.gainBase = 0.75f;
    v.gainNormLast = 0.75f;

    int evaluations = 0;
    GrainLaneOffsets next;
    const auto evaluate = [&] { ++evaluations; return next; };

    // The lanes are tune, pan, pitch and gain, in that order. 12 semitones of tune double the
    // rate.
    next.lanes = { 12.0f, 0.0f, 0.0f, 0.0f };
    v.updateModulation (true, sampleRate, evaluate);
    EXPECT_EQ (evaluations, 1);
    EXPECT_DOUBLE_EQ (v.rate, 2.0) << "forced: at the target at once";
    EXPECT_NEAR (v.panLeftGain, 0.5f * 0.7071068f, 1.0e-6f);
    EXPECT_NEAR (v.panRightGain, 0.5f * 0.7071068f, 1.0e-6f);

    // Between the 16-sample evaluations only the ramps move.
    next.lanes = { 0.0f, 0.0f, 0.0f, 0.0f };
    // Ages 1 to 15 are not multiples of 16, so the zero offsets already waiting in next are not
    // fetched and the rate stays at 2.
    for (int i = 1; i < 16; ++i)
    {
        v.age = i;
        v.updateModulation (false, sampleRate, evaluate);
    }
    EXPECT_EQ (evaluations, 1);
    EXPECT_DOUBLE_EQ (v.rate, 2.0);

    // Back to no offset: the rate glides over 16 samples.
    for (int i = 16; i < 32; ++i)
    {
        // Age 16 evaluates and takes the first ramp step in the same sample, giving 2 - 1/16 =
        // 1.9375; at age 31 the sixteenth step reaches 1.
        v.age = i;
        v.updateModulation (false, sampleRate, evaluate);
        EXPECT_NEAR (v.rate, 2.0 - (i - 15) / 16.0, 1.0e-12) << "sample " << i;
    }
    EXPECT_EQ (evaluations, 2);

    // A loop wrap evaluates at once, off the 16-sample grid.
    v.age = 40;
    // 40 is not a multiple of 16, so the changed wrap count alone brings on this evaluation.
    // wrapsSeen then catches up, so the same wrap does not count as new again.
    v.wrapCount = 1;
    v.updateModulation (false, sampleRate, evaluate);
    EXPECT_EQ (evaluations, 3);
    EXPECT_EQ (v.wrapsSeen, 1u);
}

TEST (GrainVoice, JumpingLanesSkipOrStretchTheirRamps)
{
    struct Case
    {
        const char* name;
        std::array<float, 4> lanes;
        std::uint32_t jumps;
        double rateAfterOne;
        float gainAfterOne;
        int panRamp;
    };

    // Normalised gain 0.75 + 0.25 is 1, the top of its range. A glide covers a sixteenth of its
    // way in the evaluating sample, so a rate going from 1 to 2 shows 1.0625, while a jump is
    // already there. Pan is the exception: its jump becomes a longer glide of 5 ms, 240 samples,
    // since a sudden move between the sides would click.
    const float gainAt1 = params::rangeForValueKind (params::ValueKind::gain).fromNormalised (1.0f);
    const Case cases[] {
        { "tune glides", { 12.0f, 0.0f, 0.0f, 0.0f }, 0, 1.0625, 1.0f, 0 },
        { "tune jumps", { 12.0f, 0.0f, 0.0f, 0.0f }, GrainLaneOffsets::tuneJump, 2.0, 1.0f, 0 },
        { "pitch jumps", { 0.0f, 0.0f, 12.0f, 0.0f }, GrainLaneOffsets::pitchJump, 2.0, 1.0f, 0 },
        { "gain glides", { 0.0f, 0.0f, 0.0f, 0.25f }, 0, 1.0, 1.0f + (gainAt1 - 1.0f) / 16.0f, 0 },
        { "gain jumps", { 0.0f, 0.0f, 0.0f, 0.25f }, GrainLaneOffsets::gainJump, 1.0, gainAt1, 0 },
        { "pan glides over 16", { 0.0f, 0.25f, 0.0f, 0.0f }, 0, 1.0, 1.0f, 16 },
        { "a jumping pan glides over 5 ms", { 0.0f, 0.25f, 0.0f, 0.0f }, GrainLaneOffsets::panJump, 1.0, 1.0f, 240 },
    };

    for (const auto& c : cases)
    {
        GrainVoice v;
        v.baseRate = v.rate = v.noteRate = 1.0;
        v.panBase = 0.5f;
        v.gainBase = v.gainNormLast = 0.75f;
        // Forced once without offsets, so the ramps are settled at the base values. Age 16, on the
        // evaluation grid, then fetches the offsets of the case.
        v.updateModulation (true, sampleRate, [] { return GrainLaneOffsets {}; });

        GrainLaneOffsets offsets;
        offsets.lanes = c.lanes;
        offsets.jumps = c.jumps;
        v.age = 16.0;
        v.updateModulation (false, sampleRate, [&] { return offsets; });

        EXPECT_NEAR (v.rate, c.rateAfterOne, 1.0e-9) << c.name;
        EXPECT_NEAR (v.gain, c.gainAfterOne, 1.0e-6f) << c.name;

        if (c.panRamp > 0)
        {
            // One ramp step is taken in the evaluating sample; the pan lands on its target after the rest.
            EXPECT_EQ (v.panRampLeft, c.panRamp - 1) << c.name;
            for (int i = 1; i < c.panRamp; ++i)
                v.stepModulation();
            // Compared without tolerance: the last step has to put the pan on its target and not
            // merely add up to somewhere near it. Normalised 0.5 + 0.25 = 0.75 is 0.5 on the scale
            // from -1 to 1.
            EXPECT_EQ (v.pan, 0.5f) << c.name;
            EXPECT_EQ (v.panRight, v.panRightTarget) << c.name;
        }
    }
}

TEST (GrainVoice, RenderingDoesNotAllocate)
{
    const auto material = noiseMaterial (48000);
    std::vector<GrainVoice> voices;

    // Mixes the three play styles, six windows, both directions and rates from 0.5 to 13.2, so
    // that many branches of the render code are counted. Each fourth grain evolves.
    for (int i = 0; i < 128; ++i)
    {
        auto v = makeVoice (material, 100.0 * i, 2000.0 + 50.0 * i, 100.0 * i, 0.5 + 0.1 * i, i % 2 == 0 ? 1 : -1, i % 3, 3000.0);
        v.windowShape = i % 6;
        v.fadeInSamples = 100.0;
        v.fadeOutSamples = 200.0;
        v.evolutionMask = (std::uint16_t) (i % 4 == 0 ? 1 : 0);
        voices.push_back (v);
    }

    std::vector<float> left (512), right (512);
    // Material, grains and buffers are made before the count starts, so it covers just the work
    // done while rendering. An allocation there could hold up the audio thread.
    const auto allocations = test::countAllocations ([&]
    {
        for (auto& v : voices)
        {
            // Both ways of driving a grain are counted: steady grains go through the fast path in
            // tiles of 64, and evolving ones update their modulation before each single sample.
            if (v.evolutionMask == 0)
            {
                for (int start = 0; start < 512; start += 64)
                    v.render (left.data() + start, right.data() + start, 64, windows(), allAudible);
            }
            else
            {
                for (int i = 0; i < 512; ++i)
                {
                    v.updateModulation (false, sampleRate, [] { return GrainLaneOffsets { { 1.0f, 0.1f, 0.0f, 0.0f }, 0 }; });
                    v.renderSample (left[(size_t) i], right[(size_t) i], windows(), allAudible);
                }
            }

            v.endAge = v.applyUnifiedFragment (true, 0.5f, 20.0f, sampleRate);
        }
    });

    EXPECT_EQ (allocations, 0);
}
} // namespace nalvo
