/*
 * Lets the user pick a modulation source, change its settings, and list its routes from either
 * side: the targets of the selected source in view 0, or the sources of the focused target in view
 * 1. Clicks and drags write to the model or to the shared selection, and selection callbacks and
 * model notifications then refresh the settings row and the list. The source and target
 * subscriptions follow the selection, so a selection callback renews them before it refreshes
 * anything. `resized` stores the areas that `paint` later draws into, so the two must agree on
 * their offsets.
 */
#include "ui/modulation/ModEnginePanel.h"

#include "state/LibraryRoots.h"
#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/modulation/AssignmentRow.h"
#include "ui/modulation/ModulatorTabs.h"

namespace nalvo
{
// Key of the flag that the constructor sets on the Targets and Sources buttons and
// `drawButtonBackground` reads to draw them as flat tabs. A button without it gets the outlined
// look.
const juce::Identifier ModEnginePanel::modulationTabProperty { "modulationTab" };

//==============================================================================
void ModEnginePanel::PanelLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                             bool highlighted, bool down)
{
    const bool tab = (bool) button.getProperties().getWithDefault (modulationTabProperty, false);
    const bool on = button.getToggleState();
    const auto accent = nalvoui::accentColourFor (&button, nalvoui::accent);
    const float w = (float) juce::jmax (button.getWidth() - 1, 0);
    const float h = (float) juce::jmax (button.getHeight() - 1, 0);

    // A plain button that is on stays filled at rest, while a tab is filled only under the mouse,
    // because its on state is shown by the bar below.
    if (highlighted || down || (on && ! tab))
    {
        g.setColour (accent.withAlpha (down ? 0.18f : 0.08f));
        g.fillRect (0.5f, 0.5f, w, h);
    }

    g.setColour (accent.withAlpha (on ? 0.95f : 0.4f));

    if (tab)
    {
        if (on)
        {
            // The bar is 2 px high and ends half a pixel above the bottom edge: for a height of 18
            // it starts at 15.5. The clamps keep it from going negative in a button less than a
            // pixel high.
            const float bar = juce::jmax (juce::jmin ((float) button.getHeight() - 1.0f, 2.0f), 0.0f);
            g.fillRect (0.5f, (float) button.getHeight() - 0.5f - bar, w, bar);
        }
    }
    else
    {
        g.drawRoundedRectangle (0.5f, 0.5f, w, h, 2.0f, 0.7f);
    }
}

void ModEnginePanel::PanelLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (button.getToggleState() ? nalvoui::accentColourFor (&button, nalvoui::accent)
                                         : nalvoui::neutralColourFor (&button, nalvoui::text));
    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.drawFittedText (button.getButtonText(), 3, 0, juce::jmax (button.getWidth() - 6, 0), button.getHeight(),
                      juce::Justification::centred, 1);
}

