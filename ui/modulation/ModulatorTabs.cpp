/*
 * Keeps the panel's row of module tabs in step with the modulator model and turns tab presses and
 * menu choices into model edits. reconcileTabs drops tabs with stale handles, adds missing ones,
 * and then has the settings, rows and layout rebuilt; refreshTabs only updates the text and
 * dimming of tabs that already exist. The menus and the rename dialog answer later, so their
 * callbacks hold a safe panel pointer and, where they act on an existing module, its handle, and
 * check them again before touching the model. Tab handlers look their slot up when pressed,
 * because the tab with handle id 0 stands for whichever fixed slot lastFixedSlot names.
 */
#include "ui/modulation/ModulatorTabs.h"

#include <algorithm>

#include "ui/kit/NalvoModalDialog.h"
#include "ui/modulation/AssignmentRow.h"

namespace nalvo
{
ModEnginePanel::ModuleTab::ModuleTab (ModulatorHandle tabHandle) : handle (tabHandle)
{
    getProperties().set (modulationTabProperty, true);
}

ModEnginePanel::ModuleTab::~ModuleTab()
{
    // Ends the notifications before the rest of the tab is torn down.
    subscription.reset();
}

void ModEnginePanel::ModuleTab::mouseDown (const juce::MouseEvent& e)
{
    // The base class never sees this press, so the button does not go down and the release cannot
    // count as a click.
    if (e.mods.isRightButtonDown())
    {
        if (onRightClick)
            onRightClick();

        return;
    }

    if (e.mods.isShiftDown())
    {
        if (onShiftClick)
            onShiftClick();

        return;
    }

    juce::TextButton::mouseDown (e);
}

void ModEnginePanel::ModuleTab::mouseUp (const juce::MouseEvent& e)
{
    // Matches the Shift branch of mouseDown, which also kept the press from the base class.
    if (e.mods.isShiftDown())
        return;

    juce::TextButton::mouseUp (e);
}

//==============================================================================
int ModEnginePanel::tabSlot (const ModuleTab& tab) const noexcept
{
    // With lastFixedSlot at 4, the tab with id 0 acts on slot 4, while a tab with id 7 acts on
    // slot 7.
    return tab.handle.id == 0 ? lastFixedSlot : tab.handle.id;
}

void ModEnginePanel::reconcileTabs()
{
    const auto active = model.getActiveModulators();
    const auto selected = selection.getSelectedSource();

    // A selection that is no longer active falls back to the first active modulator, or to none
    // when the list is empty.
    if (! selected.has_value() || std::find (active.begin(), active.end(), *selected) == active.end())
        selection.setSelectedSource (active.empty() ? std::nullopt : std::optional<domain::ModulatorId> (active.front()));

    // Stale tabs must go before the loop below: it looks for tabs by slot id alone, so an old tab
    // would stop a reused slot from getting a new one.
    tabs.erase (std::remove_if (tabs.begin(), tabs.end(), [this] (const auto& tab) { return ! model.isValid (tab->handle); }),
                tabs.end());

    for (const auto slot : active)
    {
        // Fixed slots above 0 get no tab of their own, as they share the one for slot 0.
        if (slot != 0 && slot < numFixedModulatorSlots)
            continue;

        if (std::any_of (tabs.begin(), tabs.end(), [slot] (const auto& tab) { return tab->handle.id == slot; }))
            continue;

        const auto handle = model.getHandle (slot);

        if (! handle.has_value())
            continue;

        auto tab = std::make_unique<ModuleTab> (*handle);
        const auto label = model.getModulatorName (slot);
        tab->setButtonText (label);
        tab->setName (label);

        // The subscription callback goes through this safe pointer. The button handlers can
        // capture the raw tab because the tab itself owns them.
        juce::Component::SafePointer<ModEnginePanel> safeThis (this);
        auto* rawTab = tab.get();

        tab->onClick = [this, rawTab]
        {
            if (! model.isValid (rawTab->handle))
                return;

            selection.setSelectedSource (tabSlot (*rawTab));
            setView (0);
        };

        tab->onShiftClick = [this, rawTab]
        {
            const auto shown = tabSlot (*rawTab);

            // The configuration is read only once the slot is known to have a handle.
            if (model.getHandle (shown).has_value())
                model.setModulatorBypassed (shown, ! model.getModulatorConfig (shown).bypassed);
        };

        tab->onRightClick = [this, rawTab]
        {
            if (const auto current = model.getHandle (tabSlot (*rawTab)))
                moduleMenu (*current);
        };

        tab->subscription = model.getNotifications().subscribeSource (slot, [safeThis] (const ModulationNotifications::Change&)
        {
            if (safeThis != nullptr)
                safeThis->refreshTabs();
        });

        addAndMakeVisible (*tab);
        tab->toFront (false);
        tabs.push_back (std::move (tab));
    }

    // New tabs were appended, so a refilled low slot can sit last: ids 0, 7, 6 become 0, 6, 7.
    // This comes before resized so that the layout sees the final order.
    std::sort (tabs.begin(), tabs.end(), [] (const auto& a, const auto& b) { return a->handle.id < b->handle.id; });

    addModulatorButton.setEnabled (active.size() < (size_t) numModulatorSlots);

    updateSourceSettings();
    rebuildRows();
    resized();
    repaint();
    refreshTabs();
}

void ModEnginePanel::refreshTabs()
{
    // Indexed by lastFixedSlot, so slot 4 reads "M KEY"; the index is clamped to the six entries.
    static const char* const fixedLabels[] = { "X", "Y", "1", "2", "KEY", "VEL" };

    for (auto& tab : tabs)
    {
        if (! model.isValid (tab->handle))
            continue;

        const bool fixedTab = tab->handle.id == 0;
        const auto slot = tabSlot (*tab);
        const auto label = fixedTab ? juce::String ("M ") + fixedLabels[juce::jlimit (0, 5, lastFixedSlot)]
                                    : model.getModulatorName (slot);

        if (label != tab->getButtonText())
        {
            tab->setButtonText (label);
            tab->repaint();
        }

        // The component name of the shared tab stays "Macro" whichever fixed source its text
        // shows.
        tab->setName (fixedTab ? juce::String ("Macro") : label);
        tab->setAlpha (model.getModulatorConfig (slot).bypassed ? 0.35f : 1.0f);
    }

    if (view == 1)
        for (auto& row : rows)
            row->refresh();
}

StylizedMenu ModEnginePanel::makeAddModuleMenu() const
{
    const bool roomLeft = model.getActiveModulators().size() < (size_t) numModulatorSlots;

    StylizedMenu menu;
    int id = 1;

    // Ids run from 1 to 6 in list order, and applyAddModuleResult subtracts 1 to get the type, so
    // "Random" is id 3 and type 2. Reordering the list changes what gets added.
    for (const auto* text : { "LFO", "Envelope", "Random", "S&H", "EVO Shape", "EVO Random" })
        menu.addItem (id++, text, roomLeft, false);

    return menu;
}

void ModEnginePanel::applyAddModuleResult (SafePanel panel, int result)
{
    // A dismissed menu gives 0, which ends here along with a panel deleted while the menu was
    // open.
    if (panel == nullptr || result < 1 || result > 6)
        return;

    // When the model returns no slot, the selection stays as it was.
    if (const auto slot = panel->model.addModulatorOfType (result - 1))
        panel->selection.setSelectedSource (*slot);
}

void ModEnginePanel::addModule()
{
    SafePanel safeThis (this);
    makeAddModuleMenu().showMenuAsync (StylizedMenu::optionsFor (&addModulatorButton),
                                       [safeThis] (int result) { applyAddModuleResult (safeThis, result); });
}

StylizedMenu ModEnginePanel::makeModuleMenu (ModulatorHandle handle) const
{
    StylizedMenu menu;
    menu.addItem (1, "Bypass Module", true, model.getModulatorConfig (handle.id).bypassed);

    // Fixed sources can only be bypassed; renaming and removal are offered from
    // numFixedModulatorSlots upwards.
    if (handle.id >= numFixedModulatorSlots)
    {
        menu.addItem (2, "Rename...");
        menu.addItem (3, "Automatic Name");
        menu.addSeparator();
        menu.addItem (4, "Remove");
    }

    return menu;
}

void ModEnginePanel::applyModuleMenuResult (SafePanel panel, ModulatorHandle handle, int result)
{
    // The module may have been removed while the menu was open, so the handle is checked again
    // before its id is used.
    if (panel == nullptr || ! panel->model.isValid (handle))
        return;

    auto& m = panel->model;

    switch (result)
    {
        case 1: m.setModulatorBypassed (handle.id, ! m.getModulatorConfig (handle.id).bypassed); break;
        case 2: panel->renameModule (handle); break;
        case 3: m.renameModulator (handle.id, {}); break;
        case 4: m.removeModulator (handle.id); break;
        default: break;
    }
}

void ModEnginePanel::moduleMenu (ModulatorHandle handle)
{
    if (! model.isValid (handle))
        return;

    SafePanel safeThis (this);
    makeModuleMenu (handle).showMenuAsync (StylizedMenu::optionsFor (this), [safeThis, handle] (int result)
    {
        applyModuleMenuResult (safeThis, handle, result);
    });
}

void ModEnginePanel::renameModule (ModulatorHandle handle)
{
    juce::Component::SafePointer<ModEnginePanel> safeThis (this);

    NalvoModalDialog::showInputAsync (*this, "Rename Modulator", "An empty name restores automatic naming.", "Name",
                                      [safeThis, handle] (int button, juce::String text)
                                      {
                                          // Other buttons leave the name alone, and so does a
                                          // module that went away while the dialog was up.
                                          if (button == 1 && safeThis != nullptr && safeThis->model.isValid (handle))
                                              safeThis->model.renameModulator (handle.id, text);
                                      },
                                      model.getModulatorName (handle.id));
}
} // namespace nalvo
