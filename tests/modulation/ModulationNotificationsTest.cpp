/*
 * Drives a ModulationNotifications hub by hand, calling timerCallback() in place of real timer
 * ticks, and checks what its subscribers receive. Changes go in through the notify methods, from
 * the test's own thread or from spawned ones, and are merged until the next tick hands a matching
 * subscription one Change with the combined flags. Recorder stores what arrives, so the checks are
 * on the number of changes, their flags and their sources. A spawned thread is joined before the
 * tick whose result is checked, since a change could otherwise land after it. Subscription objects
 * decide who still listens, and the timer stops at the first tick that finds none of them on.
 */
#include "modulation/ModulationNotifications.h"
#include "modulation/ModulationTargetCatalog.h"

#include "support/ParameterHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using namespace nalvo;
using Change = ModulationNotifications::Change;

namespace
{
    /** Every change a callback received, in order. */
    struct Recorder
    {
        std::vector<Change> changes;

        // The returned function holds a pointer to this recorder, so the recorder must stay at the
        // same address and outlive any delivery to the subscription that uses it.
        ModulationNotifications::Callback callback()
        {
            return [this] (const Change& change) { changes.push_back (change); };
        }
    };

    // A tree of one parameter: the observer needs no more than that.
    struct OneParameterProcessor : test::ParameterHost
    {
        // The range is -1 to 1, but setValueNotifyingHost takes the normalised 0 to 1 form, so 0.5
        // there means a pan of 0.
        OneParameterProcessor()
            : ParameterHost (juce::AudioProcessorValueTreeState::ParameterLayout (
                  std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "fracture_pan", 1 }, "Pan",
                                                               juce::NormalisableRange<float> (-1.0f, 1.0f), 0.0f)))
        {
        }
    };
} // namespace

// The hub starts its timer on the first subscription and stops it inside timerCallback(), so every
// stop in this test needs a tick before it can be seen.
TEST (ModulationNotifications, TimerRunsOnlyWhileSomeoneSubscribes)
{
    ModulationNotifications hub;
    EXPECT_FALSE (hub.isTimerRunning());

    Recorder first, second;
    auto a = hub.subscribeTarget (3, first.callback());
    EXPECT_TRUE (hub.isTimerRunning());
    EXPECT_EQ (hub.getTimerInterval(), 16);

    auto b = hub.subscribeGlobal (second.callback());
    // The two subscriptions are of different kinds, target and global. The timer has to depend on
    // both together: it may not stop when the last target subscription goes while a global one is
    // still on.
    a.reset();
    hub.timerCallback();
    EXPECT_TRUE (hub.isTimerRunning()) << "one subscription is still on";

    b.reset();
    EXPECT_TRUE (hub.isTimerRunning()) << "the timer stops at the next tick, not at the reset";

    // Both changes would match the subscriptions that were just reset. They are recorded without
    // complaint, and the tick that follows has to stop the timer without calling either callback.
    hub.notifyParameterChanged (3);
    hub.notifyStructureChanged();
    hub.timerCallback();
    EXPECT_FALSE (hub.isTimerRunning());
    EXPECT_TRUE (first.changes.empty()) << "a reset subscription is never called again";
    EXPECT_TRUE (second.changes.empty());
}

