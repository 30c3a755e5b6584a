/*
 * Draws and operates one assignment in the list, as a card with a range strip, three small buttons
 * and a context menu. The range strip's display drives what is shown: a change calls the refresh,
 * which caches the name and the value texts that painting then uses. Presses on the row or its
 * children first move the selection, and a right press then opens the menu. Edits go to the model
 * only while the row's handle is valid.
 */
#include "ui/modulation/AssignmentRow.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
ModEnginePanel::AssignmentRow::AssignmentRow (juce::AudioProcessorValueTreeState& parameters, ModulationModel& m,
                                              ModulationSelection& s, ModulationAssignment a, ModulatorHandle h,
                                              bool inSourcesView)
    : model (m), selection (s), assignment (a), handle (h), sourcesView (inSourcesView),
      rangeControl (parameters, m, a.target)
{
    const auto setUp = [] (NalvoSettingAction& button, const juce::String& text, const juce::String& tip)
    {
        button.compact = true;
        button.setValueText (text);
        button.setTooltip (tip);
        // The row owns the right button: its press opens the row's menu, not the button's.
        button.onContextMenu = [] (const juce::MouseEvent&) {};
    };

    setUp (clearButton, "X", "Remove this assignment");
    setUp (polarityButton, "<>", "Unipolar or bipolar modulation.");
    setUp (bypassButton, "B", "Bypass assignment");

    // The assignment holds only a slot and a target, so the handle is what tells whether the slot
    // still has the same source. The three buttons check it at each click.
    clearButton.onClick = [this]
    {
        if (handleIsValid())
            model.removeAssignment (assignment);
    };

    polarityButton.onClick = [this]
    {
        if (handleIsValid())
            model.setUnipolar (assignment, ! model.isUnipolar (assignment));
    };

    bypassButton.onClick = [this]
    {
        if (handleIsValid())
            model.setAssignmentBypassed (assignment, ! model.isAssignmentBypassed (assignment));
    };

    polarityButton.colourProvider = [this] { return valueColour(); };

    // Children receive their own mouse events, so the row listens to them to be selected by a
    // press on a button or the strip too. The handlers read only the modifiers, as positions would
    // be relative to the child.
    for (juce::Component* child : { (juce::Component*) &rangeControl, (juce::Component*) &clearButton,
                                    (juce::Component*) &polarityButton, (juce::Component*) &bypassButton })
        child->addMouseListener (this, false);

    addAndMakeVisible (bypassButton);
    addAndMakeVisible (rangeControl);
    addAndMakeVisible (clearButton);
    addAndMakeVisible (polarityButton);

    rangeControl.onDisplayChanged = [this] { refresh(); };
    rangeControl.setSource (handle.id, handle);

    // Fills the name and texts even if setting the source above did not report a display change.
    refresh();
}

ModEnginePanel::AssignmentRow::~AssignmentRow()
{
    // The callback goes first, so that ending a drag cannot refresh a row that is being destroyed.
    rangeControl.onDisplayChanged = nullptr;
    rangeControl.finishDrag();
}

bool ModEnginePanel::AssignmentRow::handleIsValid() const
{
    return model.isValid (handle);
}

juce::Colour ModEnginePanel::AssignmentRow::valueColour() const
{
    return nalvoui::accentColourFor (this, model.isInverted (assignment) ? nalvoui::modulationDark : nalvoui::modulation);
}

// Painting reads the results of this method rather than the model's names and ranges, so call it
// after a change to either. The alphas swap roles: an inactive assignment has a full "B" and
// dimmed strip and polarity sign, an active one the reverse.
void ModEnginePanel::AssignmentRow::refresh()
{
    setName (sourcesView ? model.getModulatorName (assignment.source)
                         : ModulationModel::getTargetInfo (assignment.target).displayName);

    const auto& display = rangeControl.getDisplay();

    bypassButton.setValueText ("B");
    bypassButton.setAlpha (display.inactive ? 1.0f : 0.35f);
    polarityButton.setAlpha (display.inactive ? 0.35f : 1.0f);
    rangeControl.setAlpha (display.inactive ? 0.35f : 1.0f);
    polarityButton.setValueText (display.bipolar ? "<>" : ">");

    minText = model.formatModulationValue (assignment.target, display.rangeStart);
    maxText = model.formatModulationValue (assignment.target, display.rangeEnd);

    repaint();
}

