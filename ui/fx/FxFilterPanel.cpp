/*
 * Two components build the filter panel. The selector keeps its mode and slope in two hidden combo
 * boxes, which its LEDs only mirror: a press, drag or menu choice changes a box, and the box's
 * change callback relights the LEDs. The panel attaches those boxes, its knobs and its two buttons
 * to the parameters, so host changes and user input take the same route. Button state changes then
 * set the dimming of the other controls.
 */
#include "ui/fx/FxFilterPanel.h"

#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "ui/fx/FxPanelSupport.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
FX_FilterModeComponent::FX_FilterModeComponent()
{
    // The item order is shared: index 0 to 2 also picks the LED in updateButtons, and the
    // parameter attachment maps choices by index. Reordering the items here alone would mismatch
    // all three.
    modeBox.addItemList ({ "HP", "BP", "LP" }, 1);
    slopeBox.addItemList ({ "12", "24" }, 1);
    // Ids start at 1, so these select LP (index 2) and 24 (index 1) until the attachments bring in
    // the parameter values.
    modeBox.setSelectedId (3, juce::dontSendNotification);
    slopeBox.setSelectedId (2, juce::dontSendNotification);
    addChildComponent (modeBox);
    addChildComponent (slopeBox);

    const char* labels[] { "HP", "BP", "LP", "12", "24" };

    for (int i = 0; i < 5; ++i)
    {
        auto& button = optionButtons[(size_t) i];
        button = std::make_unique<NalvoActivityLedButton> (labels[i]);
        button->setLayout (1);
        button->setClickingTogglesState (false);
        // Mouse events pass through the LEDs to this component, which needs them to follow a drag
        // across a whole row.
        button->setInterceptsMouseClicks (false, false);

        auto* box = i < 3 ? &modeBox : &slopeBox;
        const int index = i < 3 ? i : i - 3;
        button->onClick = [this, box, index]
        {
            box->setSelectedItemIndex (index, juce::sendNotificationSync);
            // Setting the index already selected sends no change, so the LEDs are updated here as
            // well.
            updateButtons();
        };

        addAndMakeVisible (*button);
    }

    modeBox.onChange = [this] { updateButtons(); };
    slopeBox.onChange = [this] { updateButtons(); };
    updateButtons();
}

FX_FilterModeComponent::~FX_FilterModeComponent()
{
    for (auto it = optionButtons.rbegin(); it != optionButtons.rend(); ++it)
        it->reset();
}

void FX_FilterModeComponent::updateButtons()
{
    // A box with no selection reports index -1, which leaves its whole row unlit.
    for (int i = 0; i < 3; ++i)
        optionButtons[(size_t) i]->setToggleState (modeBox.getSelectedItemIndex() == i, juce::dontSendNotification);

    for (int i = 0; i < 2; ++i)
        optionButtons[(size_t) (3 + i)]->setToggleState (slopeBox.getSelectedItemIndex() == i, juce::dontSendNotification);
}

// Maps the height linearly between the centres of the row's first and last LED. The mode LEDs have
// centres at 7 and 27, so y = 18 gives 2 * 11 / 20 = 1.1 and picks index 1, BP.
void FX_FilterModeComponent::selectAt (juce::ComboBox& box, int y)
{
    const bool modeRow = &box == &modeBox;
    const auto& first = *optionButtons[modeRow ? 0 : 3];
    const auto& last = *optionButtons[modeRow ? 2 : 4];
    const int c1 = first.getY() + first.getHeight() / 2;
    const int c2 = last.getY() + last.getHeight() / 2;

    // Before the first layout both centres are equal, and the division below would be by zero.
    if (c1 >= c2)
        return;

    const int n = box.getNumItems();
    const double position = (double) (n - 1) * (double) (y - c1) / (double) (c2 - c1);
    // Heights beyond the end LEDs clamp to the first or last option; the inner jmax keeps the
    // range valid for an empty box.
    const int index = juce::jlimit (0, juce::jmax (0, n - 1), params::roundHalfToEvenInt ((float) position));

    // A drag calls this for every movement, so the box is only notified when the option really
    // changes.
    if (index != box.getSelectedItemIndex())
        box.setSelectedItemIndex (index, juce::sendNotificationSync);
}