//==============================================================================
ModEnginePanel::ModEnginePanel (juce::AudioProcessorValueTreeState& p, ModulationModel& m, ModulationSelection& s)
    : PanelFrame ("ModEnginePanel"), model (m), parameters (p), selection (s),
      macroView (p, m, s), randomView (m, s), shapeView (m, s, domain::getUserLibraryRoot(), false)
{
    addModulatorButton.setName ("Add modulator");
    addModulatorButton.setTooltip ("Add modulator");
    targetsButton.setName ("Targets");
    sourcesButton.setName ("Sources");

    for (auto* button : { &targetsButton, &sourcesButton })
        button->getProperties().set (modulationTabProperty, true);

    // Set by hand because `setView` updates the toggles only when the view really changes.
    targetsButton.setToggleState (true, juce::dontSendNotification);

    modeField.setTooltip ("Grain Birth captures a value. EVO continues independently inside each grain.");
    linkField.setTooltip ("ON: targets share a draw per event. OFF: each target gets an independent draw.");
    phaseField.setTooltip ("Offset the shape cycle.");
    smoothField.setTooltip ("Glide between random draws over this fraction of the interval.");

    wrapsField.juce::Slider::setRange (1.0, 128.0, 1.0);
    wrapsField.setDoubleClickReturnValue (true, 4.0);
    wrapsField.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v)); };

    rateField.juce::Slider::setRange (0.01, 40.0, 0.01);
    // Puts 2 Hz at the middle of the travel, so half of it covers 0.01 to 2 Hz, where a linear
    // range would leave slow rates only a sliver.
    rateField.setSkewFactorFromMidPoint (2.0);
    rateField.textFromValueFunction = [] (double v) { return juce::String (v, 2) + " Hz"; };

    phaseField.juce::Slider::setRange (0.0, 360.0, 1.0);
    phaseField.setDoubleClickReturnValue (true, 0.0);
    phaseField.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v)) + juce::String::charToString (0x00b0); };

    smoothField.juce::Slider::setRange (0.0, 100.0, 1.0);
    smoothField.setDoubleClickReturnValue (true, 0.0);
    smoothField.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v)) + "%"; };

    addAssignmentButton.compact = true;
    addAssignmentButton.setValueText ("+  ADD TARGET");
    addAssignmentButton.setName ("Add Target");

    // The look-and-feel is a member of this panel, so the destructor has to detach it before it is
    // destroyed.
    setLookAndFeel (&lookAndFeel);
    setName ("Modulation");

    // Only the random view starts out visible; the shape and macro views are added hidden and
    // share the left side with it.
    addAndMakeVisible (randomView);
    addChildComponent (shapeView);
    addChildComponent (macroView);
    addAndMakeVisible (addModulatorButton);

    for (juce::Component* field : { (juce::Component*) &modeField, (juce::Component*) &linkField,
                                    (juce::Component*) &advanceField, (juce::Component*) &lengthField,
                                    (juce::Component*) &wrapsField, (juce::Component*) &unitsField,
                                    (juce::Component*) &rateField, (juce::Component*) &phaseField,
                                    (juce::Component*) &loopField, (juce::Component*) &smoothField })
        addAndMakeVisible (field);

    addAndMakeVisible (addAssignmentButton);
    addAndMakeVisible (targetsButton);
    addAndMakeVisible (sourcesButton);

    // False leaves ownership with the panel: `rowContainer` is a member, and the viewport must not
    // delete it.
    rowViewport.setViewedComponent (&rowContainer, false);
    rowViewport.setScrollBarsShown (true, false);
    rowViewport.setScrollBarThickness (8);
    addAndMakeVisible (rowViewport);

    addModulatorButton.onClick = [this] { addModule(); };
    targetsButton.onClick = [this] { setView (0); };
    sourcesButton.onClick = [this] { setView (1); };

    // Steps through four modes: trigger 0, 1, 2, then EVO, then back to 0. EVO is a separate flag
    // on top of the trigger, so the trigger stays at 2 while EVO is on.
    modeField.onClick = [this]
    {
        editSourceConfig ("Change Modulator Mode", [] (domain::ModulatorConfig& c)
        {
            if (c.evolution.enabled)
            {
                c.evolution.enabled = false;
                // Both triggers are cleared, not just that of the current kind, so the cycle
                // restarts at 0 for shape and random alike.
                c.shape.trigger = 0;
                c.random.trigger = 0;
                return;
            }

            auto& trigger = c.kind == ModulatorKind::shape ? c.shape.trigger : c.random.trigger;

            if (trigger == 2)
                c.evolution.enabled = true;
            else
                ++trigger;
        });
    };

    linkField.onClick = [this]
    {
        // The config is read only once the slot is known to hold a modulator. The new state is the
        // inverse of what the model holds now, not of what the field displays.
        if (const auto slot = selection.getSelectedSource())
            if (model.getHandle (*slot).has_value())
                model.setRandomLinked (*slot, ! model.getModulatorConfig (*slot).random.linked);
    };

    // Flips only the sync flag. Hertz and division are stored separately, so a rate of 2.5 Hz is
    // still there after switching to sync and back.
    unitsField.onClick = [this]
    {
        editSourceConfig ("Change Modulator Rate Mode", [] (domain::ModulatorConfig& c)
        {
            if (c.kind == ModulatorKind::shape)
                c.shape.sync = ! c.shape.sync;
            else
                c.random.sync = ! c.random.sync;
        });
    };

    loopField.onClick = [this]
    {
        // Wraps through 0, 1, 2 and back to 0.
        editSourceConfig ("Change Shape Loop", [] (domain::ModulatorConfig& c) { c.shape.loop = (c.shape.loop + 1) % 3; });
    };

    advanceField.onClick = [this]
    {
        editSourceConfig ("Change EVO Advance", [] (domain::ModulatorConfig& c)
        {
            c.evolution.advance = c.evolution.advance == 0 ? 1 : 0;
        });
    };

    lengthField.onClick = [this]
    {
        editSourceConfig ("Change EVO Duration", [] (domain::ModulatorConfig& c)
        {
            c.evolution.grainLength = ! c.evolution.grainLength;
        });
    };

    configureSourceValue (wrapsField, wrapsDrag, "Change EVO Wrap Count", [] (domain::ModulatorConfig& c, double v)
    {
        c.evolution.wraps = juce::roundToInt (v);
    });

    // One field edits two stored values, and the sync flag of the current kind decides which. When
    // synced, the value is a division index, rounded and held within 0 to 18, so 4.6 becomes 5 and
    // 25 becomes 18; otherwise it is stored as hertz.
    configureSourceValue (rateField, rateDrag, "Change Modulator Rate", [] (domain::ModulatorConfig& c, double v)
    {
        const bool shape = c.kind == ModulatorKind::shape;
        const bool synced = shape ? c.shape.sync : c.random.sync;

        if (synced)
            (shape ? c.shape.division : c.random.division) = juce::jlimit (0, 18, juce::roundToInt (v));
        else
            (shape ? c.shape.hz : c.random.hz) = (float) v;
    });

    configureSourceValue (phaseField, phaseDrag, "Change Shape Phase", [] (domain::ModulatorConfig& c, double v)
    {
        c.shape.phase = (float) v;
    });

    configureSourceValue (smoothField, smoothDrag, "Change Random Smoothing", [] (domain::ModulatorConfig& c, double v)
    {
        // The field shows percent but the config holds a fraction: 35 is stored as 0.35.
        c.random.smooth = (float) (v / 100.0);
    });

    // With this callback set, the macro view no longer changes the selection itself, so its clicks
    // go through the slot checks in `selectSource` and also bring back the targets view.
    macroView.onSourceSelected = [this] (domain::ModulatorId slot) { selectSource (slot); };
    addAssignmentButton.onClick = [this] { addAssignment(); };

    selection.addListener (this);

    // The safe pointer turns null when the panel is deleted, so a late notification does nothing
    // instead of reaching a dead object.
    juce::Component::SafePointer<ModEnginePanel> safeThis (this);
    globalSubscription = model.getNotifications().subscribeGlobal ([safeThis] (const ModulationNotifications::Change&)
    {
        if (safeThis != nullptr)
            safeThis->reconcileTabs();
    });

    // Brings the panel in line with the current model and selection straight away, without waiting
    // for a first callback.
    reconcileTabs();
    subscribeSource();
    subscribeTarget();
    updateSourceSettings();
    rebuildRows();
}

