#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/EngineSnapshots.h"
#include "engine/GrainVoice.h"
#include "engine/ModulationActivityQueue.h"
#include "engine/ModulatorKinds.h"
#include "engine/ModulatorRandom.h"
#include "modulation/ModulationRecords.h"
#include "modulation/ModulationTargetCatalog.h"

namespace nalvo
{
struct NoteVoice;

/** Walks of the slot and target bit masks, lowest bit first. */
namespace ModulationMasks
{
    /** Calls fn (slot) for every slot set in a 14-bit mask. */
    template <typename Fn>
    void forEachSlot (std::uint32_t mask, Fn&& fn) noexcept
    {
        for (; mask != 0; mask &= mask - 1)
            fn (std::countr_zero (mask));
    }

    /** Calls fn (target) for every target set in the two words of a target mask (64..127 in word1). */
    template <typename Fn>
    void forEachTarget (std::uint64_t word0, std::uint64_t word1, Fn&& fn) noexcept
    {
        for (; word0 != 0; word0 &= word0 - 1)
            fn (std::countr_zero (word0));

        for (; word1 != 0; word1 &= word1 - 1)
            fn (64 + std::countr_zero (word1));
    }
} // namespace ModulationMasks

/** What a per-grain source drew for a note's latest grain, kept so that the note's density and
    character can follow it between grains. A new note voice starts with all of them zero. */
struct NoteGrainMemory
{
    float densityValue = 0.0f;     // the source's value for the density target (68)
    float characterValue = 0.0f;   // for the character target (69)
    ShapeState shape;              // the last grain's shape instance
    std::uint32_t serial = 0;
    bool running = false;
};

/** A grain's view of every live source at its start, and the offsets it gives each target. */
struct GrainStartModulation
{
    std::array<float, EngineMath::numTargets> offsets {};
    std::array<ModulatorOutput, numModulatorSlots> outputs {};
    std::uint16_t perGrainMask = 0;   // per-grain sources that produced a new output
    std::uint16_t layerSumsPending = 0;   // sources whose routes to layer targets are not summed yet
    std::uint16_t perGrainSlots = 0;      // perGrainMaskFor and routesBlockTargets of the bank, at the start
    bool routesBlockTargets = false;
    std::uint16_t currentSlots = 0;       // live sources whose output here is current: the ones with offsets
    std::array<ShapeState, numModulatorSlots> perGrainShapes {};
    // Per slot, the draw plan (by its number) whose targets are the only ones of the output that
    // may be non-zero; 0 when that is not known.
    std::array<std::uint64_t, numModulatorSlots> zeroOutsidePlan {};
};

/** A note's scheduler density and character after note-level modulation, with the display
    records of the density (68) and character (69) targets they came from. */
struct NoteShapeValues
{
    float density = 0.5f;
    float character = 0.5f;
    ModulationDisplayValues::Record densityRecord;
    ModulationDisplayValues::Record characterRecord;
};

/** What the editor shows of a slot: its shape playhead (-1 when there is none) and the restart
    count it was made under. */
struct SlotDisplayValue
{
    float position = -1.0f;
    std::uint32_t serial = 0;
};

/** The engine's running state of every modulation source, and when it is evaluated.

    The global instance of each slot lives here; per-note instances live in the note voices and
    per-grain ones in the grains. Clocked sources are advanced every 16 samples, event sources at
    note on, note off and grain start, evolution sources along each grain's life. Every output
    carries the restart count it was made under and is used only while that still matches.

    Audio thread only: nothing here allocates or locks. The activity queue is the one part the
    editor touches, as its single consumer.
*/
class ModulationRuntime
{
public:
    /** Entries of globalOffsets: cutoff, resonance, drive, output pan, output width, then the 42
        effect targets 72..113. */
    static constexpr int numGlobalOffsets = numBlockModulationSlots;
    static constexpr int globalOffsetPan = 3;
    static constexpr int globalOffsetWidth = 4;
    static constexpr int firstGlobalOffsetFx = 5;