void FX_FilterModeComponent::paint (juce::Graphics& g)
{
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accentDim).withAlpha ((juce::uint8) 76));
    const auto frame = [&g] (float x, float y, float w, float h)
    { g.drawRoundedRectangle (x + 0.5f, y + 0.5f, juce::jmax (w - 1.0f, 0.0f), juce::jmax (h - 1.0f, 0.0f), 2.0f, 0.6f); };

    // These frames cover the same heights that rowAt tests, 0 to 33 and 38 to 61; change them
    // together with the LED positions in resized.
    frame (0.0f, 0.0f, (float) getWidth(), 34.0f);
    frame (0.0f, 38.0f, (float) getWidth(), 24.0f);
}

void FX_FilterModeComponent::resized()
{
    const int w = juce::jmax (getWidth() - 4, 0);
    const int ys[] { 2, 12, 22, 40, 50 };

    for (int i = 0; i < 5; ++i)
        optionButtons[(size_t) i]->setBounds (2, ys[i], w, 10);
}

juce::ComboBox* FX_FilterModeComponent::rowAt (juce::Point<int> p)
{
    if (p.x < 0 || p.x >= getWidth())
        return nullptr;

    if (p.y >= 0 && p.y <= 33)
        return &modeBox;

    if (p.y >= 38 && p.y <= 61)
        return &slopeBox;

    return nullptr;
}

void FX_FilterModeComponent::mouseDown (const juce::MouseEvent& e)
{
    // Cleared first, so a press that is ignored or opens the menu cannot continue as a drag.
    draggedBox = nullptr;

    if (! isEnabled())
        return;

    auto* box = rowAt (e.getPosition());

    if (box == nullptr)
        return;

    if (e.mods.isRightButtonDown())
    {
        auto menu = StylizedMenu::fromComboBox (*box);
        // The menu answers later, when this component may be gone. The box is a member of it, so
        // checking safeThis also covers the box pointer. A result of 0 means nothing was chosen.
        juce::Component::SafePointer<FX_FilterModeComponent> safeThis (this);
        menu.showMenuAsync (StylizedMenu::optionsFor (this),
                            [safeThis, box] (int result)
                            {
                                if (safeThis != nullptr && result >= 1)
                                    box->setSelectedItemIndex (result - 1, juce::sendNotificationSync);
                            });
        return;
    }

    if (e.mods.isLeftButtonDown() && ! e.mods.isCtrlDown())
    {
        draggedBox = box;
        selectAt (*box, e.getPosition().y);
    }
}

// The row stays the one that was pressed: dragging from the mode row down into the slope row holds
// LP and leaves the slope alone.
void FX_FilterModeComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (isEnabled() && draggedBox != nullptr)
        selectAt (*draggedBox, e.getPosition().y);
}

void FX_FilterModeComponent::mouseUp (const juce::MouseEvent&)
{
    draggedBox = nullptr;
}