ModEnginePanel::~ModEnginePanel()
{
    // Notifications and the selection listener are cut off first, so no callback can rebuild rows
    // or tabs while they are being torn down. The viewport then lets go of `rowContainer`, and the
    // look-and-feel is detached last.
    globalSubscription.reset();
    sourceSubscription.reset();
    targetSubscription.reset();
    selection.removeListener (this);
    rows.clear();
    tabs.clear();
    rowViewport.setViewedComponent (nullptr, false);
    setLookAndFeel (nullptr);
}

//==============================================================================
std::optional<ModulatorHandle> ModEnginePanel::selectedHandle() const
{
    if (const auto slot = selection.getSelectedSource())
        return model.getHandle (*slot);

    return std::nullopt;
}

void ModEnginePanel::selectSource (int slot)
{
    if (slot < 0 || slot >= numModulatorSlots || ! model.getHandle (slot).has_value())
        return;

    selection.setSelectedSource (slot);
    // Called directly because `selectedSourceChanged` keeps the current view while
    // `preserveViewOnSelection` is set.
    setView (0);
}

void ModEnginePanel::setView (int newView)
{
    if (newView == view)
        return;

    view = newView;
    // The old rows belong to the other view, so they are dropped before anything is rebuilt, and
    // the new list starts scrolled to the top.
    rows.clear();
    rowViewport.setViewPosition (0, 0);

    targetsButton.setToggleState (view == 0, juce::dontSendNotification);
    sourcesButton.setToggleState (view == 1, juce::dontSendNotification);

    addAssignmentButton.setValueText (view == 0 ? "+  ADD TARGET" : "+  ADD SOURCE");
    addAssignmentButton.setName (view == 0 ? "Add Target" : "Add Source");

    updateSourceSettings();
    rebuildRows();
    // Needed even though the panel's size is unchanged: view 1 has a 16 px title strip above the
    // list, so the list's position and height differ between views.
    resized();
    repaint();
}

