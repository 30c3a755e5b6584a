/*
 * Holds the selected source and focused target and notifies listeners, allowing callbacks to add
 * or remove listeners or start further notifications. Each notification is a pass with its own
 * position and end, registered in the shared storage so that removeListener() can correct passes
 * still running.
 */
#include "ui/modulation/ModulationSelection.h"

#include <algorithm>

namespace nalvo
{
void ModulationSelection::setSelectedSource (std::optional<domain::ModulatorId> source)
{
    if (source == selectedSource)
        return;

    // Stored before notifying, so callbacks read the new value and setting it again from one
    // returns at the check above.
    selectedSource = source;
    notifyListeners (&Listener::selectedSourceChanged);
}

void ModulationSelection::setFocusedTarget (ModulationTarget target)
{
    if (focusedTarget == target)
        return;

    focusedTarget = target;
    notifyListeners (&Listener::focusedTargetChanged);
}

void ModulationSelection::setFocus (ModulationAssignment assignment)
{
    setSelectedSource (assignment.source);
    setFocusedTarget (assignment.target);
    // Sent even when neither value changed, and after both are up to date.
    notifyListeners (&Listener::assignmentSelected);
}

void ModulationSelection::addListener (Listener* listener)
{
    if (listener == nullptr)
        return;

    if (listeners == nullptr)
        listeners = std::make_shared<Storage>();

    auto& list = listeners->listeners;

    // Adding a listener twice has no effect. A new one lands beyond the end of running passes, so
    // they do not call it.
    if (std::find (list.begin(), list.end(), listener) == list.end())
        list.push_back (listener);
}

void ModulationSelection::removeListener (Listener* listener)
{
    if (listeners == nullptr)
        return;

    auto& list = listeners->listeners;
    const auto found = std::find (list.begin(), list.end(), listener);

    if (found == list.end())
        return;

    const auto index = (std::size_t) std::distance (list.begin(), found);
    list.erase (found);

    // Keeps each pass aligned with the shortened list: at next 2 and end 4, removing index 0 gives
    // 1 and 3, while removing index 3 lowers only the end.
    for (auto* pass : listeners->passes)
    {
        if (index < pass->next)
            --pass->next;

        if (index < pass->end)
            --pass->end;
    }
}

void ModulationSelection::notifyListeners (void (Listener::*callback)())
{
    if (listeners == nullptr)
        return;

    // The pass keeps the storage alive and stays registered until it ends, however it ends.
    struct RegisteredPass
    {
        RegisteredPass (std::shared_ptr<Storage> s) : storage (std::move (s)), pass { 0, storage->listeners.size() }
        {
            storage->passes.push_back (&pass);
        }

        ~RegisteredPass()
        {
            auto& passes = storage->passes;
            passes.erase (std::find (passes.begin(), passes.end(), &pass));
        }

        // Declared before pass, whose initialiser reads the list size through it.
        std::shared_ptr<Storage> storage;
        Pass pass;
    };

    RegisteredPass registered (listeners);
    auto& pass = registered.pass;

    while (pass.next < pass.end)
    {
        // The position advances before the call, so a listener that removes itself moves it back
        // by one and its successor is not skipped.
        auto* listener = registered.storage->listeners[pass.next++];
        (listener->*callback)();
    }
}
} // namespace nalvo
