#pragma once

#include <string>
#include <vector>

#include "KitTestSupport.h"
#include "support/ParameterHost.h"
#include "ui/modulation/AssignmentRow.h"
#include "ui/modulation/ModEnginePanel.h"
#include "ui/modulation/ModulatorTabs.h"

namespace nalvo::test
{
/** One item of a built menu, with its submenu flattened into `children`. */
struct MenuEntry
{
    int id = 0;
    std::string text;
    bool enabled = true, ticked = false, hasSubMenu = false;
    std::vector<MenuEntry> children;
};

inline std::vector<MenuEntry> entriesOf (const juce::PopupMenu& menu)
{
    std::vector<MenuEntry> entries;

    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();

        if (item.isSeparator)
            continue;

        MenuEntry entry { item.itemID, item.text.toStdString(), item.isEnabled, item.isTicked, item.subMenu != nullptr, {} };

        if (item.subMenu != nullptr)
            entry.children = entriesOf (*item.subMenu);

        entries.push_back (std::move (entry));
    }

    return entries;
}

inline const MenuEntry* entryNamed (const std::vector<MenuEntry>& entries, const std::string& text)
{
    for (const auto& e : entries)
        if (e.text == text)
            return &e;

    return nullptr;
}

inline std::vector<std::string> textsOf (const std::vector<MenuEntry>& entries)
{
    std::vector<std::string> texts;

    for (const auto& e : entries)
        texts.push_back (e.text);

    return texts;
}

/** The first descendant of the given type and component name. */
template <typename T>
T* findNamed (juce::Component& root, const juce::String& name)
{
    for (auto* child : root.getChildren())
    {
        if (auto* typed = dynamic_cast<T*> (child); typed != nullptr && child->getName() == name)
            return typed;

        if (auto* found = findNamed<T> (*child, name))
            return found;
    }

    return nullptr;
}

/** A Mod Engine panel at its design size on the default modulation state: the six fixed sources
    and a random modulator in slot 6, which the selection starts on. */
struct PanelFixture
{
    PanelFixture()
    {
        panel.setBounds (0, 0, 570, 263);
        host.undoManager.clearUndoHistory();
    }

    ~PanelFixture() { juce::PopupMenu::dismissAllActiveMenus(); }

    /** Has the change hub deliver what is pending now, as its timer would. */
    void deliver() { model.getNotifications().timerCallback(); }

    NalvoSettingAction& action (const juce::String& name) { return *findNamed<NalvoSettingAction> (panel, name); }
    NalvoSettingValue& value (const juce::String& name) { return *findNamed<NalvoSettingValue> (panel, name); }

    ModEnginePanel::ModuleTab* tabForSlot (int slot)
    {
        for (auto& tab : panel.getTabs())
            if (tab->handle.id == slot)
                return tab.get();

        return nullptr;
    }

    std::vector<ModulationTarget> rowTargets()
    {
        std::vector<ModulationTarget> targets;

        for (auto& row : panel.getRows())
            targets.push_back (row->getAssignment().target);

        return targets;
    }

    int addModulator (int type)
    {
        const auto slot = model.addModulatorOfType (type);
        deliver();
        return slot.value_or (-1);
    }

    juce::StringArray steps() const { return host.undoManager.getUndoDescriptions(); }

    ParameterHost host;
    ModulationModel model { host.parameters, host.undoManager };
    ModulationSelection selection;
    ModEnginePanel panel { host.parameters, model, selection };
};
} // namespace nalvo::test
