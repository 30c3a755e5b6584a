/*
 * Checks that a reader of the buffer gets the newest published record, whole, while the writer
 * keeps going. The writer fills writeSlot() and calls publish(), or does both through push(); the
 * reader takes a reference from latest(). Records carry a payload computed from their number, so a
 * mix of two records can be recognised.
 */
#include "engine/TripleBuffer.h"
#include "engine/EngineSnapshots.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace nalvo
{
namespace
{
    struct Numbered
    {
        std::int64_t number = -1;
        std::array<std::int64_t, 15> payload {};   // every entry derived from number
    };

    Numbered makeRecord (std::int64_t number)
    {
        Numbered record;
        record.number = number;
        for (size_t i = 0; i < record.payload.size(); ++i)
            record.payload[i] = number * 31 + (std::int64_t) i;
        return record;
    }

    bool isWhole (const Numbered& record)
    {
        // The default payload is all zeros and does not follow the formula, which would give -31
        // for the first entry, so the unpublished record needs its own check.
        if (record.number == -1)
            return record.payload == Numbered {}.payload;   // nothing published yet

        for (size_t i = 0; i < record.payload.size(); ++i)
            if (record.payload[i] != record.number * 31 + (std::int64_t) i)
                return false;
        return true;
    }

    // The records the engine hands over must all fit.
    [[maybe_unused]] TripleBuffer<EngineParameterSnapshot> parameterBuffer;
    [[maybe_unused]] TripleBuffer<KeyStateSnapshot> keyBuffer;
    [[maybe_unused]] TripleBuffer<GrainDisplaySnapshot> grainBuffer;
    [[maybe_unused]] TripleBuffer<ModulatorDisplaySnapshot> modulatorBuffer;
    [[maybe_unused]] TripleBuffer<SchedulerDisplaySnapshot> schedulerBuffer;
} // namespace

TEST (TripleBuffer, ReadBeforeAnyPublicationGivesTheDefault)
{
    TripleBuffer<Numbered> buffer;
    const auto& first = buffer.latest();
    EXPECT_EQ (first.number, -1);
    // Compares addresses: with nothing published in between, latest() must stay on the same slot.
    EXPECT_EQ (&buffer.latest(), &first);
}

TEST (TripleBuffer, ReaderSeesOnlyTheNewest)
{
    TripleBuffer<Numbered> buffer;
    buffer.push (makeRecord (1));
    buffer.push (makeRecord (2));
    buffer.push (makeRecord (3));

    const auto& seen = buffer.latest();
    EXPECT_EQ (seen.number, 3);

    // Nothing new: the same slot and value again.
    const auto& again = buffer.latest();
    EXPECT_EQ (&again, &seen);
    EXPECT_EQ (again.number, 3);
}

TEST (TripleBuffer, WriterNeverTouchesTheReadersSlot)
{
    TripleBuffer<Numbered> buffer;

    for (std::int64_t n = 0; n < 20; ++n)
    {
        buffer.writeSlot() = makeRecord (n);
        buffer.publish();

        // Read only every third round, so the writer also runs several rounds unobserved.
        if (n % 3 != 0)
            continue;

        const auto& reading = buffer.latest();
        ASSERT_EQ (reading.number, n);

        // Four publications are more than the buffer has slots, so the writer must reuse slots
        // while the reader still holds its reference.
        for (int k = 0; k < 4; ++k)
        {
            ASSERT_NE (&buffer.writeSlot(), &reading);
            buffer.writeSlot() = makeRecord (1000 + k);
            buffer.publish();
            ASSERT_EQ (reading.number, n);   // still the value the reader took
        }

        ASSERT_EQ (buffer.latest().number, 1003);
        buffer.push (makeRecord (n));   // keep the newest equal to n for the next check
    }
}

TEST (TripleBuffer, TwoThreadsNeverGoBackwardsOrTear)
{
    constexpr std::int64_t last = 20000;
    TripleBuffer<Numbered> buffer;
    std::atomic<bool> torn { false };
    std::atomic<bool> backwards { false };
    std::atomic<std::int64_t> distinctSeen { 0 };

    std::thread reader ([&]
    {
        std::int64_t previous = -1;

        // Numbers may be skipped, but the loop still ends: nothing is published after the last
        // record, so it stays the newest until the reader takes it.
        while (previous < last)
        {
            const auto& record = buffer.latest();

            // A record numbered 7 must start its payload with 217; finding 186 there would mean
            // data left from record 6.
            if (! isWhole (record))
                torn = true;

            if (record.number < previous)
                backwards = true;

            if (record.number != previous)
                ++distinctSeen;

            previous = record.number;
            std::this_thread::yield();
        }
    });

    std::thread writer ([&]
    {
        for (std::int64_t n = 0; n <= last; ++n)
        {
            // The slot may still hold an older record, so every field is rewritten before
            // publish() hands it over.
            auto& slot = buffer.writeSlot();
            slot.number = n;

            for (size_t i = 0; i < slot.payload.size(); ++i)
                slot.payload[i] = n * 31 + (std::int64_t) i;

            buffer.publish();
        }
    });

    // Both threads use this function's locals by reference, so they must finish before the flags
    // are judged and the locals go away.
    writer.join();
    reader.join();

    EXPECT_FALSE (torn.load());
    EXPECT_FALSE (backwards.load());
    EXPECT_GE (distinctSeen.load(), 1);
}
} // namespace nalvo