//==============================================================================
void ModEnginePanel::selectedSourceChanged()
{
    // Moved to the new source first, so changes made from here on are reported for the right slot.
    subscribeSource();

    if (! preserveViewOnSelection)
        setView (0);

    // Repeated here because `setView` returns early when view 0 is already showing, and the new
    // source still needs its settings and rows.
    updateSourceSettings();
    rebuildRows();
}

void ModEnginePanel::focusedTargetChanged()
{
    subscribeTarget();

    // In view 1 the list depends on the focused target and must be rebuilt, and adding a source
    // makes sense only with a target. In view 0 it depends on the source, so only the highlight
    // moves.
    if (view == 1)
    {
        addAssignmentButton.setEnabled (selection.getFocusedTarget().has_value());
        rebuildRows();
    }
    else
    {
        updateRowHighlight (false);
    }

    // The target's title is painted by the panel itself, not by a child, so this column has to be
    // invalidated.
    repaint (assignmentColumn);
}

void ModEnginePanel::assignmentSelected()
{
    if (view == 0)
        updateRowHighlight (true);
}

void ModEnginePanel::subscribeSource()
{
    // Dropped before the early return, so having no selected source leaves no subscription to the
    // previous one.
    sourceSubscription.reset();

    const auto slot = selection.getSelectedSource();

    if (! slot.has_value())
        return;

    juce::Component::SafePointer<ModEnginePanel> safeThis (this);
    sourceSubscription = model.getNotifications().subscribeSource (*slot, [safeThis] (const ModulationNotifications::Change& change)
    {
        using C = ModulationNotifications::Change;

        // The flags are a bit mask and are tested separately, since one change can touch both
        // settings and routes. A settings change alone leaves the rows as they are.
        if (safeThis != nullptr && (change.flags & (C::modulatorSettings | C::everything)) != 0)
            safeThis->updateSourceSettings();

        if (safeThis != nullptr && (change.flags & (C::routeAddedOrRemoved | C::everything)) != 0)
            safeThis->rebuildRows();
    });
}

void ModEnginePanel::subscribeTarget()
{
    targetSubscription.reset();

    const auto target = selection.getFocusedTarget();

    if (! target.has_value())
        return;

    juce::Component::SafePointer<ModEnginePanel> safeThis (this);
    targetSubscription = model.getNotifications().subscribeTarget (*target, [safeThis] (const ModulationNotifications::Change& change)
    {
        using C = ModulationNotifications::Change;

        // The view is checked when the change arrives, so the subscription can stay in place in
        // view 0 without causing rebuilds there.
        if (safeThis != nullptr && safeThis->view == 1 && (change.flags & (C::routeAddedOrRemoved | C::everything)) != 0)
            safeThis->rebuildRows();
    });
}

//==============================================================================
void ModEnginePanel::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isRightButtonDown())
        return;

    if (const auto handle = selectedHandle())
        moduleMenu (*handle);
}

juce::String ModEnginePanel::getFocusedTargetTitle() const
{
    if (const auto target = selection.getFocusedTarget())
        return ModulationModel::getTargetInfo (*target).displayName;

    return "NO PARAMETER SELECTED";
}

juce::String ModEnginePanel::getEmptyListHint() const
{
    if (view == 0)
        return "Ctrl-drag a knob\nor add a target below";

    return selection.getFocusedTarget().has_value() ? "No sources assigned\nAdd a source below"
                                                    : "Touch a knob to see\nits modulation sources";
}