FX_Filter::FX_Filter (juce::AudioProcessorValueTreeState& parameters, ModulationModel* model, ModulationSelection* selection)
{
    // Modulation needs both objects; without them the knobs still edit their parameters through
    // the attachments.
    if (model != nullptr && selection != nullptr)
    {
        const std::pair<NalvoModulationKnob*, ModulationTarget> targets[] {
            { &cutoffKnob, cutoffTarget }, { &resonanceKnob, resonanceTarget }, { &driveKnob, driveTarget }
        };

        for (const auto& [knob, target] : targets)
            bindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, *model, *selection, *knob, target));
    }

    resonanceKnob.slider.setTooltip ("Emphasis around the cutoff frequency.");
    driveKnob.slider.setTooltip ("Ladder saturation, available in Dirty mode. Clean bypasses saturation entirely.");
    // The drive button sits over the foot of this knob and shows the word, so the knob's own label
    // is emptied.
    driveKnob.setLabel ({});
    driveKnob.setName ("Drive");
    driveKnob.slider.setName ("Drive");

    driveButton.setName ("Filter Drive enable");
    driveButton.setLayout (1);
    driveButton.setTooltip ("Click Drive or its LED to enable saturation and the Dirty ladder filter. "
                            "Off selects the Clean filter.");

    cutoffKnob.setSizeClass (1);
    resonanceKnob.setSizeClass (0);
    driveKnob.setSizeClass (0);

    for (auto* knob : { &cutoffKnob, &resonanceKnob, &driveKnob })
        knob->setPlacement (4);

    for (auto* c : std::initializer_list<juce::Component*> { &enableToggle, &cutoffKnob, &resonanceKnob, &driveKnob,
                                                             &modeSelector, &driveButton })
        addAndMakeVisible (*c);

    enableToggle.addListener (this);
    driveButton.addListener (this);

    enableAttachment = fxui::attachButton (parameters, params::ids::fx_ladder_enabled, enableToggle);
    cutoffAttachment = fxui::attachSlider (parameters, params::ids::fx_ladder_cutoff, cutoffKnob.slider);
    resonanceAttachment = fxui::attachSlider (parameters, params::ids::fx_ladder_resonance, resonanceKnob.slider);
    driveAttachment = fxui::attachSlider (parameters, params::ids::fx_ladder_drive, driveKnob.slider);
    modeAttachment = fxui::attachComboBox (parameters, params::ids::fx_ladder_mode, modeSelector.modeBox);
    slopeAttachment = fxui::attachComboBox (parameters, params::ids::fx_ladder_slope, modeSelector.slopeBox);
    modelAttachment = fxui::attachButton (parameters, params::ids::fx_filter_model, driveButton);

    // Sets the initial dimming even if attaching changed no button state and so triggered no
    // listener call.
    updateEnabledAlpha();
}

FX_Filter::~FX_Filter()
{
    enableToggle.removeListener (this);
    driveButton.removeListener (this);
    // The bindings refer to the knobs and go first. The attachments are members, so they still
    // exist while the gestures are ended below.
    bindings.clear();

    for (auto* knob : { &driveKnob, &resonanceKnob, &cutoffKnob })
        knob->endGestures();
}

// A disabled filter is only dimmed to 0.34 and its knobs stay editable. The drive knob alone is
// truly disabled, whenever the drive button is off, and then shows 0.18 whether the filter is on
// or not.
void FX_Filter::updateEnabledAlpha()
{
    const float a = enableToggle.getToggleState() ? 1.0f : 0.34f;
    const bool drive = driveButton.getToggleState();

    for (auto* c : std::initializer_list<juce::Component*> { &cutoffKnob, &resonanceKnob, &driveButton, &modeSelector })
        fxui::setAlphaIfChanged (*c, a);

    driveKnob.setEnabled (drive);
    fxui::setAlphaIfChanged (driveKnob, drive ? a : 0.18f);
}

void FX_Filter::buttonStateChanged (juce::Button*)
{
    updateEnabledAlpha();
    repaint();
}

void FX_Filter::paint (juce::Graphics& g)
{
    // Changing a child's alpha requests a repaint, so this call must change nothing when the state
    // is the same, or painting would keep retriggering itself.
    updateEnabledAlpha();
    const int m = columnWidth();
    // The column is at most 100 wide and centred: a width of 160 gives m = 100 and o = 30.
    const int o = (getWidth() - m) / 2;
    fxui::paintEffectCard (g, (float) (o + 1), (float) juce::jmax (m - 2, 0));
}

void FX_Filter::resized()
{
    const int m = columnWidth();
    const int o = (getWidth() - m) / 2;

    enableToggle.setBounds (o + m / 2 - 17, 121, 34, 34);
    cutoffKnob.setBounds (o + 4, 11, 58, 64);
    modeSelector.setBounds (o + m - 37, 10, 32, 62);
    resonanceKnob.setBounds (o + 17, 75, 32, 40);
    driveKnob.setBounds (o + m - 37, 75, 32, 40);
    // Overlaps the lowest 14 pixels of the drive knob; being added after the knob, the button lies
    // on top and gets the clicks there.
    driveButton.setBounds (driveKnob.getX() + driveKnob.getWidth() / 2 - 24, driveKnob.getBottom() - 14, 38, 14);
}
} // namespace nalvo
