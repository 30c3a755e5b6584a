#pragma once

#include <array>
#include <limits>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include "engine/fx/FxCommon.h"

namespace nalvo
{
/** The "Filter" effect unit: the "Clean" model (one or two state-variable stages) and the "Dirty"
    model (the ladder filter with drive) share one set of controls. A model change crossfades both
    models over 20 ms; the model that is not heard is not computed. Filters stereo in place. */
class FilterUnit
{
public:
    enum Mode
    {
        highPass = 0,   // "HP"
        bandPass = 1,   // "BP"
        lowPass = 2     // "LP", and any other value
    };

    FilterUnit();
    ~FilterUnit();

    /** Setup thread. model: 0 "Clean", 1 "Dirty". Sizes the chunk buffer to the maximum block. */
    void prepare (const juce::dsp::ProcessSpec& spec, int model);

    /** Clears both models and ends every glide at its target. */
    void reset();

    /** Audio thread, before each process call. Expected: cutoff 20..18000 Hz, resonance 0..1,
        drive 1..8. With enabled false the model switch is taken at once (nothing is processed). */
    void setParameters (bool enabled, int model, int mode, bool slope24,
                        float cutoffHz, float resonance, float drive);

    /** Audio thread: filters channels 0 and 1 of the block in place, in chunks of at most the
        prepared maximum block size. */
    void process (juce::dsp::AudioBlock<float> block);

    /** The "Clean" model's loops: the reference runs the library filter's operations in its
        order; the others regroup the recursion, within float rounding of it. A kernel this CPU
        lacks falls back to SSE2. */
    void useKernel (fx::Kernel k) noexcept { kernel = fx::availableKernel (k); }

    /** tan (pi f / sr) of a gliding batch of n cutoffs (n at most 64), as the kernel's glides
        compute them; the batch's first cutoff is where its glide stood before. */
    static void tangentsOfGlide (const float* cutoffs, int n, double sampleRate, float* g, fx::Kernel k) noexcept;

private:
    /** One topology-preserving state-variable section for channels 0 and 1: the maths of
        juce::dsp::StateVariableTPTFilter<float> (the reference kernel runs its operations in its
        order), with the coefficients computed by the unit once per cutoff or Q step for both
        sections instead of by each. */
    struct StateVariableStage
    {
        float g = 0.0f;        // tan (pi f / sr)
        float r2 = 1.0f;       // 1 / Q; the kernels derive the rest from g and r2
        std::array<float, 2> s1 {}, s2 {};

        void setCoefficients (float newG, float newR2) noexcept;
        void clear() noexcept { s1 = {}; s2 = {}; }
    };

    void processChunk (juce::dsp::AudioBlock<float> chunk);
    void runClean (juce::dsp::AudioBlock<float> chunk, float* const* out);
    // Inlined into each kernel's entry, so that they are compiled for its instruction set.
    template <bool shortForm, bool wideTangents>
    [[gnu::always_inline]] inline void runCleanIn (juce::dsp::AudioBlock<float> chunk, float* const* out);
    void runCleanWide (juce::dsp::AudioBlock<float> chunk, float* const* out);
    template <int stageMode, bool twoStages>
    [[gnu::always_inline]] inline void runReferenceAs (juce::dsp::AudioBlock<float> chunk, float* const* out);
    template <int stageMode, bool twoStages, bool wideTangents>
    [[gnu::always_inline]] inline void runShortAs (juce::dsp::AudioBlock<float> chunk, float* const* out);
    // A gliding batch of m samples: the cutoffs and Qs of each, 1 / Q in float and in double
    // (each row at least m rounded up to four long).
    [[gnu::always_inline]] inline void takeGlide (int m, float* cs, float* qs, float* r2s, float* bandGain);
    // The stages' coefficients where a gliding batch ended.
    void endGlide (const float* g, const float* cs, const float* qs, const float* r2s, int m);
    void runLadder (juce::dsp::AudioBlock<float> chunk);
    void clearSignalState();

    // The short form's coefficients of both stages at rest, kept across calls while the stages'
    // g and r2 (and whether the high-pass rows are read) stay the same to the bit.
    struct SettledCoefficients
    {
        float key[5] {};
        alignas (16) float first[5][4] {};
        alignas (16) float second[5][4] {};
        alignas (16) float two[6][4] {};
        bool valid = false;
    };

    juce::dsp::LadderFilter<float> ladder;
    std::array<StateVariableStage, 2> svfStages;
    juce::AudioBuffer<float> svfBuffer;
    fx::Smoother<> cutoff { 18000.0f };
    fx::Smoother<> q { 0.70710677f };
    fx::Smoother<> drive { 1.0f };
    fx::Smoother<> modelMix { 0.0f };
    double sampleRate = 44100.0;
    float lastCutoff = -1.0f;
    float lastQ = -1.0f;
    // The resonance the Q target was last computed from; NaN forces the first computation.
    float qResonance = std::numeric_limits<float>::quiet_NaN();
    float qTarget = 0.70710677f;
    int mode = lowPass;
    fx::Kernel kernel = fx::availableKernel (fx::Kernel::avx2);
    bool ladderModel = false;
    bool slope24 = true;
    bool cleanOutputFinite = false;
    SettledCoefficients settledCoefficients;   // set by the short-form kernels: every value they wrote was finite

    JUCE_DECLARE_NON_COPYABLE (FilterUnit)
};
} // namespace nalvo