void ModEnginePanel::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    nalvoui::drawSectionFrame (this, g, { 0, 0, w, juce::jmin (h, 24) }, "Mod Engine", 0.35f);

    // Fills a rounded background and returns the inset rectangle, so the caller can outline the
    // same shape. Sizes are clamped at 0 for very small panels.
    const auto plate = [this, &g] (juce::Rectangle<int> area, float inset)
    {
        const juce::Rectangle<float> r ((float) area.getX() + inset, (float) area.getY() + inset,
                                        juce::jmax ((float) area.getWidth() - 2.0f * inset, 0.0f),
                                        juce::jmax ((float) area.getHeight() - 2.0f * inset, 0.0f));
        g.setColour (nalvoui::neutralColourFor (this, nalvoui::background));
        g.fillRoundedRectangle (r, 2.0f);
        return r;
    };

    const auto body = plate (bodyArea, 0.5f);
    g.setColour (nalvoui::neutralColourFor (this, nalvoui::outline));
    g.drawRoundedRectangle (body.reduced (0.25f), 2.0f, 0.5f);

    // The macro view uses the full height on the left and has no settings row, so no plate is
    // drawn beneath it.
    if (! macroView.isVisible())
    {
        plate (settingsRowArea, 0.0f);
        const auto r = settingsRowArea.toFloat();
        g.setColour (nalvoui::neutralColourFor (this, nalvoui::outline));
        g.drawRoundedRectangle (r.getX() + 0.25f, r.getY() + 0.25f, juce::jmax (r.getWidth() - 0.5f, 0.0f),
                                juce::jmax (r.getHeight() - 0.5f, 0.0f), 2.0f, 0.5f);
    }

    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);

    // The divider sits in the middle of the 12 px gap that `resized` leaves between the two sides
    // and stops 5 px above the bottom. The check avoids a negative height.
    if (h - 5 > assignmentColumn.getY())
    {
        g.setColour (accent.withAlpha (0.1f));
        g.fillRect (assignmentColumn.getX() - 6, assignmentColumn.getY(), 1, h - 5 - assignmentColumn.getY());
    }

    if (view == 1)
    {
        g.setColour (accent);
        g.setFont (juce::Font (10.0f, juce::Font::bold));
        // The offset of 20 and height of 16 match the button height and title strip reserved in
        // `resized`; change them together.
        g.drawText (getFocusedTargetTitle(), assignmentColumn.getX(), assignmentColumn.getY() + 20,
                    assignmentColumn.getWidth(), 16, juce::Justification::centredLeft, true);
    }

    if (rows.empty())
    {
        g.setFont (juce::Font (7.0f));
        g.setColour (nalvoui::neutralColourFor (this, nalvoui::text).withAlpha (0.45f));
        const auto area = rowViewport.getBounds().reduced (10);
        g.drawFittedText (getEmptyListHint(), area.getX(), area.getY(), juce::jmax (area.getWidth(), 0),
                          juce::jmax (area.getHeight(), 0), juce::Justification::centred, 3);
    }
}

