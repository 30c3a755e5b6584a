#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace nalvo
{
/** One block's parameter values for the grain engine, in real (not normalised) units.
    Built by the processor from its parameter cache and copied whole into the engine. */
struct EngineParameterSnapshot
{
    static constexpr int numLayers = 6;

    struct Layer
    {
        float fragmentMs = 158.11388f;   // geometric middle of 5..5000 ms
        float fadeIn = 0.0f;             // 0..1 (0..500 ms)
        float fadeOut = 0.0f;            // 0..1
        float pan = 0.0f;                // -1..1
        float direction = 0.0f;          // 0..1; 0.5 and above plays in reverse
        std::int32_t shape = 3;          // grain window 0..5
    };

    std::array<Layer, numLayers> layers {};
    std::array<float, numLayers> start {};
    std::array<float, numLayers> end {};
    std::array<float, numLayers> probe {};
    std::array<float, numLayers> magnify {};
    std::array<float, numLayers> gain {};
    std::array<float, numLayers> tune {};
    std::array<std::int32_t, numLayers> root {};
    std::array<std::int32_t, numLayers> playStyle {};   // 0 one-shot, 1 wrap loop, 2 ping-pong

    float materialSelector = 0.0f;
    float materialRandomness = 0.0f;
    float fractureProbe = 0.0f;      // -1..1, added to every layer
    float fractureMagnify = 0.0f;    // -1..1
    float fractureFragment = 0.0f;   // -1..1
    float fracturePitch = 0.0f;      // semitones -24..24
    float fractureFadeIn = 0.0f;     // global minimum fade, 0..1
    float fractureFadeOut = 0.0f;
    std::int32_t fractureShape = 0;  // 0: each layer's own window; else replaces all
    float fracturePan = 0.0f;        // output balance -1..1
    bool fragmentUnified = false;
    float density = 0.5f;
    float character = 0.5f;
    std::int32_t schedulerMode = 0;  // 0..3
    bool single = false;
    std::int32_t quantize = 0;       // 0..2
    float fractureWidth = 1.0f;      // 0..2
    float fractureDrift = 0.0f;      // probability that a grain plays against its direction
    bool syncMode = false;
    double tempoBpm = 120.0;
    bool droneMode = false;
    float cloudX = 0.0f;
    float cloudY = 0.0f;
    float macro1 = 0.0f;
    float macro2 = 0.0f;
    bool valid = false;              // only the builder sets it
};

/** The held keys and the last note, as the editor shows them. */
struct KeyStateSnapshot
{
    std::array<bool, 128> keyDown {};   // held on at least one channel
    std::int32_t lastNote = -1;         // -1 when none since reset
    float lastVelocity = 0.0f;          // 0..1
};

/** The scheduler state the editor shows. */
struct SchedulerDisplaySnapshot
{
    float density = 0.5f;
    float character = 0.5f;
    double intervalSeconds = 0.125;
    double barSeconds = 1.0;
    double scatterSeconds = 0.0;
    std::uint16_t activeGrains = 0;
    std::uint16_t activeNotes = 0;
    bool hasNote = false;   // else the scheduler's defaults are shown
    bool single = false;
};

/** The live value of each modulator slot, for the editor's playheads. */
struct ModulatorDisplaySnapshot
{
    static constexpr int numSlots = 14;

    struct Entry
    {
        float position = -1.0f;          // shape position 0..1; -1 when there is none
        std::int32_t restartCount = 0;
        double phase = 0.0;              // running phase of a free shape source, in cycles
        double rateHz = 0.0;
        double timeSeconds = 0.0;        // clock when the entry was made
    };

    std::array<Entry, numSlots> entries {};
};

/** One sounding grain as the grain cloud shows it. */
struct GrainDisplayEntry
{
    static constexpr int numSlots = 14;

    std::uint64_t grainId = 0;
    std::int32_t layer = 0;
    float position = 0.0f;   // read position over the material, 0..1
    float level = 0.0f;
    std::array<float, numSlots> shapePhase { -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f,
                                             -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f };
    std::array<std::int32_t, numSlots> sourceRestartCount {};
};

/** Per-layer probe marker of the performance view. */
struct LayerProbeDisplay
{
    float probePosition = 0.5f;   // layer probe + global probe + offsets; not clamped
    bool hasMaterial = false;
    float layerProbeOffset = 0.0f;
    float globalProbeOffset = 0.0f;
};

/** The sounding grains, in pool order, and the layers' probe markers. */
struct GrainDisplaySnapshot
{
    static constexpr int maxGrains = 128;
    static constexpr int numLayers = 6;

    double timeSeconds = 0.0;
    std::int32_t count = 0;   // valid entries in grains
    std::array<GrainDisplayEntry, maxGrains> grains {};
    std::array<LayerProbeDisplay, numLayers> layers {};
};

static_assert (std::is_trivially_copyable_v<EngineParameterSnapshot>);
static_assert (std::is_trivially_copyable_v<KeyStateSnapshot>);
static_assert (std::is_trivially_copyable_v<SchedulerDisplaySnapshot>);
static_assert (std::is_trivially_copyable_v<ModulatorDisplaySnapshot>);
static_assert (std::is_trivially_copyable_v<GrainDisplaySnapshot>);

/** The values of one layer's most recent grain. */
struct LayerTrigger
{
    float position = -1.0f;       // start over the material 0..1; -1 = none since the material changed
    float regionPosition = 0.5f;  // start within its region 0..1
    std::int32_t direction = 1;   // +1 forward, -1 reverse
    float pan = 0.0f;
    float rate = 1.0f;            // material frames per output sample
    float lengthMs = 0.0f;
    float level = 0.0f;           // velocity x layer gain at the start
};

/** One layer's latest grain start, written by the spawn and read by the editor each frame.

    The fields are relaxed atomics, so a read that overlaps a write only mixes two consecutive
    grains' values; triggerCount is raised after them with release order, so a reader that
    sees a new count (acquire) also sees that grain's fields. */
struct LayerTriggerInfo
{
    std::atomic<float> position { -1.0f };
    std::atomic<float> regionPosition { 0.5f };
    std::atomic<std::int32_t> direction { 1 };
    std::atomic<float> pan { 0.0f };
    std::atomic<float> rate { 1.0f };
    std::atomic<float> lengthMs { 0.0f };
    std::atomic<float> level { 0.0f };
    std::atomic<std::int32_t> triggerCount { 0 };

    /** Audio thread: stores a grain start, then counts it. */
    void record (const LayerTrigger& trigger) noexcept;

    /** Any thread: the stored values (not necessarily all of one grain while a write runs). */
    LayerTrigger read() const noexcept;

    /** Message thread, when the layer's material changes: no grain yet, count 0. */
    void resetForMaterialChange() noexcept;
};

/** The per-target modulation values that modulatable widgets show.

    The audio thread keeps a working record per target, marks changed ones dirty and publishes
    them into sequence-counted records; the editor copies each record and keeps it only when the
    sequence was even and unchanged around the copy. No side ever waits or retries. */
class ModulationDisplayValues
{
public:
    static constexpr int numTargets = 114;
    static constexpr int numSlots = 14;

    /** The engine's working record and the editor's copy. */
    struct Record
    {
        float modulated = -1.0f;   // normalised 0..1; -1 when no modulator drives the target
        float base = 0.0f;         // normalised 0..1
        std::array<float, numSlots> contribution {};               // valid where the mask bit is set
        std::array<std::int32_t, numSlots> sourceRestartCount {};  // valid where the mask bit is set
        std::uint16_t sourceMask = 0;
        bool complete = true;      // false in a copy that overlapped a write

        bool operator== (const Record& other) const noexcept;
        bool operator!= (const Record& other) const noexcept { return ! (*this == other); }
    };

    ModulationDisplayValues() = default;

    /** Audio thread: stores a target's working record; marks it dirty when it changed.
        A record without contributions is stored as modulated -1; pairs outside the mask are
        cleared. Out-of-range targets are ignored. */
    void set (int target, const Record& record) noexcept;

    /** The stored working record of a target (audio thread). */
    const Record& working (int target) const noexcept { return records[(size_t) target]; }

    /** Audio thread: publishes every dirty record. */
    void publish() noexcept;

    /** Audio thread: every record back to {modulated -1, base 0, empty mask}, published. */
    void reset() noexcept;

    /** Editor: a copy of one published record; complete is false (and the values are the
        default) when the copy overlapped a write. */
    Record read (int target) const noexcept;

    /** Editor: copies all published records. */
    void readAll (std::array<Record, numTargets>& destination) const noexcept;

private:
    struct Pair
    {
        std::atomic<float> contribution { 0.0f };
        std::atomic<std::int32_t> sourceRestartCount { 0 };
    };

    // Payload fields are atomics (release stores, acquire loads) so that an overlapping read is
    // a detected stale copy rather than a data race.
    struct Published
    {
        std::atomic<std::int32_t> sequence { 0 };   // odd while a write runs
        std::atomic<std::int32_t> sourceMask { 0 };
        std::atomic<float> modulated { -1.0f };
        std::atomic<float> base { 0.0f };
        std::array<Pair, numSlots> pairs;
    };

    void markDirty (int target) noexcept;

    std::array<Record, numTargets> records {};
    std::array<Published, numTargets> published;
    std::array<std::uint64_t, 2> dirty {};

    ModulationDisplayValues (const ModulationDisplayValues&) = delete;
    ModulationDisplayValues& operator= (const ModulationDisplayValues&) = delete;
};
} // namespace nalvo