TEST (ModulationNotifications, TicksRestWhileNothingChangesAndAChangeBringsThemBack)
{
    ModulationNotifications hub;
    Recorder recorder;
    // One recorder sits behind three subscriptions, one of each kind, so that each of the six
    // kinds of change used further down reaches it by at least one way.
    auto subscription = hub.subscribeTarget (3, recorder.callback());
    auto global = hub.subscribeGlobal (recorder.callback());
    auto source = hub.subscribeSource (1, recorder.callback());
    const auto quiet = [&hub] (int ticks)
    {
        for (int i = 0; i < ticks; ++i)
            hub.timerCallback();
    };

    // The fast pace must last through one tick less than the limit, and the very next quiet tick
    // must switch to the resting interval. Testing both sides catches a count that is off by one.
    quiet (ModulationNotifications::quietTicksBeforeRest - 1);
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs);
    quiet (1);
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::restIntervalMs);

    // The audio thread may not touch the timer: its change waits for a poll from the message
    // thread, or else for the resting tick, which delivers it and goes back to the fast pace.
    hub.pollWhileResting();
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::restIntervalMs) << "nothing waits";
    // A real second thread is needed here, because the hub treats a change from the message thread
    // differently: that one wakes the ticks at once, as the loop below checks.
    std::thread automation ([&hub] { hub.notifyParameterChanged (3); });
    automation.join();
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::restIntervalMs);
    hub.pollWhileResting();
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs);
    hub.timerCallback();
    // Exactly one, although the recorder has three subscriptions: a parameter change of target 3
    // goes to that target's subscription, not to the global one or to source 1.
    ASSERT_EQ (recorder.changes.size(), 1u);

    quiet (ModulationNotifications::quietTicksBeforeRest);
    std::thread more ([&hub] { hub.notifyParameterChanged (3); });
    more.join();
    // No poll comes first, so this call stands for the slow timer firing by itself. The same tick
    // has to deliver the change and restore the fast interval.
    hub.timerCallback();
    ASSERT_EQ (recorder.changes.size(), 2u) << "the resting tick delivers without a poll";
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs);

    // A change recorded on the message thread wakes the ticks at once, whichever kind it is;
    // changes keep them awake for another quiet second.
    const std::function<void()> messageThreadChanges[] {
        // Target 3 and source 1 match the subscriptions above. A change for another number would
        // still be recorded, but the recorder would not grow and the check in the loop would fail.
        [&hub] { hub.notifyParameterChanged (3); },
        [&hub] { hub.notifyRouteChanged (3, ModulationAssignment { 1, 3 }, true, 0); },
        [&hub] { hub.notifyTargetChanged (3, 1, Change::modulatorSettings); },
        [&hub] { hub.notifySourceChanged (1); },
        [&hub] { hub.notifyStructureChanged(); },
        [&hub] { hub.notifyEverythingChanged(); },
    };

    for (size_t i = 0; i < std::size (messageThreadChanges); ++i)
    {
        // Each round starts from rest, so that the return to the fast interval can only come from
        // the change made in this round.
        quiet (ModulationNotifications::quietTicksBeforeRest);
        ASSERT_EQ (hub.getTimerInterval(), ModulationNotifications::restIntervalMs) << i;
        messageThreadChanges[i]();
        EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs) << i;
        const auto before = recorder.changes.size();
        hub.timerCallback();
        // Only growth is checked, since the kinds differ in reach: a full reset arrives through
        // all three subscriptions, a parameter change through one.
        EXPECT_GT (recorder.changes.size(), before) << i;
        // The delivering tick does not count as quiet. One tick less than the limit after it must
        // still be fast, which shows that the count began again from zero.
        quiet (ModulationNotifications::quietTicksBeforeRest - 1);
        EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs) << i;
    }

    // Without subscribers the timer stops, resting or not, and a new one starts it fast.
    quiet (ModulationNotifications::quietTicksBeforeRest);
    // The hub is at rest when the last subscription goes, so the stop must also work from the slow
    // interval. The later subscription must not inherit that interval.
    subscription.reset();
    global.reset();
    source.reset();
    hub.timerCallback();
    EXPECT_FALSE (hub.isTimerRunning());
    auto again = hub.subscribeTarget (3, recorder.callback());
    EXPECT_EQ (hub.getTimerInterval(), ModulationNotifications::timerIntervalMs);
}

