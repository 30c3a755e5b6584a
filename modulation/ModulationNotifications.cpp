/*
 * Collects changes in two stages and hands them to callbacks from a timer. Parameter changes only
 * set atomic bits, while the other recorders merge into maps under the hub lock. Each tick folds
 * the bits into those maps, swaps the maps out under the lock and calls the subscribers with the
 * lock released: first the global list, then sources, then targets. The same tick then decides
 * whether the timer stays fast, rests or stops. Subscriptions refer to the lists weakly, so they
 * may outlive the hub.
 */
#include "modulation/ModulationNotifications.h"

#include <algorithm>
#include <bit>

namespace nalvo
{
namespace
{
    bool isTarget (ModulationTarget target) noexcept
    {
        return target >= 0 && target < EngineMath::numTargets;
    }

    void addSourceOnce (ModulationNotifications::Change& change, domain::ModulatorId slot)
    {
        // The search before the append keeps the slots unique and in the order they were first
        // recorded.
        if (! change.hasSource (slot))
            change.sources.push_back (slot);
    }
} // namespace

bool ModulationNotifications::Change::hasSource (std::int32_t slot) const noexcept
{
    return std::find (sources.begin(), sources.end(), slot) != sources.end();
}

//==============================================================================
ModulationNotifications::Subscription::Subscription (std::weak_ptr<Subscribers> l, std::shared_ptr<Slot> s) noexcept
    : lists (std::move (l)), slot (std::move (s))
{
}

// Moving leaves the other object with a null slot, so its destructor neither lowers the count nor
// switches off the callback that now belongs here.
ModulationNotifications::Subscription::Subscription (Subscription&& other) noexcept
    : lists (std::move (other.lists)), slot (std::move (other.slot))
{
}

ModulationNotifications::Subscription& ModulationNotifications::Subscription::operator= (Subscription&& other) noexcept
{
    if (this != &other)
    {
        // The old callback must be switched off before its slot pointer is overwritten, because
        // the list would otherwise keep it alive and active. The self check stops an assignment to
        // itself from ending its own subscription.
        reset();
        lists = std::move (other.lists);
        slot = std::move (other.slot);
    }

    return *this;
}

ModulationNotifications::Subscription::~Subscription()
{
    reset();
}

void ModulationNotifications::Subscription::reset() noexcept
{
    // An empty, moved-from or already reset subscription ends here, so the active count falls at
    // most once per subscription.
    if (slot == nullptr)
        return;

    // A hub that is gone has no count to lower; the slot is only switched off.
    if (auto owner = lists.lock(); owner != nullptr && slot->alive)
        --owner->activeCount;

    // The slot stays in its list until the next subscription to that list prunes it.
    slot->alive = false;
    slot.reset();
    lists.reset();
}

//==============================================================================
ModulationNotifications::ModulationNotifications()
    : dirtyMask (new std::atomic<std::uint64_t>[(size_t) maskWords]),
      targetFlags (new std::atomic<std::int32_t>[(size_t) targetCount]),
      subscribers (std::make_shared<Subscribers>())
{
    for (int w = 0; w < maskWords; ++w)
        dirtyMask[(size_t) w].store (0);

    for (int t = 0; t < targetCount; ++t)
        targetFlags[(size_t) t].store (0);

    // Sized once, so subscribing and delivering can index by target without growing the outer
    // vector.
    subscribers->targetLists.resize ((size_t) targetCount);
}

ModulationNotifications::~ModulationNotifications()
{
    // Ends the ticks before the members that timerCallback uses are destroyed.
    stopTimer();
}

ModulationNotifications::Subscription ModulationNotifications::subscribeTarget (ModulationTarget target, Callback callback)
{
    jassert (isTarget (target));

    // An out-of-range target yields an empty subscription, which is harmless to reset or destroy.
    if (! isTarget (target))
        return {};

    return addSubscriber (subscribers->targetLists[(size_t) target], std::move (callback));
}

ModulationNotifications::Subscription ModulationNotifications::subscribeSource (domain::ModulatorId slot, Callback callback)
{
    // The map creates the slot's list on first use; the slot number is not checked here.
    return addSubscriber (subscribers->sourceLists[slot], std::move (callback));
}

ModulationNotifications::Subscription ModulationNotifications::subscribeGlobal (Callback callback)
{
    return addSubscriber (subscribers->globalList, std::move (callback));
}

ModulationNotifications::Subscription ModulationNotifications::addSubscriber (List& list, Callback callback)
{
    // Drops entries switched off earlier, in this list only. A delivery in progress is unaffected
    // because it walks its own copy.
    list.erase (std::remove_if (list.begin(), list.end(), [] (const std::shared_ptr<Slot>& s) { return ! s->alive; }),
                list.end());

    auto slot = std::make_shared<Slot>();
    slot->callback = std::move (callback);
    list.push_back (slot);

    // Only the step from zero to one starts the timer; further subscriptions leave the current
    // pace alone.
    if (++subscribers->activeCount == 1)
        startFastTicks();

    return { subscribers, std::move (slot) };
}

//==============================================================================
void ModulationNotifications::notifyParameterChanged (ModulationTarget target) noexcept
{
    if (! isTarget (target))
        return;

    // Flag before mask bit; the timer takes the mask bit before the flag, so nothing is lost.
    targetFlags[(size_t) target].fetch_or (Change::parameterValue, std::memory_order_acq_rel);
    // The upper part of the number picks the word and the low six bits pick the bit: target 70
    // sets bit 6 of word 1.
    dirtyMask[(size_t) (target >> 6)].fetch_or (std::uint64_t { 1 } << (target & 63), std::memory_order_acq_rel);
    wakeIfResting();
}

void ModulationNotifications::notifyRouteChanged (ModulationTarget target, ModulationAssignment assignment,
                                                  bool structural, std::int32_t flags)
{
    if (! isTarget (target))
        return;

    {
        const juce::ScopedLock sl (lock);

        // Creates the record on the first change since the last tick; later ones add their flags
        // to it, so a subscriber gets one merged call.
        auto& change = pendingTargets[target];
        change.flags |= flags | Change::routeChanged | (structural ? Change::routeAddedOrRemoved : 0);
        addSourceOnce (change, assignment.source);

        if (structural)
            pendingSources[assignment.source].flags |= Change::routeAddedOrRemoved;
    }
    // Stands outside the locked scope, so the timer is not restarted while the hub lock is held.
    wakeIfResting();
}

void ModulationNotifications::notifyTargetChanged (ModulationTarget target, domain::ModulatorId slot, std::int32_t flags)
{
    if (! isTarget (target))
        return;

    {
        const juce::ScopedLock sl (lock);

        // Two calls for the same slot with flags 2 and 8 leave one record with flags 10 and that
        // slot listed once.
        auto& change = pendingTargets[target];
        change.flags |= flags;
        addSourceOnce (change, slot);
    }
    wakeIfResting();
}

void ModulationNotifications::notifySourceChanged (domain::ModulatorId slot)
{
    {
        const juce::ScopedLock sl (lock);
        pendingSources[slot].flags |= Change::modulatorSettings;
    }
    wakeIfResting();
}

void ModulationNotifications::notifyStructureChanged()
{
    {
        const juce::ScopedLock sl (lock);
        structureChanged = true;
    }
    wakeIfResting();
}

void ModulationNotifications::notifyEverythingChanged()
{
    {
        const juce::ScopedLock sl (lock);
        fullReset = true;
    }
    wakeIfResting();
}

void ModulationNotifications::startFastTicks()
{
    // Clears the waiting mark as well, since the next fast tick collects whatever is pending,
    // whichever thread recorded it.
    quietTicks = 0;
    resting.store (false, std::memory_order_relaxed);
    changedElsewhileResting.store (false, std::memory_order_relaxed);
    startTimer (timerIntervalMs);
}

void ModulationNotifications::wakeIfResting() noexcept
{
    // While the fast pace runs nothing has to be done, because the next tick picks the change up.
    if (! resting.load (std::memory_order_relaxed))
        return;

    if (juce::MessageManager::existsAndIsCurrentThread())
        startFastTicks();
    else
        changedElsewhileResting.store (true, std::memory_order_release);
}

void ModulationNotifications::pollWhileResting()
{
    // The exchange consumes the mark, so one change from another thread restarts the pace once.
    // Without subscriptions the timer is left alone.
    if (changedElsewhileResting.exchange (false, std::memory_order_acq_rel) && resting.load (std::memory_order_relaxed)
        && subscribers->activeCount > 0)
        startFastTicks();
}

//==============================================================================
void ModulationNotifications::deliver (const List& list, const Change& change)
{
    // Over a copy, so callbacks may subscribe and unsubscribe; a slot switched off earlier in
    // this delivery is skipped.
    const auto slots = list;

    // The copied shared pointers also keep each slot and its callback alive during the call, even
    // if the callback prunes the list by subscribing again.
    for (const auto& slot : slots)
        if (slot->alive && slot->callback)
            slot->callback (change);
}

void ModulationNotifications::timerCallback()
{
    // A nested message loop inside a callback could tick again.
    if (delivering)
        return;

    // The destructor lowers the flag however the function is left. A nested tick returns before
    // touching pending changes, so they wait for a later tick.
    struct DeliveringFlag
    {
        bool& flag;
        explicit DeliveringFlag (bool& f) : flag (f) { flag = true; }
        ~DeliveringFlag() { flag = false; }
    } deliveringFlag (delivering);

    for (int w = 0; w < maskWords; ++w)
    {
        // Takes and clears the whole word in one step; a bit set after this is found by the next
        // tick.
        auto bits = dirtyMask[(size_t) w].exchange (0, std::memory_order_acq_rel);

        while (bits != 0)
        {
            // Takes the lowest set bit first: bit 6 of word 1 gives 64 + 6 = 70. The next line
            // clears just that bit, so the loop runs once per marked target.
            const int target = 64 * w + std::countr_zero (bits);
            bits &= bits - 1;

            if (target < targetCount
                && (targetFlags[(size_t) target].exchange (0, std::memory_order_acq_rel) & Change::parameterValue) != 0)
            {
                const juce::ScopedLock sl (lock);
                // Joins the record that route changes use, so a target with both kinds of change
                // gets a single call with flags 1 and 2 combined.
                pendingTargets[target].flags |= Change::parameterValue;
            }
        }
    }

    std::map<std::int32_t, Change> targets, sources;
    bool everything = false, structure = false;

    {
        const juce::ScopedLock sl (lock);
        // Swapping with empty maps and false flags takes and clears the pending state together.
        // Callbacks then run without the lock, and what they record goes to the next tick.
        targets.swap (pendingTargets);
        sources.swap (pendingSources);
        std::swap (everything, fullReset);
        std::swap (structure, structureChanged);
    }

    // A full reset also implies a structure change, so the global list gets 16 + 32 = 48, against
    // 32 for a structure change alone.
    if (structure || everything)
        deliver (subscribers->globalList,
                 { everything ? Change::everything | Change::structure : Change::structure, {} });

    if (everything)
    {
        const Change reset { Change::everything, {} };
        // Copied because a callback may subscribe to a new slot and add a list to the map; such a
        // list is not visited in this pass.
        const auto sourceLists = subscribers->sourceLists;

        for (const auto& entry : sourceLists)
            deliver (entry.second, reset);

        for (int target = 0; target < targetCount; ++target)
            deliver (subscribers->targetLists[(size_t) target], reset);
    }
    else
    {
        // Runs in ascending slot order. Indexing creates an empty list for a slot nobody
        // subscribed to, and delivering to that does nothing.
        for (const auto& [slot, change] : sources)
            deliver (subscribers->sourceLists[slot], change);

        for (const auto& [target, change] : targets)
            deliver (subscribers->targetLists[(size_t) target], change);
    }

    // Counts changes that were taken, even if no callback listened to them.
    const bool delivered = structure || everything || ! targets.empty() || ! sources.empty();

    // Read after the callbacks, so a subscription dropped by one of them counts. Changes recorded
    // once the timer has stopped stay pending until a new subscription starts it.
    if (subscribers->activeCount == 0)
    {
        stopTimer();
        resting.store (false, std::memory_order_relaxed);
    }
    else if (delivered)
    {
        // A resting tick that found something returns to the fast pace; a fast one just restarts
        // the count of quiet ticks.
        if (resting.load (std::memory_order_relaxed))
            startFastTicks();
        else
            quietTicks = 0;
    }
    else if (! resting.load (std::memory_order_relaxed) && ++quietTicks >= quietTicksBeforeRest)
    {
        // Reached after 60 quiet ticks in a row, about 60 x 16 = 960 ms. From here on the
        // recorders see the flag and ask for a wake-up.
        resting.store (true, std::memory_order_relaxed);
        startTimer (restIntervalMs);
    }
}

//==============================================================================
ModulationParameterObserver::ModulationParameterObserver (juce::AudioProcessorValueTreeState& p, ModulationNotifications* h,
                                                          const juce::String& id, ModulationTarget t)
    : parameters (p), hub (h), parameterId (id), target (t)
{
    // The tree and the hub are held by reference and by plain pointer, so both must outlive this
    // observer.
    parameters.addParameterListener (parameterId, this);
}

ModulationParameterObserver::~ModulationParameterObserver()
{
    parameters.removeParameterListener (parameterId, this);
}

void ModulationParameterObserver::parameterChanged (const juce::String&, float)
{
    // The new value is not passed on, just which target changed. A null hub is allowed and makes
    // the observer do nothing.
    if (hub != nullptr)
        hub->notifyParameterChanged (target);
}
} // namespace nalvo