// A square `s` on the left, the buttons on the right and the strip in the lower half; the last 2
// pixels of height are the gap to the next row. At 200 x 30, h = 28, s = 28 and half = 14: the
// strip starts at x 29 and is 130 wide, polarity is at 160, clear and bypass are at 182. When
// narrow, the polarity button shrinks first: at width 40, `room` is 12, so clear gets 12 and
// polarity 0.
void ModEnginePanel::AssignmentRow::resized()
{
    const int W = getWidth();
    const int h = juce::jmax (getHeight() - 2, 0);
    const int s = juce::jmin (W, h);
    const int half = h / 2;
    const int room = juce::jmax (W - s, 0);
    const int clearW = juce::jmin (18, room);
    const int polarityW = juce::jmin (22, room - clearW);

    rangeControl.setBounds (s + 1, half, juce::jmax (W - s - clearW - polarityW - 2, 0), h - half);
    polarityButton.setBounds (W - clearW - polarityW, half, polarityW, h - half);
    clearButton.setBounds (W - clearW, 0, clearW, half);
    bypassButton.setBounds (W - clearW, half, clearW, h - half);
}

void ModEnginePanel::AssignmentRow::paint (juce::Graphics& g)
{
    const int W = getWidth();
    const int h = juce::jmax (getHeight() - 2, 0);
    const int s = juce::jmin (W, h);
    const int half = h / 2;
    const auto outlineColour = nalvoui::neutralColourFor (this, nalvoui::outline);

    const juce::Rectangle<float> card (0.0f, 0.0f, (float) W, (float) h);
    g.setColour (nalvoui::neutralColourFor (this, nalvoui::background));
    g.fillRoundedRectangle (card, 2.0f);
    g.setColour (highlighted ? nalvoui::accentColourFor (this, nalvoui::modulation).withAlpha ((juce::uint8) 128)
                             : outlineColour);
    // Pulled in by half the stroke width, so that the outline stays inside the card.
    g.drawRoundedRectangle (card.reduced (0.25f), 2.0f, 0.5f);

    g.setColour (outlineColour);
    g.drawLine ((float) s, 1.0f, (float) s, (float) (h - 1), 1.0f);
    // The dividers at 18 and 40 (18 + 22) from the right follow the full button widths in
    // `resized`, so change them together.
    g.drawLine ((float) (W - 18), 1.0f, (float) (W - 18), (float) (h - 1), 1.0f);
    g.drawLine ((float) s, (float) half, (float) (W - 1), (float) half, 1.0f);
    g.drawLine ((float) (W - 40), (float) half, (float) (W - 40), (float) (h - 1), 1.0f);

    // The diagonal is inset by 6 at both ends, so it needs more than 12 pixels each way.
    if (s > 12 && h > 12)
    {
        g.setColour (nalvoui::neutralColourFor (this, nalvoui::text).withAlpha ((juce::uint8) 64));
        g.drawLine (6.0f, (float) (h - 6), (float) (s - 6), 6.0f, 0.8f);
    }

    // The upper half between the square and the clear button holds minimum, name and maximum. At
    // 200 x 30 it is 146 wide after the inset, each value box is min (36, 42) = 36 and the name
    // gets 146 - 72 - 4 = 70.
    const auto strip = juce::Rectangle<int> (s, 0, juce::jmax (W - s - 18, 0), half).reduced (4, 0);
    const int box = juce::jmin (strip.getWidth() / 4, 42);
    const bool inactive = rangeControl.getDisplay().inactive;

    g.setFont (juce::Font (10.0f));
    g.setColour (valueColour().withMultipliedAlpha (inactive ? 0.35f : 1.0f));
    // Fitted, so that values with units ("18.00 kHz") squeeze into the box instead of losing their tail.
    g.drawFittedText (minText, strip.getX(), strip.getY(), box, strip.getHeight(), juce::Justification::centredLeft, 1);
    g.drawFittedText (maxText, strip.getRight() - box, strip.getY(), box, strip.getHeight(),
                      juce::Justification::centredRight, 1);

    nalvoui::applyCaptionStyle (g, this, true);
    g.drawText (getName(), strip.getX() + box + 2, strip.getY(), juce::jmax (strip.getWidth() - 2 * box - 4, 0),
                strip.getHeight(), juce::Justification::centred, true);
}

