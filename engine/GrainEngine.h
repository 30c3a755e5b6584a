#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/EngineMath.h"
#include "engine/EngineSnapshots.h"
#include "engine/GrainScheduler.h"
#include "engine/GrainVoice.h"
#include "engine/GrainWindowTable.h"
#include "engine/MaterialAsset.h"
#include "engine/ModulationRuntime.h"
#include "engine/TripleBuffer.h"
#include "modulation/ModulationRecords.h"

namespace nalvo
{
/** The unit of material hand-over: what each of the six layers plays. */
struct EngineLayerSet
{
    static constexpr int numLayers = 6;

    std::array<domain::MaterialAsset::Ptr, numLayers> materials {};   // null for an empty layer
    std::array<bool, numLayers> audible {};                           // the layer may sound
    LayerMarkerSet markers;

    EngineLayerSet() noexcept { markers.reset(); }

    /** Same references, audible flags and markers (positions compared as numbers). */
    bool operator== (const EngineLayerSet& other) const noexcept
    {
        return materials == other.materials && audible == other.audible && markers == other.markers;
    }

    bool operator!= (const EngineLayerSet& other) const noexcept { return ! (*this == other); }
};

/** One held note (or the drone) with its own instances of the per-note sources. The scalars
    come first: the scheduler reads them every sample. */
struct NoteVoice
{
    std::int32_t note = 60;
    std::int32_t channel = 1;   // 1..16
    float velocity = 0.0f;      // 0..1
    bool active = false;
    bool drone = false;
    std::uint64_t scheduleId = 0;   // 0 = none
    std::array<ModulatorState, numModulatorSlots> perNoteModulation {};
    std::array<NoteGrainMemory, numModulatorSlots> noteTargetState {};
};

/** The region of a material one grain reads. */
struct GrainRegion
{
    std::int32_t layer = -1;
    double start = 0.0;           // frames
    double length = 0.0;          // frames; 0 when there is nothing to play
    double position = 0.0;        // suggested read start, frames
    bool shortWindow = false;     // narrower than 1024 frames
    double segmentLength = 0.0;   // the marker segment or range the window was cut from
    bool markerLocked = false;    // the layer has markers and its fragment lock is on
};

/** What computeMagnifyWindow looks at: a range in frames and the probe and magnify controls. */
struct MagnifyWindowInput
{
    double rangeStart = 0.0;
    double rangeEnd = 0.0;
    double minSpan = 48.0;
    double probe = 0.5;     // 0..1 of the range
    double magnify = 0.0;   // 0 the whole range .. 1 the minimum span
};

struct MagnifyWindow
{
    double rangeStart = 0.0;
    double rangeEnd = 1.0;    // at least rangeStart + 1
    double rangeSpan = 1.0;   // at least 1
    double probePoint = 0.0;
    double windowSpan = 1.0;
    double windowStart = 0.0;
    double windowEnd = 1.0;
};

/** The window a probe and a magnification cut from a range, logarithmic in the magnification.
    Shared with the waveform view, so that the region drawn is the region played. */
MagnifyWindow computeMagnifyWindow (const MagnifyWindowInput& input) noexcept;

/** The audio-thread sound engine: held notes (or the drone) launch grains from the six layers'
    materials into a fixed pool of 128, summed into a stereo buffer.

    Threads: everything runs on the audio thread except setLayers, publishLayerSet and
    releaseRetired, which run on the message thread under the engine lock. The audio thread never
    takes that lock and never drops the last reference to a material: a replaced material stays
    in the release list until releaseRetired finds nothing else holding it.
*/
class GrainEngine final : private GrainScheduler::Host
{
public:
    static constexpr int numLayers = EngineLayerSet::numLayers;
    static constexpr int poolSize = GrainScheduler::poolSize;
    static constexpr int maxNoteVoices = GrainScheduler::maxSchedules;

    /** Floats per sample of the FX modulation frame: 3 filter targets, then the 42 FX entries. */
    static constexpr int fxFrameSize = 45;

    /** Samples between evaluations of the clocked sources and refreshes of the notes' density and character. */
    static constexpr int globalEvaluationInterval = 16;

    GrainEngine();
    ~GrainEngine() override;