    /** Entries of fragmentOffsets: the unified fragment target (14), then layer L's at 1 + L. */
    static constexpr int numFragmentOffsets = 7;

    /** The grain-level target of lane k (tune, pan, fracture pitch, gain) for a layer. */
    static constexpr int laneTarget (int layer, int lane) noexcept
    {
        constexpr int layerLaneOffsets[numEvolutionLanes] { 16, 17, -1, 23 };
        return lane == 2 ? 15 : layerLaneOffsets[lane] + 8 * layer;
    }

    /** A route's contribution for a source value v: min + (max - min) * v, v taken as 1 - v when
        the route is inverted; 0 when that is not a finite number. */
    static float contribution (const ModulatorSlot& slot, int target, float v) noexcept
    {
        const auto& range = slot.ranges[(size_t) target];
        const float x = slot.invertedMask.test (target) ? 1.0f - v : v;
        const float c = range.min + (range.max - range.min) * x;
        return std::isfinite (c) ? c : 0.0f;
    }

    /** How a per-grain random with few wanted targets makes its draws: baseline x86-64, or 4 at a
        time on a CPU with AVX2 (chosen at start up when there is one). The same values either way. */
    enum class DrawPath : std::int32_t { sse2, avx2 };
    static bool drawPathAvailable (DrawPath path) noexcept;
    static DrawPath getDrawPath() noexcept;
    /** For tests and benchmarks; an unavailable path is ignored. */
    static void setDrawPath (DrawPath path) noexcept;

    ModulationRuntime() noexcept;

    /** Every output invalid, every state reset, activity and display timers cleared, display
        values -1; generators keep their state. */
    void reset() noexcept;

    void setVisualsEnabled (bool enabled) noexcept { visualsEnabled = enabled; }

    /** A new bank was taken in: rebuilds the masks and the evolution routing. */
    void onBankChanged (const ModulatorSlotBank& bank) noexcept;
    /** Outputs of slots no longer in use, or made under another restart count, become invalid. */
    void invalidateStale (const ModulatorSlotBank& bank) noexcept;
    /** Every block: the macro sources are evaluated. */
    void beginBlock (const ModulatorSlotBank& bank) noexcept;

    /** The clocked global sources (in use, evolution off, clocked), from the cache when it was
        made for this bank, else computed on the spot. */
    std::uint16_t clockedMaskFor (const ModulatorSlotBank& bank) const noexcept;
    /** False when no slot routes to a block-rate target: globalOffsets then gives zeros whatever
        the outputs. */
    bool routesBlockTargets (const ModulatorSlotBank& bank) const noexcept;
    /** The sources whose scope is per grain, live or not. */
    std::uint16_t perGrainMaskFor (const ModulatorSlotBank& bank) const noexcept;
    /** The clocked sources whose scope is per note. */
    std::uint16_t noteClockedMaskFor (const ModulatorSlotBank& bank) const noexcept;

    /** Every 16th sample: the clocked global sources. */
    void evaluateGlobal (const ModulatorSlotBank& bank, const ModulationEvent& event) noexcept;
    /** One slot on one note's (or grain's) instance of it; true when a new output was made. */
    bool evaluateNoteSlot (const ModulatorSlotBank& bank, int slot, const ModulationEvent& event,
                           ModulatorState& state) noexcept;
    /** Note on, note off, drone start: the voice's per-note sources. */
    void noteEvent (const ModulatorSlotBank& bank, const ModulationEvent& event, NoteVoice& voice) noexcept;
    /** Every note on (also in drone mode): the key and velocity sources, globally. */
    void triggerKeySources (const ModulatorSlotBank& bank, const ModulationEvent& event) noexcept;

