#pragma once

#include "modulation/ModulationRecords.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace nalvo
{
/** The change hub of the modulation model.

    Changes are recorded from whichever thread makes them and delivered, merged per target and
    per source slot, to the subscribers on the message thread every 16 ms, and only while at
    least one subscription exists. After a second without changes the ticks rest, one a second
    (a tick that has nothing to deliver still wakes the message thread); a change recorded on
    the message thread brings the 16 ms pace back at once. One from another thread, where the
    timer may not be touched, waits for `pollWhileResting` (the editor's housekeeping calls it
    every tick) or else the next resting tick. A subscriber holds its Subscription; resetting or dropping it
    switches the callback off.

    Recording a parameter change is lock-free and allocation-free (the audio thread may do it);
    the other recorders take the hub lock briefly and run where the model runs, under the model
    lock, which is always taken before the hub lock.
*/
class ModulationNotifications : public juce::Timer
{
public:
    /** One change record as a subscriber receives it. */
    struct Change
    {
        static constexpr std::int32_t parameterValue = 1;        // the target's parameter value changed
        static constexpr std::int32_t routeChanged = 2;          // a route to the target changed
        static constexpr std::int32_t routeAddedOrRemoved = 4;
        static constexpr std::int32_t modulatorSettings = 8;
        static constexpr std::int32_t everything = 16;           // full reset: sent to every list
        static constexpr std::int32_t structure = 32;            // the set of slots in use changed
        static constexpr std::int32_t routeValue = 64;           // "min", "max", "target" or another
        static constexpr std::int32_t routeUnipolar = 128;
        static constexpr std::int32_t routeInverted = 256;
        static constexpr std::int32_t routeBypassed = 512;

        std::int32_t flags = 0;
        std::vector<std::int32_t> sources;   // target changes: the slots whose routes changed, in first-recorded order

        bool hasSource (std::int32_t slot) const noexcept;
    };

    using Callback = std::function<void (const Change&)>;

    struct Slot
    {
        Callback callback;
        bool alive = true;
    };

    using List = std::vector<std::shared_ptr<Slot>>;

    struct Subscribers
    {
        std::vector<List> targetLists;          // one per ModulationTarget
        std::map<std::int32_t, List> sourceLists;
        List globalList;
        std::int32_t activeCount = 0;           // subscriptions switched on and not yet reset
    };

    /** Keeps one callback switched on. Move-only; resetting, reassigning or destroying it
        switches the callback off. Message thread only. */
    class Subscription
    {
    public:
        Subscription() = default;
        Subscription (std::weak_ptr<Subscribers> lists, std::shared_ptr<Slot> slot) noexcept;
        Subscription (Subscription&& other) noexcept;
        Subscription& operator= (Subscription&& other) noexcept;
        ~Subscription();

        void reset() noexcept;

    private:
        std::weak_ptr<Subscribers> lists;
        std::shared_ptr<Slot> slot;

        JUCE_DECLARE_NON_COPYABLE (Subscription)
    };

    ModulationNotifications();
    ~ModulationNotifications() override;

    //==============================================================================
    // Subscribing: message thread. Keep the result; dropping it unsubscribes.

    [[nodiscard]] Subscription subscribeTarget (ModulationTarget target, Callback callback);
    [[nodiscard]] Subscription subscribeSource (domain::ModulatorId slot, Callback callback);
    [[nodiscard]] Subscription subscribeGlobal (Callback callback);

    //==============================================================================
    // Recording.

    /** Any thread, also the audio thread: two atomic operations. */
    void notifyParameterChanged (ModulationTarget target) noexcept;

    /** A route changed: its target's change gets the flags, 2, and 4 when the route appeared or
        disappeared (structural), with the route's slot among its sources; a structural change is
        also a change of the slot with flag 4. */
    void notifyRouteChanged (ModulationTarget target, ModulationAssignment assignment, bool structural, std::int32_t flags);

    /** The target's change gets the flags, with the slot among its sources. Used for every live
        route of a slot whose bypass or evolution mode changed (flags 2 and 8). */
    void notifyTargetChanged (ModulationTarget target, domain::ModulatorId slot, std::int32_t flags);

    /** The slot's settings changed: its change gets flag 8. */
    void notifySourceChanged (domain::ModulatorId slot);

    /** The set of slots in use changed (flag 32 to the global list). */
    void notifyStructureChanged();

    /** Everything changed: the next tick tells every list so and drops the other pending changes. */
    void notifyEverythingChanged();

    //==============================================================================
    /** One delivery; the timer calls it every 16 ms on the message thread, or every
        `restIntervalMs` after `quietTicksBeforeRest` ticks in a row found nothing to deliver. */
    void timerCallback() override;

    /** Message thread: while the ticks rest, brings the 16 ms pace back when a change from
        another thread waits. Cheap; meant for a tick that runs anyway. */
    void pollWhileResting();

    static constexpr int timerIntervalMs = 16;
    static constexpr int restIntervalMs = 1000;
    static constexpr int quietTicksBeforeRest = 60;

private:
    /** Back to the 16 ms pace, when called on the message thread while the ticks rest. */
    void wakeIfResting() noexcept;
    void startFastTicks();

    Subscription addSubscriber (List& list, Callback callback);
    static void deliver (const List& list, const Change& change);

    const std::int32_t targetCount = EngineMath::numTargets;
    const std::int32_t maskWords = 2;
    std::unique_ptr<std::atomic<std::uint64_t>[]> dirtyMask;
    std::unique_ptr<std::atomic<std::int32_t>[]> targetFlags;
    std::shared_ptr<Subscribers> subscribers;

    juce::CriticalSection lock;
    std::map<std::int32_t, Change> pendingTargets;
    std::map<std::int32_t, Change> pendingSources;
    bool fullReset = false;
    bool structureChanged = false;
    bool delivering = false;
    int quietTicks = 0;
    std::atomic<bool> resting { false }, changedElsewhileResting { false };

    static_assert (EngineMath::numTargets <= 2 * 64, "two mask words cover every target");

    JUCE_DECLARE_NON_COPYABLE (ModulationNotifications)
};

/** Tells the hub when one target's host parameter changes. Runs on whatever thread changes the
    parameter, the audio thread included: lock-free and allocation-free. The model keeps one per
    catalogue entry. */
class ModulationParameterObserver : public juce::AudioProcessorValueTreeState::Listener
{
public:
    /** Registers itself as listener of the parameter id (nothing happens when the tree has no
        such parameter); the destructor unregisters it. */
    ModulationParameterObserver (juce::AudioProcessorValueTreeState& parameters, ModulationNotifications* hub,
                                 const juce::String& parameterId, ModulationTarget target);
    ~ModulationParameterObserver() override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

private:
    juce::AudioProcessorValueTreeState& parameters;
    ModulationNotifications* hub;
    juce::String parameterId;
    ModulationTarget target;

    JUCE_DECLARE_NON_COPYABLE (ModulationParameterObserver)
};
} // namespace nalvo