    //==============================================================================
    // Audio thread (and the processor's prepare/reset).
    void prepare (double sampleRate);
    void reset();
    void applyBlockSnapshot (const EngineParameterSnapshot& snapshot, const ModulatorSlotBank& bank);
    void noteOn (int note, float velocity, int channel);
    void noteOff (int note, int channel);
    void allNotesOff (int channel, bool releaseOnly);
    /** Renders one stretch; fxFrames and widthPan, when given, receive 45 and 2 floats per sample.
        With widthPan the output is the raw grain sum and width and balance are left to the caller. */
    void renderBlock (juce::AudioBuffer<float>& out, int startSample, int numSamples, float* fxFrames, float* widthPan);
    void publishFilterTargetValues (float cutoff, float resonance, float drive, bool enabled);
    void publishFxTargetValues (const float* blockValues, const float* modulatedValues);

    /** Seconds until the last sounding grain ends. */
    double getTailSeconds() const noexcept { return tailSeconds; }

    /** Any thread: the layer's latest grain start and its trigger count; false for a layer
        outside 0..5, else whether any grain started since the material changed. */
    bool getLayerTriggerInfo (int layer, LayerTrigger& trigger, std::int32_t& triggerCount) const noexcept;

    //==============================================================================
    // Message thread.

    /** The engine lock: guards material and marker replacement; message thread only. */
    juce::CriticalSection& getLock() noexcept { return engineLock; }

    /** Hands a new layer set to the audio thread (takes the engine lock). A material that is
        replaced goes to the release list. Setting an equal set does nothing. */
    void setLayers (const EngineLayerSet& newLayers);

    /** Publishes the message thread's layer set again (takes the engine lock, which callers usually hold already). */
    void publishLayerSet();

    /** Message thread, under the engine lock: frees retired materials nothing plays any more. */
    void releaseRetired();

    /** Retired materials still waiting for their last user (message thread, under the lock). */
    int getNumRetiredMaterials() const noexcept { return releaseList.size(); }

    //==============================================================================
    // Display state written by the editor, read once per block.

    /** Set by the editor while it exists; the engine builds display data only then. */
    std::atomic<bool> displayEnabled { false };
    /** Rate of grain display publication, 30 or 60 Hz. */
    std::atomic<int> playheadRefreshHz { 60 };

    /** Read by the editor's frame refresh (its only reader). */
    TripleBuffer<KeyStateSnapshot>& getKeyStateBuffer() noexcept { return keyStateBuffer; }
    TripleBuffer<SchedulerDisplaySnapshot>& getSchedulerDisplayBuffer() noexcept { return schedulerDisplayBuffer; }
    TripleBuffer<ModulatorDisplaySnapshot>& getModulatorDisplayBuffer() noexcept { return modulatorDisplayBuffer; }
    TripleBuffer<GrainDisplaySnapshot>& getGrainDisplayBuffer() noexcept { return grainDisplayBuffer; }
    ModulationDisplayValues& getModulationDisplayValues() noexcept { return displayValues; }
    /** The modulation activity events; the editor's frame refresh is the one consumer. */
    ModulationActivityQueue& getModulationActivityQueue() noexcept { return runtime.getActivityQueue(); }
    /** The engine clock (seconds) at the end of the last rendered stretch, for placing animations
        between snapshots; any thread. */
    double getLastRenderedTime() const noexcept { return lastRenderedTime.load (std::memory_order_relaxed); }

    //==============================================================================
    // Inspection (audio thread, or while nothing renders).
    const GrainScheduler& getScheduler() const noexcept { return scheduler; }
    const GrainVoice& getGrain (int poolIndex) const noexcept { return grains[(size_t) poolIndex]; }
    int getNumNoteVoices() const noexcept override { return numNotes; }
    double getSampleRate() const noexcept { return sampleRate; }

    /** For tests only: reseeds the generator of layer randomness and direction drift, which is
        otherwise seeded from the clock, so that a render can be repeated exactly. */
    void setRandomSeedForTesting (juce::int64 seed) noexcept { directionRandom.setSeed (seed); }
    /** For tests: false keeps each evolving grain's runs to one evaluation of its sources each,
        the reference the longer runs are compared with. */
    void setLongEvolvingRunsForTesting (bool enabled) noexcept { longEvolvingRuns = enabled; }
    /** For tests: false evaluates each evolving grain's sources on its own, when it gets there,
        the reference for the evaluations a tile works out ahead for many grains at once. */
    void setEvaluationsAheadForTesting (bool enabled) noexcept { evaluationsAhead = enabled; }
    /** For tests: false has the lead grains' display write each slot's whole output afresh,
        the reference for writing only the lanes that changed. */
    void setDisplayFormReuseForTesting (bool enabled) noexcept { runtime.setDisplayFormReuseForTesting (enabled); }
    const ModulationRuntime& getModulationRuntimeForTesting() const noexcept { return runtime; }

