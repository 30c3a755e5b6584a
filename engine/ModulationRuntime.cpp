#include "engine/ModulationRuntime.h"

#include <algorithm>
#include <cmath>

namespace nalvo
{
ModulationRuntime::ModulationRuntime() noexcept
{
    for (int slot = 0; slot < numModulatorSlots; ++slot)
        generators[(size_t) slot] = ModulatorRandom::forSlot (slot);

    reset();
}

void ModulationRuntime::reset() noexcept
{
    for (auto& o : outputs)
        o.reset();

    for (auto& s : states)
        s = SourceState {};

    blockOffsets.fill (0.0f);
}

ModulationRuntime::SlotMasks ModulationRuntime::computeMasks (const ModulatorSlotBank& bank) noexcept
{
    SlotMasks m;

    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;
        const auto bit = (std::uint16_t) (1u << slot);
        const auto scope = ModulatorKinds::scopeOf (config);
        const bool live = config.inUse && ! config.evolution.enabled && ! config.bypassed;

        if (live)
            m.live |= bit;

        if (live && scope.scope != ModulatorScope::global)
            m.liveScoped |= bit;

        if (config.inUse && ! config.evolution.enabled && scope.clocked)
        {
            m.clocked |= bit;

            if (scope.scope == ModulatorScope::perNote)
                m.noteClocked |= bit;
        }

        const auto kind = (std::int32_t) config.kind;

        if (kind >= (std::int32_t) ModulatorKind::macroX && kind <= (std::int32_t) ModulatorKind::macro2)
            m.macro |= bit;
    }

    return m;
}

ModulationRuntime::SlotMasks ModulationRuntime::masksFor (const ModulatorSlotBank& bank) const noexcept
{
    if (bank.publishCount != 0 && bank.publishCount == preparedBankCount)
        return masks;

    return computeMasks (bank);
}

void ModulationRuntime::onBankChanged (const ModulatorSlotBank& bank) noexcept
{
    preparedBankCount = bank.publishCount;
    periodSampleRate = 0.0;
    masks = computeMasks (bank);
}

void ModulationRuntime::invalidateStale (const ModulatorSlotBank& bank) noexcept
{
    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        const auto& config = bank.slots[(size_t) slot].config;
        auto& o = outputs[(size_t) slot];

        if (! config.inUse || o.serial != config.restartCount)
            o.valid = false;
    }
}

void ModulationRuntime::beginBlock (const ModulatorSlotBank&) noexcept {}

std::uint16_t ModulationRuntime::clockedMaskFor (const ModulatorSlotBank& bank) const noexcept
{
    return masksFor (bank).clocked;
}

std::uint16_t ModulationRuntime::noteClockedMaskFor (const ModulatorSlotBank& bank) const noexcept
{
    return masksFor (bank).noteClocked;
}

void ModulationRuntime::evaluateGlobal (const ModulatorSlotBank& bank, const ModulationEvent&) noexcept
{
    invalidateStale (bank);
}

void ModulationRuntime::evaluateNoteSlot (const ModulatorSlotBank&, int, const ModulationEvent&, ModulatorState&) noexcept {}

void ModulationRuntime::noteEvent (const ModulatorSlotBank& bank, const ModulationEvent&, NoteVoice&) noexcept
{
    invalidateStale (bank);
}

void ModulationRuntime::triggerKeySources (const ModulatorSlotBank& bank, const ModulationEvent&) noexcept
{
    invalidateStale (bank);
}

void ModulationRuntime::startGrain (const ModulatorSlotBank& bank, NoteVoice&, const ModulationEvent&,
                                    GrainStartModulation& result) noexcept
{
    invalidateStale (bank);
    result.offsets.fill (0.0f);

    for (auto& o : result.outputs)
        o.valid = false;

    result.perGrainMask = 0;
}

void ModulationRuntime::commitGrainStart (const GrainStartModulation&, const ModulatorSlotBank&, int, double) noexcept {}

void ModulationRuntime::initGrainState (GrainVoice& grain, const GrainStartModulation&, const ModulatorSlotBank& bank, int) noexcept
{
    for (int slot = 0; slot < numModulatorSlots; ++slot)
    {
        auto& state = grain.perGrainModulation[(size_t) slot];
        state.serial = bank.slots[(size_t) slot].config.restartCount;
        state.active = false;
    }

    grain.evolutionMask = 0;
    grain.pitchEvolves = false;
}

GrainLaneOffsets ModulationRuntime::evaluateGrain (GrainVoice&, const ModulatorSlotBank&, int, double, double, double) noexcept
{
    return {};
}

void ModulationRuntime::grainDisplayOffsets (GrainVoice&, const ModulatorSlotBank&, int, double) noexcept {}

const std::array<float, ModulationRuntime::numGlobalOffsets>& ModulationRuntime::globalOffsets (const ModulatorSlotBank&) noexcept
{
    return blockOffsets;
}

std::array<float, ModulationRuntime::numFragmentOffsets> ModulationRuntime::fragmentOffsets (const ModulatorSlotBank&,
                                                                                            const GrainStartModulation*) const noexcept
{
    return {};
}

NoteShapeValues ModulationRuntime::noteShapeValues (const ModulatorSlotBank&, NoteVoice&, float baseDensity,
                                                    float baseCharacter, double, double) noexcept
{
    const auto unit = [] (float v) { return std::isfinite (v) ? std::clamp (v, 0.0f, 1.0f) : 0.5f; };
    return { unit (baseDensity), unit (baseCharacter) };
}
} // namespace nalvo
