/*
 * Keeps the assignment rows in step with the model and the selection, and runs the two menus that
 * add an assignment. A rebuild works out the wanted assignments for the current view, drops and
 * creates rows to match, then sorts, lays out and highlights them. The add menus use slot or
 * target plus one as the item id. Their answers arrive later, so they go to static functions that
 * get a weak panel pointer and the handles taken when the menu was opened.
 */
#include "ui/modulation/ModEnginePanel.h"

#include <algorithm>

#include "ui/modulation/AssignmentRow.h"

namespace nalvo
{
namespace
{
    constexpr int fractureGroup = 6, fxGroup = 7, conduitGroup = 8, rhythmGroup = 9, outputGroup = 10;

    /** The add-target menu's group of a target: layers 0..5, then the global groups. */
    int menuGroupOf (ModulationTarget target) noexcept
    {
        const auto& spec = modulationTargetSpecs[(size_t) target];

        if (spec.layer >= 0)
            return spec.layer;

        // These single targets are tested before the spec groups, so the group number in their
        // spec does not decide their place.
        if (target == modulationTargets::pan || target == modulationTargets::width)
            return outputGroup;

        if (target == modulationTargets::materialSelector)
            return conduitGroup;

        if (spec.group == 5)
            return rhythmGroup;

        if (spec.group == 3 || spec.group == 7)
            return fxGroup;

        // A target that passes none of the tests above lands in Fracture, and so would one with a
        // new spec group.
        return fractureGroup;
    }