    //==============================================================================
    // Grain spawn (audio thread; the scheduler calls spawnGrain with a free pool slot).
    SpawnResult spawnGrain (NoteVoice& voice, int slot) noexcept;
    int pickLayer (float selector) noexcept;
    GrainRegion computeRegion (int layer, const float* offsets, const FractureValues& fracture) const noexcept;

private:
    /** The audio thread's copy of the layer set: its own material references, the audible
        flags and a view of the markers of the hand-over slot it holds. */
    struct AudioLayers
    {
        std::array<domain::MaterialAsset::Ptr, numLayers> materials {};
        std::array<bool, numLayers> audible {};
        const LayerMarkerSet* markers = nullptr;
    };

    /** Three slots handed between the message thread (one writer, under the engine lock) and the
        audio thread (one reader), as TripleBuffer does for plain records. A layer set owns
        material references, so the slots are only ever assigned in place on their owning side:
        counts stay exact, and a slot given back keeps its references until the writer
        overwrites it on the message thread. */
    class LayerSetBuffer
    {
    public:
        EngineLayerSet& writeSlot() noexcept { return slots[(size_t) writeIndex]; }

        void publish() noexcept
        {
            writeIndex = state.exchange (writeIndex | freshFlag, std::memory_order_seq_cst) & indexMask;
        }

        /** The reader's slot after taking the newest one; fresh tells whether it changed. */
        const EngineLayerSet& latest (bool& fresh) noexcept
        {
            fresh = (state.load (std::memory_order_acquire) & freshFlag) != 0;

            if (fresh)
                readIndex = state.exchange (readIndex, std::memory_order_seq_cst) & indexMask;

            return slots[(size_t) readIndex];
        }

    private:
        static constexpr std::int32_t indexMask = 3;
        static constexpr std::int32_t freshFlag = 4;

        std::array<EngineLayerSet, 3> slots {};
        std::int32_t writeIndex = 0;
        std::int32_t readIndex = 1;
        std::atomic<std::int32_t> state { 2 };
    };

    /** Per layer and slot: what the slot's routes gave the probes at the layer's latest spawn. */
    struct LayerProbeRecord
    {
        float layerProbeOffset = 0.0f;
        float globalProbeOffset = 0.0f;
        std::int32_t restartCount = 0;
    };

    // GrainScheduler::Host; the scheduler's per-sample step calls these on the engine's own type.
    friend class GrainScheduler;
    std::uint64_t getNoteVoiceScheduleId (int voice) const noexcept override
    {
        return voice >= 0 && voice < numNotes ? scheduleIds[(size_t) voice] : 0;
    }

    // The schedule ids of the voices in start order (0 for an inactive one), which the scheduler
    // reads for every voice in every sample; refreshed wherever the list or a voice's id changes.
    void refreshScheduleIds() noexcept;
    void prepareNoteVoiceStep (int voice, std::int64_t now) noexcept override
    {
        if (noteRefresh && now % globalEvaluationInterval == 0)
            refreshNoteVoice (voice);
    }

    std::int64_t nextNoteVoicePreparation (std::int64_t from) const noexcept override
    {
        if (! noteRefresh)
            return std::numeric_limits<std::int64_t>::max();

        const auto past = from % globalEvaluationInterval;
        return past == 0 ? from : from + globalEvaluationInterval - past;
    }

    void refreshNoteVoice (int voice) noexcept;
    SpawnResult spawnGrain (int voice, int poolIndex) noexcept override;

    NoteVoice& voiceAt (int index) noexcept { return voices[(size_t) noteOrder[(size_t) index]]; }
    const NoteVoice& voiceAt (int index) const noexcept { return voices[(size_t) noteOrder[(size_t) index]]; }
    NoteVoice* appendVoice() noexcept;
    /** A new voice with its own schedule; none when all schedules or voices are taken. */
    void startVoice (int note, int channel, float velocity, bool drone) noexcept;
    void removeVoiceAt (int index) noexcept;
    void removeInactiveVoices() noexcept;

