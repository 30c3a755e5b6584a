/*
 * Edits the delay's parameters, with two time knobs that switch between tempo divisions and
 * milliseconds. Turning Sync on or off leads to bindTimeKnobs, which swaps attachments, tooltips
 * and modulation targets, and boundSync records which set is attached. A drag on one time knob
 * with Link on also opens a host gesture on the other side's parameter, held in
 * linkedGestureParameter until the drag ends. The readouts' right-click menu feeds its choice
 * through the same sliders, so it takes the same path as a drag.
 */
#include "ui/fx/FxDelayPanel.h"

#include <tuple>
#include <utility>

#include "plugin/params/ParameterIds.h"
#include "ui/fx/FxPanelSupport.h"
#include "ui/modulation/ModulationTargetHighlight.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
const juce::String timeStepName { "Adjust Delay Time" };

// Holds what differs between the two time modes, so that attaching the knobs and opening the
// linked gesture read the same parameter ids.
struct TimeBinding
{
    const char* leftId;
    const char* rightId;
    ModulationTarget leftTarget, rightTarget;
    const char* tooltip;
};

TimeBinding timeBindingFor (bool sync)
{
    if (sync)
        return { params::ids::fx_delay_time_left, params::ids::fx_delay_time_right, FX_Delay::divisionTargetLeft,
                 FX_Delay::divisionTargetRight, "Delay division. Link adjusts both channels." };

    // The tooltip holds UTF-8 bytes and must be decoded with fromUTF8. The literal is split after
    // the last escape because a following "5" would be read as another hex digit.
    return { params::ids::fx_delay_time_left_ms, params::ids::fx_delay_time_right_ms, FX_Delay::millisecondTargetLeft,
             FX_Delay::millisecondTargetRight,
             "Delay time in milliseconds (5\xe2\x80\x93" "5000 ms). Link adjusts both channels." };
}
} // namespace

FX_Delay::FX_Delay (juce::AudioProcessorValueTreeState& tree, ModulationModel* modulationModel,
                    ModulationSelection* modulationSelection)
    : parameters (tree), model (modulationModel), selection (modulationSelection)
{
    // The left parameter's choices serve both sides. If it is not a choice parameter the list
    // stays empty, and the synced readouts and menu have no names to show.
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameters.getParameter (params::ids::fx_delay_time_left)))
        divisionNames = choice->choices;

    enableToggle.setName ("Delay");
    enableToggle.setTooltip ("Delay: enable or bypass effect.");

    for (auto* knob : { &timeKnobLeft, &timeKnobRight })
    {
        knob->setSizeClass (0);
        knob->setLabelPosition (2);
        knob->setPlacement (4);
        knob->slider.onValueChange = [this] { updateTimeTexts(); };
        // Ends the linked gesture for either knob. The attachments listen to the slider
        // separately, so setting these callbacks does not replace them.
        knob->slider.onDragEnd = [this] { endLinkedGesture(); };
    }

    // The argument names the other side: dragging the left knob opens a gesture on the right
    // parameter.
    timeKnobLeft.slider.onDragStart = [this] { beginLinkedGesture (true); };
    timeKnobRight.slider.onDragStart = [this] { beginLinkedGesture (false); };
    timeReadoutLeft.onRightClick = [this] (const juce::MouseEvent&) { showTimeMenu (true); };
    timeReadoutRight.onRightClick = [this] (const juce::MouseEvent&) { showTimeMenu (false); };
    timeReadoutLeft.getProperties().set (modulationDiscoveryTargetIndexProperty, (int) divisionTargetLeft);
    timeReadoutRight.getProperties().set (modulationDiscoveryTargetIndexProperty, (int) divisionTargetRight);

    linkButton.setTooltip ("Link delay times. Enabling matches R to L; either knob then changes both.");
    syncButton.setTooltip ("Sync delay times to host tempo. Turn off for 5\xe2\x80\x93" "5000 ms delays.");
    syncButton.onStateChange = [this] { bindTimeKnobs(); };
    pingButton.setTooltip ("Alternate delay repeats between left and right.");
    feedbackKnob.slider.setTooltip ("Amount of delay fed back into itself.");
    toneKnob.slider.setTooltip ("Tone of delay repeats.");
    mixKnob.slider.setTooltip ("Balance of dry sound and delay.");

    toneKnob.setArcCentreValue (0.0f);
    for (auto* knob : { &feedbackKnob, &toneKnob, &mixKnob })
    {
        knob->setSizeClass (0);
        knob->setPlacement (4);
    }

    for (auto* c : std::initializer_list<juce::Component*> { &enableToggle, &timeKnobLeft, &timeKnobRight,
                                                             &timeReadoutLeft, &timeReadoutRight, &linkButton,
                                                             &syncButton, &pingButton, &feedbackKnob, &toneKnob,
                                                             &mixKnob })
        addAndMakeVisible (*c);

    enableToggle.addListener (this);

    enableAttachment = fxui::attachButton (parameters, params::ids::fx_delay_enabled, enableToggle);
    // The attachment's first update may flip the button and so bind the knobs through
    // onStateChange. If Sync is stored as off, the button does not change and nothing fires, so
    // the direct call below makes the first binding. When both happen, the second returns early.
    syncAttachment = fxui::attachButton (parameters, params::ids::fx_delay_sync, syncButton);
    bindTimeKnobs();
    linkAttachment = fxui::attachButton (parameters, params::ids::fx_delay_link, linkButton);
    pingAttachment = fxui::attachButton (parameters, params::ids::fx_delay_ping_pong, pingButton);
    feedbackAttachment = fxui::attachSlider (parameters, params::ids::fx_delay_feedback, feedbackKnob.slider);
    toneAttachment = fxui::attachSlider (parameters, params::ids::fx_delay_tone, toneKnob.slider);
    mixAttachment = fxui::attachSlider (parameters, params::ids::fx_delay_mix, mixKnob.slider);

    // The time knobs are missing here because their targets depend on Sync; bindTimeKnobs keeps
    // theirs in timeBindings.
    if (model != nullptr && selection != nullptr)
    {
        const std::pair<NalvoModulationKnob*, ModulationTarget> targets[] {
            { &feedbackKnob, feedbackTarget }, { &toneKnob, toneTarget }, { &mixKnob, mixTarget }
        };

        for (const auto& [knob, target] : targets)
            bindings.push_back (std::make_unique<ModulationTargetBinding> (parameters, *model, *selection, *knob, target));
    }

    updateEnabledAlpha();
    updateTimeTexts();
}