// The ids are matched by number in `applyMenuResult`, so the order on screen can change freely but
// an id must change in both places. "Center Range" is enabled only for a bipolar assignment and
// "Select" only for a target that belongs to a layer.
StylizedMenu ModEnginePanel::AssignmentRow::makeMenu() const
{
    StylizedMenu menu;
    menu.addItem (1, "Bypass", true, model.isAssignmentBypassed (assignment));
    menu.addItem (2, "Switch Range");
    menu.addItem (6, "Center Range", ! model.isUnipolar (assignment), false);
    menu.addItem (4, "Reset Range");

    if (! sourcesView)
        menu.addItem (5, "Select", modulationTargetSpecs[(size_t) assignment.target].layer >= 0, false);

    menu.addSeparator();
    menu.addItem (3, "Clear");
    return menu;
}

void ModEnginePanel::AssignmentRow::applyMenuResult (juce::Component::SafePointer<ModEnginePanel> panel,
                                                     ModulationModel& model, ModulationAssignment assignment,
                                                     ModulatorHandle handle, int result)
{
    // The panel is tested first, so the model reference is not used once the panel is gone.
    if (panel == nullptr || ! model.isValid (handle))
        return;

    switch (result)
    {
        case 1: model.setAssignmentBypassed (assignment, ! model.isAssignmentBypassed (assignment)); break;
        case 2: model.switchRange (assignment); break;
        case 3: model.removeAssignment (assignment); break;
        case 4:
            // The begin and end calls enclose the change as one named edit, and must stay paired.
            model.beginAssignmentEdit ("Reset Mod Range");
            model.setRange (assignment, {});
            model.endAssignmentEdit();
            break;
        case 5:
        {
            const int layer = modulationTargetSpecs[(size_t) assignment.target].layer;

            if (layer >= 0 && panel->onLayerSelectionRequest)
                panel->onLayerSelectionRequest (LayerId { layer });

            break;
        }
        case 6: model.centerRange (assignment); break;
        default: break;
    }
}

void ModEnginePanel::AssignmentRow::mouseDown (const juce::MouseEvent& e)
{
    // Looked up before the selection changes, because the row may no longer exist to ask
    // afterwards.
    auto* panel = findParentComponentOfClass<ModEnginePanel>();
    // A selection change may make the panel rebuild its rows.
    juce::Component::SafePointer<juce::Component> safeThis (this);

    if (sourcesView && handleIsValid() && panel != nullptr)
    {
        // The flag is up only during this call and returns to its earlier value, so an outer user
        // of it is not disturbed. After `setFocus` only locals are used, since the row may be
        // deleted.
        const bool previous = panel->preserveViewOnSelection;
        panel->preserveViewOnSelection = true;
        selection.setFocus (assignment);
        panel->preserveViewOnSelection = previous;
    }
    else
    {
        selection.setFocusedTarget (assignment.target);
    }

    // The weak pointer must be tested first, because the handle check reads a member of the row.
    if (safeThis == nullptr || ! e.mods.isRightButtonDown() || ! handleIsValid())
        return;

    juce::Component::SafePointer<ModEnginePanel> safePanel (panel);
    // The callback gets copies and no `this`, so it can still run after a rebuild has deleted the
    // row.
    auto& m = model;
    const auto a = assignment;
    const auto h = handle;

    makeMenu().showMenuAsync (StylizedMenu::optionsFor (this), [safePanel, &m, a, h] (int result)
    {
        applyMenuResult (safePanel, m, a, h, result);
    });
}

void ModEnginePanel::AssignmentRow::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails&)
{
    // Moves only the target focus; the selected source is not set here, unlike a press in the
    // SOURCES view.
    if (e.mods.isShiftDown())
        selection.setFocusedTarget (assignment.target);
}
} // namespace nalvo