TEST (ModulationNotifications, ChangesFromAnotherThreadArriveMerged)
{
    ModulationNotifications hub;

    // Recorded while nobody listens: kept until the first tick after a subscription.
    for (int i = 0; i < 1000; ++i)
        hub.notifyParameterChanged (5);

    // This thread and the next one write to target 40 at the same time, so the flags of both have
    // to be combined without one overwriting the other.
    std::thread automation ([&hub]
    {
        for (int i = 0; i < 1000; ++i)
        {
            hub.notifyParameterChanged (40);
            hub.notifyParameterChanged (113);
        }
    });

    std::thread edits ([&hub]
    {
        for (int i = 0; i < 200; ++i)
        {
            hub.notifyRouteChanged (40, { 7, 40 }, false, Change::routeValue);
            // The third argument is true in a single call out of 200. Its flag must survive the
            // 199 calls that do not carry it, because merging adds flags and does not replace
            // them.
            hub.notifyRouteChanged (40, { 3, 40 }, i == 100, Change::routeBypassed);
            hub.notifySourceChanged (9);
        }
    });

    automation.join();
    edits.join();

    Recorder five, forty, last, seven, three, nine, other;
    auto s1 = hub.subscribeTarget (5, five.callback());
    auto s2 = hub.subscribeTarget (40, forty.callback());
    auto s3 = hub.subscribeTarget (113, last.callback());
    auto s4 = hub.subscribeSource (7, seven.callback());
    auto s5 = hub.subscribeSource (3, three.callback());
    auto s6 = hub.subscribeSource (9, nine.callback());
    // Target 6 was never notified, so its recorder shows that changes do not spill over to other
    // targets, such as its neighbour 5.
    auto s7 = hub.subscribeTarget (6, other.callback());

    hub.timerCallback();

    ASSERT_EQ (five.changes.size(), 1u);
    EXPECT_EQ (five.changes[0].flags, Change::parameterValue);
    EXPECT_TRUE (five.changes[0].sources.empty());

    ASSERT_EQ (forty.changes.size(), 1u);
    // No call passes routeChanged; notifyRouteChanged adds it itself. routeAddedOrRemoved comes
    // from the one call with true, and parameterValue from the other thread.
    EXPECT_EQ (forty.changes[0].flags, Change::parameterValue | Change::routeChanged | Change::routeAddedOrRemoved
                                           | Change::routeValue | Change::routeBypassed);
    // 400 route calls leave two entries: a source is listed once, in the order of its first
    // appearance. Source 7 is recorded first, so the list is 7, 3.
    EXPECT_EQ (forty.changes[0].sources, (std::vector<std::int32_t> { 7, 3 }));
    EXPECT_TRUE (forty.changes[0].hasSource (3));
    // Source 9 changed only its own settings, through notifySourceChanged, which adds nothing to
    // the source list of a target.
    EXPECT_FALSE (forty.changes[0].hasSource (9));

    ASSERT_EQ (last.changes.size(), 1u);
    EXPECT_EQ (last.changes[0].flags, Change::parameterValue);

    EXPECT_TRUE (seven.changes.empty()) << "a route value change is no change of its source";
    ASSERT_EQ (three.changes.size(), 1u);
    // Source 3 hears of the route being added or removed, but not of its bypass. Those 200 bypass
    // changes concern the target only.
    EXPECT_EQ (three.changes[0].flags, Change::routeAddedOrRemoved);
    ASSERT_EQ (nine.changes.size(), 1u);
    EXPECT_EQ (nine.changes[0].flags, Change::modulatorSettings);
    EXPECT_TRUE (other.changes.empty());

    hub.timerCallback();
    EXPECT_EQ (forty.changes.size(), 1u) << "nothing is delivered twice";
}