// Gestures are closed and callbacks detached while the knobs and attachments still exist. Clearing
// onStateChange keeps a late button change from rebinding a panel that is being torn down.
FX_Delay::~FX_Delay()
{
    endLinkedGesture();
    enableToggle.removeListener (this);
    syncButton.onStateChange = nullptr;

    for (auto& binding : timeBindings)
        binding.reset();

    bindings.clear();

    for (auto* knob : { &mixKnob, &toneKnob, &feedbackKnob, &timeKnobRight, &timeKnobLeft })
        knob->endGestures();

    // Does nothing unless a linked gesture was opened again during the steps above.
    endLinkedGesture();
}

void FX_Delay::bindTimeKnobs()
{
    const bool sync = syncButton.getToggleState();

    // The button reports every state change, hovering included: only a new toggle state rebinds.
    if (timesBound && sync == boundSync)
        return;

    // Open gestures end before the old attachments go, so that begin and end reach the same
    // parameters. The modulation bindings to the old targets are dropped before new ones are made.
    endLinkedGesture();
    timeKnobLeft.endGestures();
    timeKnobRight.endGestures();
    timeAttachmentLeft.reset();
    timeAttachmentRight.reset();

    for (auto& binding : timeBindings)
        binding.reset();

    // Must be set before attaching. A new attachment moves the slider, which calls
    // updateTimeTexts, and that picks its format from boundSync. With the old flag, 250 ms would
    // be taken for a division index and clamped to the last name.
    boundSync = sync;
    timesBound = true;

    const auto binding = timeBindingFor (sync);
    timeAttachmentLeft = fxui::attachSlider (parameters, binding.leftId, timeKnobLeft.slider);
    timeAttachmentRight = fxui::attachSlider (parameters, binding.rightId, timeKnobRight.slider);

    const std::tuple<NalvoModulationKnob*, NalvoValueDisplayKnob*, ModulationTarget> sides[] {
        { &timeKnobLeft, &timeReadoutLeft, binding.leftTarget }, { &timeKnobRight, &timeReadoutRight, binding.rightTarget }
    };

    for (size_t i = 0; i < 2; ++i)
    {
        const auto& [knob, readout, target] = sides[i];
        knob->slider.setTooltip (juce::String::fromUTF8 (binding.tooltip));
        readout->getProperties().set (modulationDiscoveryTargetIndexProperty, (int) target);

        if (model != nullptr && selection != nullptr)
            timeBindings[i] = std::make_unique<ModulationTargetBinding> (parameters, *model, *selection, *knob, target);
    }

    // Needed even though the sliders report changes: if a new parameter happens to have the
    // slider's old value, no notification comes and the text would stay in the old format.
    updateTimeTexts();
}