    /** The grain's view of every live source and the offsets of every target at its start. */
    void startGrain (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                     GrainStartModulation& result) noexcept;
    /** The same, where the offsets of the targets a layer owns may stay 0 until addLayerOffsets
        adds those of one layer: a grain reads only its own layer's. */
    void startGrainWithoutLayers (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                                  GrainStartModulation& result) noexcept;
    /** The offsets of the targets the layer owns, after startGrainWithoutLayers. */
    void addLayerOffsets (int layer, GrainStartModulation& result) const noexcept;
    /** After the grain exists: its per-grain results become the global view. */
    void commitGrainStart (const GrainStartModulation& result, const ModulatorSlotBank& bank,
                           int layer, double time) noexcept;
    /** The grain's evolution source states, its evolution mask and pitch-evolves flag. */
    void initGrainState (GrainVoice& grain, const ModulatorSlotBank& bank, int layer) noexcept;
    /** The grain's evolution sources advanced to its age (samples). */
    GrainLaneOffsets evaluateGrain (GrainVoice& grain, const ModulatorSlotBank& bank, int layer,
                                    double age, double sampleRate, double bpm) noexcept;
    /** evaluateGrain at this age takes no draw from a shared generator, as the grain's last
        evaluation foresaw (the plans are the same; the caller knows there was no wrap since). */
    bool evaluationDrawsNothing (const GrainVoice& grain, double age, double sampleRate, double bpm) const noexcept
    {
        return sampleRate == periodSampleRate && bpm == periodBpm && grain.drawFreePlans == planGeneration
            && age < grain.drawFreeBefore;
    }
    /** evaluationDrawsNothing's tests that hold for a whole run of the grain's evaluations: the
        rates the plans were made for and the plans its draw bound was found with. Only a draw
        or a new rate changes them, and the evaluations of such a run take neither. */
    bool plansHold (const GrainVoice& grain, double sampleRate, double bpm) const noexcept
    {
        return sampleRate == periodSampleRate && bpm == periodBpm && grain.drawFreePlans == planGeneration;
    }
    /** Makes the grain lane `lane` of the batch, for up to steps evaluations ahead from firstAge
        on (16 samples apart, at its wrap count): its states are copied, the grain's stay as they
        are. False (nothing made) where the first of them might take a shared draw. */
    bool addGrainAhead (GrainEvolutionLanes& batch, int lane, const GrainVoice& grain, int layer, double firstAge,
                        int steps, double sampleRate, double bpm) const noexcept;
    /** The batch's lanes from firstLane on evaluated ahead (see ModulatorKinds::advanceGrainLanes). */
    void evaluateGrainsAhead (GrainEvolutionLanes& batch, const ModulatorSlotBank& bank, int firstLane) noexcept;
    /** The lane's step k as evaluateGrain gives it, and the grain's draw bound after it. */
    GrainLaneOffsets takeGrainAhead (const GrainEvolutionLanes& batch, int lane, int k, GrainVoice& grain) const noexcept
    {
        const auto& sum = batch.sums[(size_t) lane][(size_t) k];
        grain.drawFreeBefore = sum.drawFreeBefore;
        grain.drawFreePlans = planGeneration;
        return laneOffsetsOf (sum);
    }
    /** The grain's states once it has taken `taken` of the lane's steps: copied from the lane when
        it took them all, else those steps made again on the grain's own states. */
    void settleGrainAhead (const GrainEvolutionLanes& batch, int lane, int taken, GrainVoice& grain,
                           const ModulatorSlotBank& bank) noexcept;
    /** The grain's evolution lanes shown as the slots' global outputs; returns the slots shown
        (those whose state is current on the grain). */
    std::uint32_t grainDisplayOffsets (GrainVoice& grain, const ModulatorSlotBank& bank, int layer, double time) noexcept;
    /** Off: the lead grain's display rewrites every value of a slot's output, as a reference. */
    void setDisplayFormReuseForTesting (bool enabled) noexcept { displayFormReuse = enabled; }
    /** Per lane of the layer, the slots whose route to the lane's target shows in its display
        record: routed, with a range other than 0 to 0. */
    const std::array<std::uint16_t, numEvolutionLanes>& laneDisplayDrivers (const ModulatorSlotBank& bank, int layer) noexcept;