    void takeLayerSet() noexcept;
    void updateDrone() noexcept;
    void refreshGlobalOffsets() noexcept;
    void refreshNoteSchedule (NoteVoice& voice) noexcept;
    void applyUnifiedFragment() noexcept;
    void freeGrain (int poolIndex) noexcept;
    void evaluateClockedSources (std::uint16_t noteMask, int offset) noexcept;
    void renderTile (int first, int count, float* left, float* right, float* fxFrames, float* widthPan) noexcept;
    void renderSteadyGrain (int poolIndex, int fromOffset) noexcept;
    void mixSample (int offset, float& left, float& right) noexcept;
    void walkGrains (int fromPosition, int offset, float& left, float& right) noexcept;
    bool stepEvolvingGrain (int poolIndex, int layer, int offset, float& left, float& right) noexcept;
    void markDue (int poolIndex, int offset) noexcept;
    void evaluateGrainsAhead() noexcept;
    void addGrainAhead (int poolIndex, int nextOffset) noexcept;
    // The step of the grain's evaluations ahead that its evaluation now is; -1 when none is (its
    // states are settled then).
    int stepAhead (int poolIndex) noexcept
    {
        const int lane = aheadLane[(size_t) poolIndex];

        if (lane < 0)
            return -1;

        const auto& grain = grains[(size_t) poolIndex];
        const auto& l = ahead->lanes[(size_t) lane];
        const int k = aheadTaken[(size_t) poolIndex];

        if (k < l.steps && grain.age == l.firstAge + (double) (k * GrainVoice::modulationInterval)
            && grain.wrapCount == l.wrapCount)
            return k;

        settleEvaluationsAhead (poolIndex);
        return -1;
    }

    GrainLaneOffsets takeEvaluationAhead (int poolIndex, int step) noexcept
    {
        aheadTaken[(size_t) poolIndex] = (std::int16_t) (step + 1);
        return runtime.takeGrainAhead (*ahead, aheadLane[(size_t) poolIndex], step, grains[(size_t) poolIndex]);
    }

    void settleEvaluationsAhead (int poolIndex) noexcept;
    GrainLaneOffsets evaluateEvolvingGrain (int poolIndex, int layer) noexcept;
    void pushKeyState() noexcept;
    ModulationEvent makeEvent (std::int32_t kind, double time, int note, int channel, float velocity) const noexcept;
    ModulationEvent makeEvent (std::int32_t kind, double time, const NoteVoice* voice) const noexcept;
    double timeAt (int offset) const noexcept { return blockStartTime + (double) offset / sampleRate; }
    bool layerPlayable (int layer) const noexcept;

    // Display publication (only while an editor exists).
    void publishDisplays (bool enabledAtStart) noexcept;
    void publishModulatorDisplay() noexcept;
    void publishLayerProbeDisplay() noexcept;
    void publishGrainDisplay() noexcept;
    void updateLeadGrainDisplay (GrainVoice& grain) noexcept;
    void resetDisplays() noexcept;

    //==============================================================================
    // Message thread, under the engine lock.
    juce::CriticalSection engineLock;
    EngineLayerSet currentLayers;
    juce::ReferenceCountedArray<domain::MaterialAsset> releaseList;
    LayerSetBuffer layerBuffer;

    // Audio thread.
    AudioLayers layers;
    EngineParameterSnapshot snapshot;

    // The snapshot's per-layer bases in normalised form, made with each snapshot so that a
    // spawn adds its offsets without converting them again.
    struct SpawnBases
    {
        float probe = 0.0f, magnify = 0.0f, tune = 0.0f, pan = 0.0f, direction = 0.0f, shape = 0.0f;
        float fadeIn = 0.0f, fadeOut = 0.0f, fragment = 0.0f, gain = 0.0f;
        float directionValue = 0.0f, shapeValue = 0.0f, fadeInValue = 0.0f, fadeOutValue = 0.0f;   // real, without offset
    };

