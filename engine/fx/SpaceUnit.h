#pragma once

#include "engine/CpuFeatures.h"
#include "engine/fx/DelayLine.h"
#include "engine/fx/FxCommon.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace nalvo
{

/** Eight short delay lines at hashed lengths with a Hadamard mix and per-line polarity:
    one stage of the space reverb's input diffusion. It is feed-forward, so it runs on whole
    runs of samples: each line delays its lane by lengths[i] - 2 samples (the reach of a read
    at lengths[i] on a line of lengths[i] + 1), at least 0. */
struct DiffusionStage
{
    static constexpr int numLines = 8;
    /** The longest run process() takes: long enough that a run's set-up costs little per
        sample, short enough that its lanes stay in the first-level cache. */
    static constexpr int maxRun = 256;

    /** Spreads the eight lengths over 1 .. longestMs, each at a hashed place within its eighth.
        paired: lines i and i + 4 always take the same samples (written through writePositions or
        process, never by a mix), so they share one store. */
    void prepare (double sampleRate, float longestMs, unsigned int seed, bool paired = false);
    void clear();
    /** Eight lanes of up to maxRun samples each. */
    using Lanes = float[numLines][maxRun];

    /** Delays, mixes and flips samples from .. from + n - 1 of the eight lanes in place. */
    void process (Lanes& lanes, int from, int n) noexcept;

    // The same in three steps, so that a run can be written straight into the lines: the next
    // n (at most maxRun) samples of line i go to writePosition (n) + i x length (or run[i]);
    // advance() then keeps them and gives where they were written, from which mix() forms the
    // stage's output.
    bool isPrepared() const noexcept { return ! lines.empty(); }
    // Inline, as every run of every stage takes them; the rare move to the start is not.
    float* writePosition (int n) noexcept
    {
        if (writeIndex + n > length)
            moveReachToStart();
        return lines.data() + writeIndex;
    }
    void writePositions (int n, float* (&run)[numLines]) noexcept;
    const float* advance (int n) noexcept
    {
        const float* const written = lines.data() + writeIndex;
        writeIndex += n;
        return written;
    }
    /** Line i's output goes to destination + i x stride. */
    void mix (const float* written, float* destination, std::ptrdiff_t stride, int n) const noexcept;

    /** The mix runs eight samples at a time where the CPU can (AVX2 with FMA); same results
        either way. */
    bool wide = cpuRunsAvx2Fma();

    void moveReachToStart() noexcept;

    // The eight lines, line i from i x length on. A run is written at the write position and
    // each line's delayed run read its reach before it, both as one stretch; when a run would
    // pass the end, the longest reach before the write position moves to the start first.
    std::vector<float> lines;
    int storedLines = numLines;   // numLines / 2 where paired: line i + 4 reads line i's store
    int length = 0;
    int longestReach = 0;
    int writeIndex = 0;
    int writeOffsets[numLines] {};   // where line i is stored, from line 0
    int readOffsets[numLines] {};    // the same less line i's reach
    int reaches[numLines] {};
    int lengths[numLines] {};
    float polarity[numLines] {};
    float scale[numLines] {};   // polarity x the butterflies' gain
    alignas (32) float scales[numLines][8] {};   // each eight times, for the mix's registers
};

/** The "Space" reverb: input spread to eight channels, four diffusion stages and an eight-line
    feedback network with a Householder mix, damping and saturation; size sets the line lengths
    and the decay (3 s .. 35 s), colour the damping, duck lowers the reverb while the input is loud.
    All lines are allocated in prepare(); setParameters() and process() run on the audio thread. */
class SpaceUnit
{
public:
    static constexpr int numStages = 4;
    static constexpr int numLines = 8;
    static constexpr double diffusionSeconds = 0.08479275150579216;

    SpaceUnit() = default;
    ~SpaceUnit() = default;

    /** Setup thread, no block running. A rate that is not above 0 runs the unit at 44100 Hz. */
    void prepare (double newSampleRate);
    /** Empties every line and filter; the settings are kept. */
    void clear();

    void setParameters (bool isEnabled, float newSize, float newColour, float newMix, float newDuck) noexcept;

    /** Processes every sample of the buffer in place (channel 0, and channel 1 when present). */
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    /** The eight-lane kernels (AVX2 with FMA) are used where the CPU has them. Passing false
        selects the four-wide ones, which any x86-64 runs; they differ by float rounding. */
    void useWideKernels (bool shouldUse) noexcept;
    bool usesWideKernels() const noexcept { return wide; }

    /** Passing true selects the earlier arithmetic (a division in each saturation, the
        follower one step at a time by a select between its coefficients), kept as the reference
        the faster forms are tested against; they differ by float rounding. */
    void useReferenceArithmetic (bool shouldUse) noexcept { reference = shouldUse; }

    /** The running tail estimate in seconds. */
    double getTailSeconds() const noexcept { return tailSeconds; }

    /** The tail in seconds that a size implies. */
    static double tailForSize (float size) noexcept;
    /** Loop gain per mean line length for a 60 dB decay in 3 x 11.666667^size seconds. */
    static float loopGainForSize (float size) noexcept;

    /** The envelope follower of the input level that the duck works from. */
    struct Follower
    {
        double attack = 0.0, release = 0.0;
        double last = 0.0, beforeLast = 0.0;   // its values at the last two samples
        float lastLevel = 0.0f;                // the level of the last sample

        void hold() noexcept { last = beforeLast = 0.0; lastLevel = 0.0f; }
    };

private:
    void updateLineTargets() noexcept;
    void updateTail() noexcept;
    void clearNetwork() noexcept;
    void spreadAndDiffuse (const float* inL, const float* inR, int from, int n, DiffusionStage::Lanes& lanes) noexcept;
    void processUnprepared (float* left, float* right, int numSamples) noexcept;
    void processLines (float* left, float* right, int numSamples) noexcept;

    /** The network's state, kept here between calls; the samples of a run side by side, for
        loops over time. */
    struct Network
    {
        static constexpr int run = DiffusionStage::maxRun;

        float* line[numLines] {};
        int length = 0;
        int writeIndex = 0;   // of every line: they are written in step, the lines' own ones unused
        float delay[numLines] {}, delayTarget[numLines] {};
        float lowState[numLines] {}, highOut[numLines] {}, highIn[numLines] {};
        float loopGain = 0.88f, loopGainTarget = 0.88f, step = 1.0f;
        float lowCoefficient = 1.0f, highCoefficient = 0.0f;
        // The shortest of the delays and their targets, which bounds a run; and whether a glide
        // or new targets moved them or the loop gain since the tail was last computed.
        float shortest = 1.0f;
        bool moved = true;

        void updateShortest() noexcept
        {
            float s = delay[0];
            for (int k = 0; k < numLines; ++k)
                s = std::min ({ s, delay[k], delayTarget[k] });
            shortest = s;
        }

        // Per run: the line outputs, the writes of a run that wraps, the loop gain per sample.
        float y[numLines][run], writes[numLines][run];
        float gain[run], householder[run], probe[run];
    };

    int runNetwork (Network& network, const DiffusionStage::Lanes& diffused, int from, int n,
                    float* outL, float* outR) noexcept;
    /** Returns whether a value in the run is not finite. */
    template <bool divide>
    static bool runNetworkTail (Network& network, const DiffusionStage::Lanes& diffused, int from, int to,
                                float* lowState, float* highOut, float* highIn, float* const (&dst)[numLines],
                                float* outL, float* outR) noexcept;

    bool wide = cpuRunsAvx2Fma();
    bool reference = false;

    double tailSeconds = 0.0;
    double sampleRate = 44100.0;
    bool enabled = false;
    float size = 0.65f;
    float colour = 0.0f;
    float mix = 0.25f;
    fx::Smoother<> duck { 0.0f };
    Follower follower;
    DiffusionStage diffusers[numStages];
    DelayLine fdnLines[numLines];
    Network network;
    DiffusionStage::Lanes runLanes;   // a run's diffused input; a member, as it is large

    // Mix actually applied: follows the mix (or 0 while off) over 20 ms, so that switching
    // and mix moves do not click.
    fx::Smoother<> appliedMix { 0.0f };

    // The inputs the derived values were last computed from; NaN forces a recomputation.
    float darkening = std::numeric_limits<float>::quiet_NaN(), thinning = std::numeric_limits<float>::quiet_NaN();
    float targetSize = std::numeric_limits<float>::quiet_NaN();
    float tailLongest = -1.0f, tailFeedback = -1.0f;

    // Each line's delay per sample of a run while it glides. Last, so that the unit's other
    // buffers keep their places relative to each other.
    float glides[numLines][DiffusionStage::maxRun + 8];
};

} // namespace nalvo