    /** Offsets of the block-rate targets, from the global outputs. */
    const std::array<float, numGlobalOffsets>& globalOffsets (const ModulatorSlotBank& bank) noexcept;
    /** Offsets of the fragment targets; grainOutputs (may be null) stands in for per-grain sources. */
    std::array<float, numFragmentOffsets> fragmentOffsets (const ModulatorSlotBank& bank,
                                                           const GrainStartModulation* grainOutputs) const noexcept;
    /** The note's modulated density and character (each clamped to 0..1). */
    NoteShapeValues noteShapeValues (const ModulatorSlotBank& bank, NoteVoice& voice, float baseDensity,
                                     float baseCharacter, double time, double bpm) noexcept;

    /** One activity event of a slot on its targets (those of one layer when layer >= 0), at most
        240 per second and slot; output serves the grain-rate targets, globalOutput the block-rate
        ones. Dropped when the queue is full. */
    void postActivity (const ModulatorSlotBank& bank, int slot, int layer, const ModulatorOutput& output,
                       const ModulatorOutput& globalOutput, double time) noexcept;

    /** The display record of a target from its normalised base and modulated values; with
        sources, every live global source routed to it adds its share (normalised). A target
        without sources becomes {modulated -1, base 0}. */
    ModulationDisplayValues::Record targetRecord (const ModulatorSlotBank& bank, int target, float base,
                                                  float modulated, bool withSources) const noexcept;

    /** The latest global view of a slot. */
    const ModulatorOutput& output (int slot) const noexcept { return outputs[(size_t) slot]; }
    /** The global state of a slot. */
    const SourceState& state (int slot) const noexcept
    {
        catchUpState (slot);
        return states[(size_t) slot];
    }
    /** What the editor shows of a slot (refreshed only while visuals are enabled). */
    const SlotDisplayValue& displayValue (int slot) const noexcept { return displayValues[(size_t) slot]; }

    /** The activity hand-over: the runtime produces, the editor's frame refresh consumes. */
    ModulationActivityQueue& getActivityQueue() noexcept { return activityQueue; }

private:
    struct SlotMasks
    {
        std::uint16_t liveScoped = 0, clocked = 0, noteClocked = 0, macro = 0, live = 0;
        std::uint16_t blockRouted = 0;   // routed to a block-rate target, live or not
        std::uint16_t perGrain = 0;      // scoped per grain, live or not
    };

    static SlotMasks computeMasks (const ModulatorSlotBank& bank) noexcept;
    SlotMasks masksFor (const ModulatorSlotBank& bank) const noexcept;
    void rebuildEvolutionRouting (const ModulatorSlotBank& bank) noexcept;
    void refreshDisplay (const ModulatorSlotBank& bank, int slot) noexcept;
    void catchUpState (int slot) const noexcept;

    // A slot's route to a target applied at grain start, as contribution() reads it.
    struct GrainStartRoute
    {
        float min = 0.0f, span = 0.0f;   // span is max - min
        std::uint8_t target = 0;
        bool inverted = false;
    };

    static constexpr int maxGrainStartRoutes = 65;   // targets 0..63 and the material selector

    // Route group 0 holds the targets no layer owns, group 1 + L those of layer L.
    static constexpr int numRouteGroups = 1 + EngineMath::numLayers;

    struct GrainStartRoutes
    {
        std::array<GrainStartRoute, maxGrainStartRoutes> routes {};
        // Group g is routes [start[g], start[g + 1]), the plain ones before plainEnd[g].
        std::array<std::int32_t, numRouteGroups + 1> start {};
        std::array<std::int32_t, numRouteGroups> plainEnd {};
    };

    static void addRouteSums (const GrainStartRoutes& list, int group, const ModulatorOutput& out, float* sums) noexcept;
    void startGrain (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                     GrainStartModulation& result, bool deferLayers) noexcept;