    std::array<SpawnBases, numLayers> spawnBases {};
    float spawnSelectorBase = 0.0f;
    FractureValues spawnFracture;   // the fracture without offsets
    void refreshSpawnBases() noexcept;
    ModulatorSlotBank bank;
    ModulationRuntime runtime;
    GrainScheduler scheduler;
    std::array<GrainVoice, poolSize> grains;
    std::array<std::int32_t, numLayers> leadGrain {};
    std::array<NoteVoice, maxNoteVoices> voices {};
    std::array<std::uint8_t, maxNoteVoices> noteOrder {};   // pool indices of the voices in start order
    std::array<std::uint64_t, maxNoteVoices> scheduleIds {};
    std::int32_t numNotes = 0;
    std::uint32_t voiceUsed = 0;                            // bit k: voices[k] is in the list
    std::array<std::array<std::uint16_t, 128>, 16> heldCount {};
    KeyStateSnapshot keyState;
    TripleBuffer<KeyStateSnapshot> keyStateBuffer;
    GrainWindowTable windowTable;
    std::unique_ptr<GrainWindowRuns> windowRuns = std::make_unique<GrainWindowRuns>();   // the table's runs: large, so not inline
    juce::Random directionRandom;
    juce::LinearSmoothedValue<float> widthSmoother, panSmoother;
    std::array<float, fxFrameSize> fxFrame {};
    std::array<float, ModulationRuntime::numFragmentOffsets> fragmentOffsets {};
    std::array<float, numLayers> unifiedNorm {}, unifiedMs {};
    bool unifiedFlag = false;
    // Grains without evolution sources are rendered a tile at a time; while the fragment is
    // unified a tile never spans a multiple of 64 samples, where it may change their lengths.
    // Otherwise nothing changes a sounding grain within a block: a tile is up to 512 samples,
    // so that each grain's set-up is paid once for all of them.
    static constexpr int tileLength = 64;
    static constexpr int maxTileLength = 512;
    // An evolving grain's run may reach one modulation interval past its tile (never past the
    // stretch being rendered, nor while the unified fragment may change lengths at tile starts):
    // what it leaves there opens the next tile.
    static constexpr int tileSpill = GrainVoice::modulationInterval;
    alignas (64) std::array<float, maxTileLength + tileSpill> tileLeft {};   // aligned: the mix's vector loads and stores stay in their lines
    alignas (64) std::array<float, maxTileLength + tileSpill> tileRight {};
    std::array<std::int32_t, poolSize> tileEnd {};        // offset in the stretch where the grain stops; -1 none
    std::array<std::int8_t, poolSize> evolvingLayer {};   // layer of an evolving grain; -1 for the others
    std::array<std::uint8_t, maxTileLength> tileEndings {};  // grains stopping at each sample of the tile
    std::int32_t tileStart = 0, tileCount = 0;
    std::int32_t stretchLength = 0;   // samples of the renderBlock call
    std::int32_t runLimit = 0;        // where the tile's evolving runs must stop, from its start
    std::int32_t evolvingGrains = 0;                       // live grains with evolution sources
    std::array<std::int32_t, numLayers> evolvingInLayer {};
    // Evolving grains due at each sample of the tile (their run ended in the sample before), so
    // that a sample visits those alone; dueAt (absolute sample) keeps a grain out of a list twice.
    std::array<std::array<std::uint8_t, poolSize>, maxTileLength> dueGrains {};
    std::array<std::uint8_t, maxTileLength> dueCount {};
    std::array<std::int64_t, poolSize> dueAt {};
    std::array<std::uint8_t, maxTileLength + tileSpill> runEndings {};   // evolving grains whose run ends at each sample
    // The evaluations of the tile's evolving grains that take no shared draw, worked out at its
    // start for all of them at once (large, so not inline). aheadLane is a grain's lane (-1 none),
    // aheadTaken the steps it has used; aheadGrain the grain of each lane. A grain's own states
    // are brought up to date when it stops using them, at the latest when the tile ends.
    std::unique_ptr<GrainEvolutionLanes> ahead = std::make_unique<GrainEvolutionLanes>();
    std::array<std::int16_t, poolSize> aheadLane {};
    std::array<std::int16_t, poolSize> aheadTaken {};
    std::array<std::uint8_t, poolSize> aheadGrain {};
    GrainStartModulation startModulation;   // scratch of the spawn, so nothing big lands on the stack
    std::int64_t sampleCounter = 0;
    double blockStartTime = 0.0;
    std::int32_t offsetInBlock = 0;
    double sampleRate = 44100.0;
    std::uint64_t grainCounter = 0;
    double tailEndSample = 0.0;
    double tailSeconds = 0.0;
    bool tailDirty = false;
    bool noteRefresh = false;
    std::array<LayerTriggerInfo, numLayers> layerTriggers;

    // Display state.
    bool visualsEnabled = false;
    bool longEvolvingRuns = true;
    bool evaluationsAhead = true;
    bool aheadInTile = false;   // the tile's evolving grains take their evaluations ahead
    std::int32_t appliedRefreshHz = 60;
    double nextSchedulerDisplayTime = 0.0, nextLayerDisplayTime = 0.0, nextGrainDisplayTime = 0.0;
    std::atomic<double> lastRenderedTime { 0.0 };   // read by the editor
    NoteVoice displayVoice;                         // stands in for a note when none is held
    std::array<std::array<LayerProbeRecord, numModulatorSlots>, numLayers> layerProbeRecords {};
    std::array<LayerProbeDisplay, numLayers> layerProbe {};
    ModulationTargetMask visitedTargets;
    TripleBuffer<SchedulerDisplaySnapshot> schedulerDisplayBuffer;
    TripleBuffer<ModulatorDisplaySnapshot> modulatorDisplayBuffer;
    TripleBuffer<GrainDisplaySnapshot> grainDisplayBuffer;
    ModulationDisplayValues displayValues;

    JUCE_DECLARE_NON_COPYABLE (GrainEngine)
};
} // namespace nalvo