void FX_Delay::updateTimeTexts()
{
    const std::pair<NalvoModulationKnob*, NalvoValueDisplayKnob*> sides[] {
        { &timeKnobLeft, &timeReadoutLeft }, { &timeKnobRight, &timeReadoutRight }
    };

    for (const auto& [knob, readout] : sides)
    {
        const double value = knob->slider.getValue();

        // Unsynced values are milliseconds. Synced values are indices into divisionNames, so 2.0
        // shows the third name; the clamp keeps an index beyond the list on its last entry. With
        // no names the text is left as it was.
        if (! boundSync)
            readout->setText (formatMilliseconds (value));
        else if (! divisionNames.isEmpty())
            readout->setText (divisionNames[juce::jlimit (0, divisionNames.size() - 1, juce::roundToInt (value))]);
    }
}

// Closes a linked gesture that is still open first, so at most one parameter is held at a time.
// The undo step gets its name whether or not Link is on.
void FX_Delay::beginLinkedGesture (bool otherSideIsRight)
{
    endLinkedGesture();
    fxui::beginNamedEdit (parameters, timeStepName);

    if (! linkButton.getToggleState())
        return;

    // Uses boundSync rather than the button, so the ids match what the knobs are attached to at
    // this moment.
    const auto binding = timeBindingFor (boundSync);

    if (auto* other = parameters.getParameter (otherSideIsRight ? binding.rightId : binding.leftId))
    {
        // The pointer is kept so that the end goes to this same parameter, even if Link or Sync
        // changes during the drag.
        linkedGestureParameter = other;
        other->beginChangeGesture();
    }
}

void FX_Delay::endLinkedGesture()
{
    // Clears the member before calling out, so a nested or repeated call finds null and the
    // gesture is ended once.
    if (auto* other = std::exchange (linkedGestureParameter, nullptr))
        other->endChangeGesture();
}

juce::PopupMenu FX_Delay::createTimeMenu (bool left) const
{
    StylizedMenu menu;
    // Rounding lets a free time tick its nearest whole preset: 249.6 ms ticks 250, while 260 ms
    // ticks nothing.
    const int current = juce::roundToInt ((left ? timeKnobLeft : timeKnobRight).slider.getValue());

    if (syncButton.getToggleState())
    {
        // Item ids start at 1 because a popup menu returns 0 when it is dismissed.
        for (int i = 0; i < divisionNames.size(); ++i)
            menu.addItem (i + 1, divisionNames[i], true, current == i);
    }
    else
    {
        for (size_t i = 0; i < millisecondPresets.size(); ++i)
            menu.addItem ((int) i + 1, juce::String (millisecondPresets[i]) + " ms", true, current == millisecondPresets[i]);
    }

    return menu;
}

void FX_Delay::showTimeMenu (bool left)
{
    auto menu = createTimeMenu (left);
    const bool sync = syncButton.getToggleState();
    // The menu answers later, when the panel may be gone, so the callback holds a SafePointer and
    // the Sync state the items were built for.
    juce::Component::SafePointer<FX_Delay> safeThis (this);
    menu.showMenuAsync (StylizedMenu::optionsFor (left ? &timeReadoutLeft : &timeReadoutRight),
                        [safeThis, left, sync] (int result) { applyTimeMenuResult (safeThis, left, sync, result); });
}