TEST (ModulationNotifications, NoParameterChangeIsLostWhileTicksRun)
{
    ModulationNotifications hub;

    // Sized once before the first callback is made. Growing the vector later would move the
    // recorders and leave the callbacks with dangling pointers.
    std::vector<Recorder> recorders ((size_t) EngineMath::numTargets);
    std::vector<ModulationNotifications::Subscription> subscriptions;

    for (int t = 0; t < EngineMath::numTargets; ++t)
        subscriptions.push_back (hub.subscribeTarget (t, recorders[(size_t) t].callback()));

    std::atomic<bool> done { false };
    std::thread automation ([&]
    {
        for (int round = 0; round < 2000; ++round)
            for (int t = 0; t < EngineMath::numTargets; ++t)
                hub.notifyParameterChanged (t);

        done = true;
    });

    // Ticks run against the writer on purpose, so that changes are recorded while the hub is
    // collecting others. A flag that was cleared after being read could lose a change here.
    while (! done)
        hub.timerCallback();

    automation.join();
    // The last changes may have been recorded after the loop's final tick had passed their target.
    // With the writer joined, one more tick must collect whatever is left.
    hub.timerCallback();

    for (int t = 0; t < EngineMath::numTargets; ++t)
    {
        auto& changes = recorders[(size_t) t].changes;
        // How many changes arrive depends on how the threads interleave, so the test asks for at
        // least one per target and not for a number.
        ASSERT_FALSE (changes.empty()) << "target " << t;

        for (const auto& change : changes)
            EXPECT_EQ (change.flags, Change::parameterValue) << "target " << t;

        changes.clear();
    }

    hub.timerCallback();

    for (int t = 0; t < EngineMath::numTargets; ++t)
        EXPECT_TRUE (recorders[(size_t) t].changes.empty()) << "target " << t << " was left pending";
}

TEST (ModulationNotifications, FullResetReachesEveryListAndNothingElse)
{
    ModulationNotifications hub;
    Recorder global, source4, source12, target0, target113;
    auto g = hub.subscribeGlobal (global.callback());
    auto s4 = hub.subscribeSource (4, source4.callback());
    auto s12 = hub.subscribeSource (12, source12.callback());
    auto t0 = hub.subscribeTarget (0, target0.callback());
    auto t113 = hub.subscribeTarget (113, target113.callback());

    // Each of these leaves something pending that the full reset has to replace, apart from the
    // structure change, which is kept beside it for the global subscriber.
    hub.notifyRouteChanged (0, { 4, 0 }, true, Change::routeValue);
    hub.notifySourceChanged (12);
    hub.notifyParameterChanged (113);
    hub.notifyStructureChanged();
    hub.notifyEverythingChanged();
    hub.timerCallback();

    for (auto* recorder : { &source4, &source12, &target0, &target113 })
    {
        ASSERT_EQ (recorder->changes.size(), 1u);
        EXPECT_EQ (recorder->changes[0].flags, Change::everything);
        // The route change named source 4, and its flags were pending for target 0. Neither shows
        // up next to the reset, which already covers them.
        EXPECT_TRUE (recorder->changes[0].sources.empty());
    }

    ASSERT_EQ (global.changes.size(), 1u);
    EXPECT_EQ (global.changes[0].flags, Change::everything | Change::structure);

    hub.timerCallback();
    EXPECT_EQ (target0.changes.size(), 1u) << "the changes of that tick were dropped";
    EXPECT_EQ (global.changes.size(), 1u);

    hub.notifyStructureChanged();
    hub.timerCallback();
    ASSERT_EQ (global.changes.size(), 2u);
    // The flag stands alone now, which shows that the reset was used up by its own delivery and
    // does not stick to later changes.
    EXPECT_EQ (global.changes[1].flags, Change::structure);
}

TEST (ModulationNotifications, SubscribingAndUnsubscribingInsideADelivery)
{
    ModulationNotifications hub;
    Recorder second, late;
    // Both start empty and are filled later. The callback below refers to them, so they have to be
    // declared before it.
    ModulationNotifications::Subscription secondSubscription, lateSubscription;
    int firstCalls = 0;

    auto first = hub.subscribeTarget (8, [&] (const Change&)
    {
        ++firstCalls;
        secondSubscription.reset();

        // Without this guard the second delivery would replace the late subscription with a fresh
        // one, which is not called in the delivery that creates it, and the last check would find
        // no change.
        if (firstCalls == 1)
            lateSubscription = hub.subscribeTarget (8, late.callback());
    });

    secondSubscription = hub.subscribeTarget (8, second.callback());

    hub.notifyParameterChanged (8);
    hub.timerCallback();
    EXPECT_EQ (firstCalls, 1);
    EXPECT_TRUE (second.changes.empty()) << "reset earlier in the same delivery";
    EXPECT_TRUE (late.changes.empty()) << "subscribed during the delivery";

    hub.notifyParameterChanged (8);
    hub.timerCallback();
    EXPECT_EQ (firstCalls, 2);
    EXPECT_EQ (late.changes.size(), 1u);
}