    /** The display name's part after the first "/", trimmed. */
    juce::String itemName (ModulationTarget target)
    {
        // The name needs a "/": "M2/Pitch" would give "Pitch", a name without one gives an empty
        // string.
        return ModulationModel::getTargetInfo (target).displayName.fromFirstOccurrenceOf ("/", false, false).trim();
    }
} // namespace

// Rows that still match are kept with their controls, and only the difference is removed or built.
// The call can delete rows, so a row that sets it off must check afterwards that it still exists.
void ModEnginePanel::rebuildRows()
{
    // Stays empty when the view has no selected source or no focused target, which removes the
    // existing rows below.
    std::vector<ModulationAssignment> wanted;

    if (view == 0)
    {
        if (const auto slot = selection.getSelectedSource())
            wanted = model.getAssignmentsForSource (*slot);
    }
    else if (const auto target = selection.getFocusedTarget())
    {
        wanted = model.getAssignmentsForTarget (*target);
    }

    const auto isWanted = [&wanted] (ModulationAssignment a)
    { return std::find (wanted.begin(), wanted.end(), a) != wanted.end(); };

    const auto before = rows.size();
    // A stale handle drops the row even if an equal source and target pair is still wanted. The
    // loop below then builds a new row with the slot's current handle.
    rows.erase (std::remove_if (rows.begin(), rows.end(),
                                [this, &isWanted] (const auto& row)
                                { return ! model.isValid (row->getHandle()) || ! isWanted (row->getAssignment()); }),
                rows.end());
    bool changed = rows.size() != before;

    for (const auto& assignment : wanted)
    {
        if (std::any_of (rows.begin(), rows.end(), [assignment] (const auto& row) { return row->getAssignment() == assignment; }))
            continue;

        const auto handle = model.getHandle (assignment.source);

        if (! handle.has_value())
            continue;

        auto row = std::make_unique<AssignmentRow> (parameters, model, selection, assignment, *handle, view == 1);
        rowContainer.addAndMakeVisible (*row);
        rows.push_back (std::move (row));
        changed = true;
    }

    if (changed)
    {
        // Rows of view 0 come from one source and rows of view 1 from one target, so the other id
        // gives the order.
        std::sort (rows.begin(), rows.end(), [this] (const auto& a, const auto& b)
        {
            return view == 0 ? a->getAssignment().target < b->getAssignment().target
                             : a->getAssignment().source < b->getAssignment().source;
        });

        layoutRows();
        repaint (rowViewport.getBounds());
    }

    // Runs even when no row changed, because the selection may have moved to another existing row.
    updateRowHighlight (view == 0);
}

void ModEnginePanel::layoutRows()
{
    const int rowWidth = juce::jmax (rowViewport.getWidth() - 10, 1);

    for (size_t i = 0; i < rows.size(); ++i)
        rows[i]->setBounds (0, 30 * (int) i, rowWidth, 30);

    // The container is never lower than the viewport: 4 rows in a viewport 200 high give max (120,
    // 200) = 200, 12 rows give 360.
    rowContainer.setSize (rowWidth, juce::jmax (30 * (int) rows.size(), rowViewport.getHeight()));
}

void ModEnginePanel::updateRowHighlight (bool scroll)
{
    const auto source = selection.getSelectedSource();
    const auto target = selection.getFocusedTarget();

    for (auto& row : rows)
    {
        const auto a = row->getAssignment();
        // Both halves of the selection must match, so selecting only a source or only a target
        // lights no row.
        const bool lit = model.isValid (row->getHandle()) && source.has_value() && *source == a.source
                         && target.has_value() && *target == a.target;

        if (lit != row->highlighted)
        {
            row->highlighted = lit;
            row->repaint();
        }

        // Centres the lit row: at y 300 and 30 high in a view of 200 the position is 300 + 15 -
        // 100 = 215. The first row gives -85, which the viewport limits to 0.
        if (scroll && lit)
            rowViewport.setViewPosition (0, row->getY() + row->getHeight() / 2 - rowViewport.getViewHeight() / 2);
    }
}

void ModEnginePanel::updateLiveValues (const ModulationDisplayTable& values)
{
    // The view area and the row bounds are both in the container's coordinates. Rows scrolled out
    // of sight are skipped and catch up on the first call after they come into view.
    const auto visible = rowViewport.getViewArea();

    for (auto& row : rows)
        if (! visible.isEmpty() && ! row->getBounds().isEmpty() && row->getBounds().intersects (visible))
            row->getRangeControl().updateLiveValue (values);
}

// Records in `handles` which modulator each slot held when the menu was made, so that the answer
// can be checked against it. Sources that cannot be added are listed but disabled.
StylizedMenu ModEnginePanel::makeAddSourceMenu (ModulationTarget target, SlotHandles& handles) const
{
    StylizedMenu menu;
    handles = {};

    for (const auto slot : model.getActiveModulators())
    {
        handles[(size_t) slot] = model.getHandle (slot);
        const ModulationAssignment a { slot, target };
        menu.addItem (slot + 1, model.getModulatorName (slot), model.canModulate (a) && ! model.hasAssignment (a), false);
    }

    return menu;
}

void ModEnginePanel::applyAddSourceResult (SafePanel panel, const SlotHandles& handles, ModulationTarget target, int result)
{
    // Id 4 stands for slot 3; 0 means the menu was dismissed. The model may have changed while the
    // menu was open, so the conditions for an enabled item are tested again below.
    if (panel == nullptr || result < 1 || result > numModulatorSlots)
        return;

    const auto& handle = handles[(size_t) (result - 1)];
    auto& m = panel->model;
    const ModulationAssignment a { result - 1, target };

    if (handle.has_value() && m.isValid (*handle) && m.canModulate (a) && ! m.hasAssignment (a))
        m.addAssignment (a);
}

// Targets the source cannot modulate are left out, while targets it already has are shown
// disabled.
StylizedMenu ModEnginePanel::makeAddTargetMenu (ModulatorHandle sourceHandle) const
{
    const auto source = sourceHandle.id;
    const auto addItem = [this, source] (juce::PopupMenu& menu, ModulationTarget target, const juce::String& text)
    {
        menu.addItem (target + 1, text, ! model.hasAssignment ({ source, target }), false);
    };

    StylizedMenu menu;
    static const char* const groupNames[] = { "M1", "M2", "M3", "M4", "M5", "M6", "Fracture", "FX", "Conduit", "Rhythm", "Output" };

    // The group number is also the index into `groupNames`, so the constants, the names and this
    // upper limit must change together.
    for (int group = 0; group <= outputGroup; ++group)
    {
        juce::PopupMenu sub;

        if (group == fxGroup)
        {
            for (const auto* effectName : { "Filter", "EQ", "Delay", "Space", "Compressor", "Chain" })
            {
                // The trailing space makes the match a whole word: a part "Delay Time" becomes
                // "Time" under Delay. An FX target is offered only if its part starts with one of
                // these names.
                const auto prefix = juce::String (effectName) + " ";
                juce::PopupMenu effectMenu;

                for (ModulationTarget t = 0; t < EngineMath::numTargets; ++t)
                {
                    const auto part = itemName (t);

                    if (menuGroupOf (t) == fxGroup && part.startsWith (prefix) && model.canModulate ({ source, t }))
                        addItem (effectMenu, t, part.fromFirstOccurrenceOf (" ", false, false));
                }

                if (effectMenu.getNumItems() > 0)
                    sub.addSubMenu (effectName, effectMenu);
            }
        }
        else
        {
            for (ModulationTarget t = 0; t < EngineMath::numTargets; ++t)
                if (menuGroupOf (t) == group && model.canModulate ({ source, t }))
                    addItem (sub, t, itemName (t));
        }

        // Added by hand: the framework would disable a submenu that has no item.
        juce::PopupMenu::Item item (groupNames[group]);
        item.isEnabled = true;
        item.subMenu = std::make_unique<juce::PopupMenu> (std::move (sub));
        menu.addItem (std::move (item));
    }

    return menu;
}

void ModEnginePanel::applyAddTargetResult (SafePanel panel, ModulatorHandle source, int result)
{
    if (panel == nullptr || result < 1 || result > EngineMath::numTargets || ! panel->model.isValid (source))
        return;

    panel->model.addAssignment ({ source.id, result - 1 });
}

void ModEnginePanel::addAssignment()
{
    SafePanel safeThis (this);

    if (view == 1)
    {
        const auto focused = selection.getFocusedTarget();

        if (! focused.has_value())
            return;

        const auto target = *focused;
        SlotHandles handles;
        auto menu = makeAddSourceMenu (target, handles);
        // The handles are copied into the callback here, so the menu must have filled them first.
        menu.showMenuAsync (StylizedMenu::optionsFor (&addAssignmentButton), [safeThis, handles, target] (int result)
        {
            applyAddSourceResult (safeThis, handles, target, result);
        });
        return;
    }

    const auto handle = selectedHandle();

    if (! handle.has_value())
        return;

    // The handle is fixed now, so a later change of selection does not redirect the answer to
    // another source.
    const auto captured = *handle;
    makeAddTargetMenu (captured).showMenuAsync (StylizedMenu::optionsFor (&addAssignmentButton), [safeThis, captured] (int result)
    {
        applyAddTargetResult (safeThis, captured, result);
    });
}
} // namespace nalvo