void FX_Delay::applyTimeMenuResult (juce::Component::SafePointer<FX_Delay> panel, bool left, bool menuSync, int result)
{
    // A menu built in the other mode is ignored because its numbers mean something else: result 3
    // is the third division when synced, but 15 ms when not.
    if (panel == nullptr || result < 1 || panel->syncButton.getToggleState() != menuSync)
        return;

    // The preset result is about to index an array and needs an upper bound. A division result
    // becomes a slider value, which the slider limits to its range.
    if (! menuSync && result > (int) millisecondPresets.size())
        return;

    auto& slider = (left ? panel->timeKnobLeft : panel->timeKnobRight).slider;
    const double value = menuSync ? (double) (result - 1) : (double) millisecondPresets[(size_t) (result - 1)];

    // Sends drag start now and drag end when it leaves scope, after setValue. The choice therefore
    // gets the named step and, with Link on, the linked gesture, like a drag by hand.
    juce::Slider::ScopedDragNotification gesture (slider);
    slider.setValue (value, juce::sendNotificationSync);
}

juce::String FX_Delay::formatMilliseconds (double milliseconds)
{
    // The test is on the unrounded value: 12.34 gives "12.3 ms", and 99.96 gives "100.0 ms".
    if (milliseconds < 100.0)
        return juce::String (milliseconds, 1) + " ms";

    // No fixed decimals: the stream's general format (six significant digits) in the classic
    // locale, so a host's comma locale does not turn the point into a comma.
    return juce::String (milliseconds, 0) + " ms";
}

void FX_Delay::updateEnabledAlpha()
{
    const float a = enableToggle.getToggleState() ? 1.0f : 0.34f;

    for (auto* c : std::initializer_list<juce::Component*> { &timeKnobLeft, &timeKnobRight, &timeReadoutLeft,
                                                             &timeReadoutRight, &linkButton, &syncButton, &pingButton,
                                                             &feedbackKnob, &toneKnob, &mixKnob })
        fxui::setAlphaIfChanged (*c, a);
}

void FX_Delay::buttonStateChanged (juce::Button*)
{
    updateEnabledAlpha();
    repaint();
}

// Centre of a card at most 100 pixels wide in the middle of the panel. A width of 120 gives 10 +
// 50 = 60. The card drawn in paint uses the same m, so controls and background stay aligned.
int FX_Delay::centreX() const noexcept
{
    const int m = juce::jmin (getWidth(), 100);
    return (getWidth() - m) / 2 + m / 2;
}

void FX_Delay::paint (juce::Graphics& g)
{
    updateEnabledAlpha();
    const int m = juce::jmin (getWidth(), 100);
    // The card is inset by one pixel on each side: a panel 120 wide gives left 11 and width 98.
    // The lower limit of 0 avoids a negative width in a tiny panel.
    fxui::paintEffectCard (g, (float) ((getWidth() - m) / 2 + 1), (float) juce::jmax (m - 2, 0));

    const float alpha = enableToggle.getToggleState() ? 0.86f : 0.4f;
    g.setFont (juce::Font (8.0f, juce::Font::bold));

    for (auto* knob : { &timeKnobLeft, &timeKnobRight })
    {
        g.setColour (nalvoui::accentColourFor (knob, nalvoui::accent).withAlpha (alpha));
        g.drawText (knob == &timeKnobLeft ? "L" : "R", knob->getX(), 11, knob->getWidth(), 9,
                    juce::Justification::centred, false);
    }
}

// The time knobs and their readouts mirror each other around c: the knobs span c - 43 to c - 11
// and c + 11 to c + 43, with the buttons between them.
void FX_Delay::resized()
{
    const int c = centreX();

    enableToggle.setBounds (c - 17, 121, 34, 34);
    timeKnobLeft.setBounds (c - 43, 18, 32, 30);
    timeKnobRight.setBounds (c + 11, 18, 32, 30);
    timeReadoutLeft.setBounds (c - 47, 50, 40, 12);
    timeReadoutRight.setBounds (c + 7, 50, 40, 12);
    syncButton.setBounds (c - 14, 6, 28, 20);
    linkButton.setBounds (c - 12, 29, 24, 20);
    pingButton.setBounds (c - 12, 63, 24, 20);
    mixKnob.setBounds (c - 16, 81, 32, 40);
    feedbackKnob.setBounds (c - 43, 86, 32, 40);
    toneKnob.setBounds (c + 11, 86, 32, 40);
}
} // namespace nalvo