// Each part takes its share from what is left, capped with `jmin`, so a panel that is too small
// gives empty parts, not negative sizes. At 500 by 300 with view 0, the column starts at x 287, y
// 52 and is 206 wide and 244 high, and the left side is 268 wide.
void ModEnginePanel::resized()
{
    const int w = getWidth(), h = getHeight();
    const auto atLeast0 = [] (int v) { return juce::jmax (v, 0); };

    const int headerH = juce::jmin (h, 24);
    bodyArea = { 0, headerH, w, h - headerH };
    int innerW = atLeast0 (w - 14);
    int freeH = atLeast0 (h - headerH - 8);

    const int tabRowH = juce::jmin (freeH, 21);
    freeH -= tabRowH;
    // Keeps 24 px for the add button and shares the rest: at an inner width of 486, eight tabs get
    // 57 px each, while four would get 115 and are capped at 84. The inner `jmax` avoids dividing
    // by zero when there are no tabs.
    const int tabW = juce::jlimit (1, 84, (innerW - 24) / juce::jmax ((int) tabs.size(), 1));
    int x = 7;
    int remaining = innerW;

    for (auto& tab : tabs)
    {
        const int tw = juce::jmin (remaining, tabW);
        tab->setBounds (x + 1, headerH + 5, atLeast0 (tw - 2), atLeast0 (tabRowH - 2));
        x += tw;
        remaining -= tw;
    }

    addModulatorButton.setBounds (x + 1, headerH + 5, atLeast0 (juce::jmin (remaining, 24) - 2), atLeast0 (tabRowH - 2));

    const int gap = juce::jmin (freeH, 3);
    freeH -= gap;
    const int top = headerH + tabRowH + gap + 4;

    const int colW = juce::jmin (innerW, 206);
    innerW -= colW;
    const int colX = innerW + 7;
    assignmentColumn = { colX, top, colW, freeH };

    const int btnH = juce::jmin (freeH, 20);
    targetsButton.setBounds (colX + 1, top + 1, atLeast0 (colW / 2 - 2), atLeast0 (btnH - 2));
    sourcesButton.setBounds (colX + colW / 2 + 1, top + 1, atLeast0 (colW - colW / 2 - 2), atLeast0 (btnH - 2));

    int listTop = top + btnH;
    int listH = freeH - btnH;

    if (view == 1)
    {
        const int strip = juce::jmin (listH, 16);
        listTop += strip;
        listH -= strip;
    }

    // The add button is pinned to the bottom of the column and the viewport gets the height
    // between. With 224 px of list space, the button takes 21 and the viewport 203.
    const int addH = juce::jmin (listH, 21);
    addAssignmentButton.setBounds (colX, listTop + listH - addH, colW, addH);
    rowViewport.setBounds (colX, listTop, colW, listH - addH);
    // Must follow the viewport's bounds, which have just been set.
    layoutRows();

    const int leftW = innerW - juce::jmin (innerW, 12);
    macroView.setBounds (7, top, leftW, freeH);

    const int rowH = juce::jmin (freeH, 30);
    settingsRowArea = { 7, top + freeH - rowH, leftW, rowH };
    layoutSettingsRow (top, freeH, rowH, leftW);

    // Leaves 5 px above the source view and 5 px between it and the settings row. The random and
    // shape views share this area, and visibility decides which one is seen.
    sourceViewArea = { 7, top + 5, leftW, atLeast0 (freeH - rowH - 10) };
    randomView.setBounds (sourceViewArea);
    shapeView.setBounds (sourceViewArea);
}

// Places the visible fields from left to right, so visibility has to be settled before this runs.
// Hidden fields take no space.
void ModEnginePanel::layoutSettingsRow (int top, int freeH, int rowH, int leftW)
{
    struct Field
    {
        juce::Component* component;
        int preferred;
    };

    const Field fields[] = { { &modeField, 70 },  { &linkField, 42 },  { &advanceField, 60 }, { &lengthField, 48 },
                             { &wrapsField, 38 }, { &unitsField, 34 }, { &rateField, 60 },    { &phaseField, 45 },
                             { &loopField, 60 },  { &smoothField, 55 } };

    int sum = 0;

    for (const auto& f : fields)
        if (f.component->isVisible())
            sum += f.preferred;

    int available = juce::jmax (leftW - 6, 0);
    // Integer arithmetic keeps the proportional widths exact.
    const int total = available;
    const int y = top + freeH - rowH + 1;
    int x = 10;

    for (const auto& f : fields)
    {
        if (! f.component->isVisible())
            continue;

        // Fields shrink in proportion only when they don't fit, and never grow. With preferred
        // widths 70, 42, 34, 60 and 55 (261 in total) and 200 px available, they become 53, 32,
        // 26, 45 and 42. Rounding down leaves 2 px unused on the right instead of overflowing.
        // When no field is visible, the division is never reached.
        const int scaled = sum > total ? f.preferred * total / sum : f.preferred;
        const int width = juce::jmin (available, scaled);
        f.component->setBounds (x, y, width, juce::jmax (rowH - 2, 0));
        x += width;
        available -= width;
    }
}
} // namespace nalvo