TEST (ModulationNotifications, ATickInsideATickDeliversNothing)
{
    ModulationNotifications hub;
    int calls = 0;

    auto subscription = hub.subscribeGlobal ([&] (const Change&)
    {
        ++calls;
        hub.notifyStructureChanged();
        // If a nested tick delivered, this callback would call itself without end, as it records a
        // new change before each tick.
        hub.timerCallback();   // as a nested message loop would
    });

    hub.notifyStructureChanged();
    hub.timerCallback();
    EXPECT_EQ (calls, 1);

    hub.timerCallback();
    EXPECT_EQ (calls, 2) << "what the callback recorded waits for the next tick";
}

TEST (ModulationNotifications, MovingSubscriptions)
{
    Recorder oldOne, newOne;
    // Declared outside the block, so it outlives the hub. It comes after the recorders and is
    // therefore destroyed before them.
    ModulationNotifications::Subscription kept;

    {
        ModulationNotifications hub;
        auto a = hub.subscribeSource (6, oldOne.callback());
        auto b = hub.subscribeSource (6, newOne.callback());

        a = std::move (b);   // a's own callback is switched off first
        auto& alias = a;
        // A move onto itself must leave the subscription on. If the assignment first reset its
        // target, the source would be lost too and newOne would receive nothing.
        a = std::move (alias);

        hub.notifySourceChanged (6);
        hub.timerCallback();
        EXPECT_TRUE (oldOne.changes.empty());
        EXPECT_EQ (newOne.changes.size(), 1u);

        ModulationNotifications::Subscription moved (std::move (a));
        a.reset();   // empty: no effect on the count
        hub.notifySourceChanged (6);
        hub.timerCallback();
        EXPECT_EQ (newOne.changes.size(), 2u);
        EXPECT_TRUE (hub.isTimerRunning());

        // One reset is enough to stop the timer. A move that counted the subscription twice would
        // keep it running, and an empty reset that lowered the count would have stopped it above.
        moved.reset();
        hub.timerCallback();
        EXPECT_FALSE (hub.isTimerRunning()) << "exactly one subscription was on";

        kept = hub.subscribeGlobal (oldOne.callback());
    }

    kept.reset();   // the hub is gone: only the callback is switched off
}

TEST (ModulationNotifications, ParameterObserverRecordsHostChanges)
{
    OneParameterProcessor processor;
    ModulationNotifications hub;
    Recorder pan;
    auto subscription = hub.subscribeTarget (70, pan.callback());

    {
        ModulationParameterObserver observer (processor.parameters, &hub, "fracture_pan", 70);
        // An ID that is not in the tree must be harmless, both when the observer is made and when
        // it is destroyed.
        ModulationParameterObserver missing (processor.parameters, &hub, "no_such_parameter", 71);

        auto* parameter = processor.parameters.getParameter ("fracture_pan");
        ASSERT_NE (parameter, nullptr);

        std::thread host ([parameter]
        {
            for (int i = 0; i < 500; ++i)
                parameter->setValueNotifyingHost ((float) (i % 10) / 10.0f);
        });
        // All 500 changes are recorded before the tick, so they arrive as one.
        host.join();

        hub.timerCallback();
        ASSERT_EQ (pan.changes.size(), 1u);
        EXPECT_EQ (pan.changes[0].flags, Change::parameterValue);
    }

    // Destroyed observers no longer record.
    processor.parameters.getParameter ("fracture_pan")->setValueNotifyingHost (0.9f);
    hub.timerCallback();
    EXPECT_EQ (pan.changes.size(), 1u);
}