    // A per-grain random's set at grain start when it wants few of the 72 drawn targets and
    // none of the hashed ones: each wanted draw's jump from the generator's state and the route
    // applied at grain start to its target: first those of route group 0 (sharedCount), then
    // the layers' (up to routedCount), then the targets whose values are only kept (density,
    // character, block-rate ones).
    struct GrainDrawPlan
    {
        static constexpr int maxDraws = 36;   // 35 and a padding draw, for groups of four
        std::array<std::uint64_t, maxDraws> multiplier {}, increment {};
        std::array<std::uint64_t, maxDraws> multiplierLow {}, multiplierHigh {};   // bits 0..23 and 24..47
        std::array<float, maxDraws> min {}, span {};
        std::array<bool, maxDraws> inverted {};
        std::array<std::uint8_t, maxDraws> target {};
        std::int32_t count = 0, sharedCount = 0, routedCount = 0;
        std::uint64_t number = 0;   // unique among all runtimes' plans
        bool usable = false;
    };

    void rebuildGrainStartRoutes (const ModulatorSlotBank& bank) noexcept;
    // An evaluation's result: its lanes where finite, else 0.
    static GrainLaneOffsets laneOffsetsOf (const GrainEvolutionSum& sum) noexcept
    {
        GrainLaneOffsets result;
        sum.lanes.store (result.lanes);

        for (auto& lane : result.lanes)
            lane = std::isfinite (lane) ? lane : 0.0f;

        result.jumps = sum.jumps;
        return result;
    }
    void drawPerGrainSet (int slot, const domain::ModulatorConfig& config, ModulatorOutput& out,
                          std::uint64_t& zeroOutsidePlan, float* __restrict offsets, bool deferLayers) noexcept;

    std::array<ModulatorRandom, numModulatorSlots> generators {};
    SlotMasks masks;
    // Per slot, its grain-start routes for the prepared bank, the plain ones then the inverted
    // ones, each in target order: a grain start walks them instead of the two mask words, the
    // ranges and the inversions. A slot routes to a target once, so the order of the sums is
    // the same either way.
    std::array<GrainStartRoutes, numModulatorSlots> grainStartRoutes {};
    std::array<GrainDrawPlan, numModulatorSlots> grainDrawPlans {};
    std::uint16_t sparseDrawSlots = 0;   // unlinked per-grain randoms whose plan is usable: their starts take it
    std::uint64_t preparedBankCount = 0;
    std::array<std::array<EvolutionRouting, numModulatorSlots>, EngineMath::numLayers> evolutionRouting {};
    // laneDisplayDrivers for the prepared bank; the spare row serves a bank not prepared.
    std::array<std::array<std::uint16_t, numEvolutionLanes>, EngineMath::numLayers + 1> displayDrivers {};
    // Per slot: its period (sample rate / rate in Hz) and the other evolution settings, for the
    // sample rate and tempo below (0 forces a rebuild).
    std::array<EvolutionPlan, numModulatorSlots> evolutionPlans {};
    double periodSampleRate = 0.0, periodBpm = 0.0;
    std::uint32_t planGeneration = 0;   // counts the rebuilds of evolutionPlans
    std::array<ModulatorOutput, numModulatorSlots> outputs {};
    mutable std::array<SourceState, numModulatorSlots> states {};
    // Slots whose global state's output is behind outputs[]: a grain start commits a per-grain
    // output to outputs[] alone, and the state takes the copy before it is next used, or before
    // outputs[] next changes.
    mutable std::uint16_t stateOutputsBehind = 0;
    // Slots whose outputs[] holds what grainDisplayOffsets wrote for displayFormLayer, unchanged
    // since: every other write goes through writableOutput, which clears the slot's bit.
    std::uint16_t displayFormSlots = 0;
    std::array<std::int8_t, numModulatorSlots> displayFormLayer {};
    bool displayFormReuse = true;
    ModulatorOutput& writableOutput (int slot) noexcept
    {
        displayFormSlots &= (std::uint16_t) ~(1u << slot);
        return outputs[(size_t) slot];
    }
    std::array<SlotDisplayValue, numModulatorSlots> displayValues {};
    ModulationActivityQueue activityQueue;
    bool visualsEnabled = false;
    double nextDisplayTime = 0.0;
    std::array<double, numModulatorSlots> nextGrainDisplayTime {};
    std::array<double, numModulatorSlots> nextActivityTime {};

    std::array<float, numGlobalOffsets> blockOffsets {};
    ModulationActivityEvent scratchEvent;        // the event being built
};
} // namespace nalvo
