// Cost of the grain scheduler's per-sample step at 48 kHz with 32 held notes, per mode: the
// "per_sample" counter is the time of one advance over all notes, "launches" the grains started.
// Grains live 2400 samples and end in a plain loop standing in for the engine's mix.

#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "engine/GrainScheduler.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int notes = nalvo::GrainScheduler::maxSchedules;

struct BenchHost : nalvo::GrainScheduler::Host
{
    std::array<std::uint64_t, notes> scheduleIds {};
    std::array<std::int64_t, nalvo::GrainScheduler::poolSize> endTimes {};
    std::array<std::uint64_t, nalvo::GrainScheduler::poolSize> grainIds {};
    std::int64_t now = 0;
    std::uint64_t counter = 0;

    int getNumNoteVoices() const noexcept override { return notes; }
    std::uint64_t getNoteVoiceScheduleId (int voice) const noexcept override { return scheduleIds[(size_t) voice]; }
    void prepareNoteVoiceStep (int, std::int64_t) noexcept override {}

    nalvo::SpawnResult spawnGrain (int, int slot) noexcept override
    {
        grainIds[(size_t) slot] = ++counter;
        endTimes[(size_t) slot] = now + 2400;
        return { 0, counter, 2400.0 };
    }
};

void schedulerStep (benchmark::State& state)
{
    nalvo::GrainScheduler scheduler;
    scheduler.setSampleRate (sampleRate);
    scheduler.reset();
    scheduler.setSpawnEnabled (true);
    scheduler.applySettings ({ (std::int32_t) state.range (0), false, 120.0, 0, false }, 0);

    BenchHost host;
    for (int i = 0; i < notes; ++i)
    {
        host.scheduleIds[(size_t) i] = scheduler.startSchedule (0);
        scheduler.setNoteParameters (host.scheduleIds[(size_t) i], 0.3f + 0.02f * (float) i, 0.8f);
    }

    for (auto _ : state)
    {
        scheduler.advance (host.now, host);
        for (int i = 0; i < scheduler.getActiveCount();)
        {
            const int slot = scheduler.getActiveGrain (i);
            if (host.endTimes[(size_t) slot] <= host.now + 1)
                scheduler.grainEnded (slot, host.grainIds[(size_t) slot], host.now);
            else
                ++i;
        }
        ++host.now;
    }

    state.counters["per_sample"] = benchmark::Counter ((double) state.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["launches"] = (double) host.counter;
}
} // namespace

BENCHMARK (schedulerStep)->Arg (0)->Arg (1)->Arg (2)->Arg (3)->ArgName ("mode");
