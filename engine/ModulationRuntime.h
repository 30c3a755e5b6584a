#pragma once

#include <array>
#include <cstdint>

#include "engine/GrainVoice.h"
#include "engine/ModulatorKinds.h"
#include "engine/ModulatorRandom.h"
#include "modulation/ModulationRecords.h"
#include "modulation/ModulationTargetCatalog.h"

namespace nalvo
{
struct NoteVoice;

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
    std::array<ShapeState, numModulatorSlots> perGrainShapes {};
};

/** A note's scheduler density and character after note-level modulation. */
struct NoteShapeValues
{
    float density = 0.5f;
    float character = 0.5f;
};

/** Per layer and slot: how an evolution source's routes reach the four grain lanes. */
struct EvolutionRouting
{
    std::array<float, numEvolutionLanes> min {};
    std::array<float, numEvolutionLanes> range {};
    std::uint8_t routed = 0;
    std::uint8_t inverted = 0;
    std::uint8_t stepped = 0;
    std::uint8_t varying = 0;
};

/** The engine's running state of every modulation source, and when it is evaluated.

    Audio thread only: nothing here allocates or locks. In this form every source stays without
    output, so every offset is zero and the engine plays unmodulated; the call points, the masks
    and the records are those the engine relies on.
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

    ModulationRuntime() noexcept;

    /** Every output invalid, every state reset, display timers cleared; generators keep their state. */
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
    /** The clocked sources whose scope is per note. */
    std::uint16_t noteClockedMaskFor (const ModulatorSlotBank& bank) const noexcept;

    /** Every 16th sample: the clocked global sources. */
    void evaluateGlobal (const ModulatorSlotBank& bank, const ModulationEvent& event) noexcept;
    /** One slot on one note's (or grain's) instance of it. */
    void evaluateNoteSlot (const ModulatorSlotBank& bank, int slot, const ModulationEvent& event,
                           ModulatorState& state) noexcept;
    /** Note on, note off, drone start: the voice's per-note sources. */
    void noteEvent (const ModulatorSlotBank& bank, const ModulationEvent& event, NoteVoice& voice) noexcept;
    /** Every note on (also in drone mode): the key and velocity sources, globally. */
    void triggerKeySources (const ModulatorSlotBank& bank, const ModulationEvent& event) noexcept;

    /** The grain's view of every live source and the offsets of every target at its start. */
    void startGrain (const ModulatorSlotBank& bank, NoteVoice& voice, const ModulationEvent& event,
                     GrainStartModulation& result) noexcept;
    /** After the grain exists: its per-grain results become the global view. */
    void commitGrainStart (const GrainStartModulation& result, const ModulatorSlotBank& bank,
                           int layer, double time) noexcept;
    /** The grain's per-grain source states, its evolution mask and pitch-evolves flag. */
    void initGrainState (GrainVoice& grain, const GrainStartModulation& result,
                         const ModulatorSlotBank& bank, int layer) noexcept;
    /** The grain's evolution sources advanced to its age. */
    GrainLaneOffsets evaluateGrain (GrainVoice& grain, const ModulatorSlotBank& bank, int layer,
                                    double age, double sampleRate, double bpm) noexcept;
    /** The grain's evolution lanes shown as the slots' global outputs. */
    void grainDisplayOffsets (GrainVoice& grain, const ModulatorSlotBank& bank, int layer, double time) noexcept;

    /** Offsets of the block-rate targets, from the global outputs. */
    const std::array<float, numGlobalOffsets>& globalOffsets (const ModulatorSlotBank& bank) noexcept;
    /** Offsets of the fragment targets; grainOutputs (may be null) stands in for per-grain sources. */
    std::array<float, numFragmentOffsets> fragmentOffsets (const ModulatorSlotBank& bank,
                                                           const GrainStartModulation* grainOutputs) const noexcept;
    /** The note's modulated density and character (each clamped to 0..1). */
    NoteShapeValues noteShapeValues (const ModulatorSlotBank& bank, NoteVoice& voice, float baseDensity,
                                     float baseCharacter, double time, double bpm) noexcept;

    /** The latest global view of a slot. */
    const ModulatorOutput& output (int slot) const noexcept { return outputs[(size_t) slot]; }

private:
    struct SlotMasks
    {
        std::uint16_t liveScoped = 0, clocked = 0, noteClocked = 0, macro = 0, live = 0;
    };

    static SlotMasks computeMasks (const ModulatorSlotBank& bank) noexcept;
    SlotMasks masksFor (const ModulatorSlotBank& bank) const noexcept;

    std::array<ModulatorRandom, numModulatorSlots> generators {};
    SlotMasks masks;
    std::uint64_t preparedBankCount = 0;
    std::array<std::array<EvolutionRouting, numModulatorSlots>, EngineMath::numLayers> evolutionRouting {};
    std::array<double, numModulatorSlots> periodCache {};
    double periodSampleRate = 0.0, periodBpm = 0.0;
    std::array<ModulatorOutput, numModulatorSlots> outputs {};
    std::array<SourceState, numModulatorSlots> states {};
    std::array<float, numGlobalOffsets> blockOffsets {};
    bool visualsEnabled = false;
};
} // namespace nalvo
