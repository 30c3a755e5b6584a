/*
 * Keeps the scheduler's mode, sync, note division and single state in hidden combo boxes and
 * toggles, and shows them through two compact switches, two knobs and their value texts. A choice
 * on a switch is written to the hidden controls, then refresh() derives the whole display from
 * them. A change made directly to a hidden control or a knob reaches refresh() through its
 * callback. The updating flag breaks the loop between the two directions: while it is set, the
 * switch handlers and refresh() return at once.
 */
#include "ui/editor/SchedulerControls.h"

#include "engine/EngineMath.h"
#include "engine/GrainScheduler.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
// These indices follow the order of the items added to modeBox. CHAIN, index 2, has no constant
// because densityText() handles it as the remaining case.
constexpr int clockMode = 0, cloudMode = 1, weaveMode = 3;
// An extra choice on the mode switch after the four modes; modeBox has no such item, so this index
// must not be stored there.
constexpr int singleIndex = 4;
// The timing switch and the quantize box count differently: triplet is 2 in both, but dotted is 3
// on the switch and 1 in the box. Convert between them, never copy an index across.
constexpr int hzIndex = 0, noteIndex = 1, tripletIndex = 2, dottedIndex = 3;
constexpr int normalQuantize = 0, dottedQuantize = 1, tripletQuantize = 2;
constexpr float singleAlpha = 0.34f;

const juce::Identifier discoveryTargetProperty { "modulationDiscoveryTargetIndex" };
} // namespace

SchedulerControls::SchedulerControls()
{
    setName ("Grain scheduler");
    setTooltip ("Scheduler: density, scheduling mode and character. The Conduit dotted ring previews effective "
                "trigger spacing.");

    setUpKnob (densityKnob, "Density: Clock rate, Sync note division, Cloud overlap, Chain gap/overlap, or Weave gap "
                            "through 64-fold overlap. Double-click for centre. Ctrl-drag assigns ordinary modulation.");
    setUpKnob (characterKnob, "Character: left is trigger chance; centre is certainty; right is timing scatter (S in "
                              "the value). Ctrl-drag assigns ordinary modulation; EVO is unsupported.");

    modeBox.addItemList ({ "CLOCK", "CLOUD", "CHAIN", "WEAVE" }, 1);
    quantizeBox.addItemList ({ "Normal", "Dotted", "Triplet" }, 1);
    modeBox.setSelectedItemIndex (clockMode, juce::dontSendNotification);
    quantizeBox.setSelectedItemIndex (normalQuantize, juce::dontSendNotification);
    // addChildComponent leaves these four invisible: they hold the state, and the switches below
    // show it.
    addChildComponent (modeBox);
    addChildComponent (quantizeBox);
    addChildComponent (syncToggle);
    addChildComponent (singleToggle);
    modeBox.onChange = [this] { refresh(); };
    quantizeBox.onChange = [this] { refresh(); };
    syncToggle.onStateChange = [this] { refresh(); };
    singleToggle.onStateChange = [this] { refresh(); };

    modeSwitch.setCutoutStyle (true);
    timingSwitch.setCutoutStyle (true);
    modeSwitch.setTooltip ("Scheduler mode: SINGLE launches one grain per note-on (or Drone enable), with no repeats. "
                           "Other modes repeat while held. Click, drag or scroll to cycle; right-click for a menu.");
    timingSwitch.setTooltip ("Clock timing: Hz, straight notes, triplets or dotted notes. Click, drag or scroll to "
                             "cycle. Applies to Clock mode.");
    modeSwitch.choiceBox.onChange = [this] { modeSwitchChanged(); };
    timingSwitch.choiceBox.onChange = [this] { timingSwitchChanged(); };
    addAndMakeVisible (modeSwitch);
    addAndMakeVisible (timingSwitch);

    densityValue.setFrameVisible (false);
    characterValue.setFrameVisible (false);
    densityValue.getProperties().set (discoveryTargetProperty, densityTarget);
    characterValue.getProperties().set (discoveryTargetProperty, characterTarget);
    densityValue.setTooltip ("Density value follows the base knob. In Sync, right-click for Normal, Dotted or Triplet "
                             "note divisions.");
    characterValue.setTooltip ("Chance percentage, or S-prefixed Scatter percentage. Follows the base knob.");
    densityValue.onRightClick = [this] (const juce::MouseEvent&) { showQuantizeMenu(); };
    addAndMakeVisible (densityValue);
    addAndMakeVisible (characterValue);

    // The initial selections were made without notification, so the switches, captions and texts
    // are first filled in here.
    refresh();
}

SchedulerControls::~SchedulerControls()
{
    // Members going away must not re-derive anything from half-destroyed siblings.
    updating = true;
}

void SchedulerControls::setUpKnob (NalvoModulationKnob& knob, const juce::String& tooltip)
{
    knob.setSizeClass (0);
    knob.setPlacement (4);
    knob.setLabelPosition (2);   // the controls draw the captions
    knob.slider.setRange (0.0, 1.0, 0.0001);
    // The centre, 0.5, is also the character knob's neutral point, where the text reads 100%
    // chance. An Alt-click resets the knob as well.
    knob.slider.setDoubleClickReturnValue (true, 0.5, juce::ModifierKeys::altModifier);
    knob.slider.setTooltip (tooltip);
    knob.slider.onValueChange = [this] { refresh(); };
    addAndMakeVisible (knob);
}

//==============================================================================
void SchedulerControls::modeSwitchChanged()
{
    if (updating)
        return;

    {
        // The synchronous notifications below arrive while the guard is set, so the refresh()
        // calls they cause return at once. Otherwise a refresh between the two writes would show
        // the new single state with the old mode.
        const juce::ScopedValueSetter<bool> guard (updating, true);
        const int i = modeSwitch.getSelectedIndex();
        singleToggle.setToggleState (i == singleIndex, juce::sendNotificationSync);

        // SINGLE keeps the stored mode, so leaving it returns to the mode it interrupted.
        if (i >= 0 && i < singleIndex)
            modeBox.setSelectedItemIndex (i, juce::sendNotificationSync);
    }

    // Stays outside the block above: with the guard still set, refresh() would do nothing.
    refresh();
}

void SchedulerControls::timingSwitchChanged()
{
    if (updating)
        return;

    {
        const juce::ScopedValueSetter<bool> guard (updating, true);
        const int j = timingSwitch.getSelectedIndex();
        // Translates from the switch's order to the box's: choice 3, dotted, becomes 1. Hz stores
        // Normal, just as the straight note does.
        const int quantize = j == tripletIndex ? tripletQuantize : (j == dottedIndex ? dottedQuantize : normalQuantize);
        // The division is stored before the toggle changes, so whatever reacts to sync going on
        // already finds the new one.
        quantizeBox.setSelectedItemIndex (quantize, juce::sendNotificationSync);
        syncToggle.setToggleState (j != hzIndex, juce::sendNotificationSync);
    }

    refresh();
}

juce::String SchedulerControls::densityText (int mode, bool sync, int quantizeIndex, float u)
{
    if (mode == clockMode && sync)
    {
        // The clamp keeps the index inside the table of note divisions whatever the knob value
        // gives.
        const auto index = (size_t) juce::jlimit (0, (int) noteDivisions.size() - 1, (int) EngineMath::syncDivisionIndex (u));
        juce::String text (noteDivisions[index].name);

        if (quantizeIndex == dottedQuantize)
            text << "D";
        else if (quantizeIndex == tripletQuantize)
            text << "T";

        return text;
    }

    // Turns an interval in milliseconds into a rate: 250 ms reads "4.0 Hz".
    if (mode == clockMode)
        return juce::String (1000.0 / EngineMath::freeIntervalMs (u), 1) + " Hz";

    if (mode == cloudMode || mode == weaveMode)
    {
        const double density = EngineMath::densityForValue (u);
        // Densities below 1 get a second decimal, as one would be too coarse there: 0.25 reads
        // "0.25x", 8 reads "8.0x".
        return juce::String (density, density < 1.0 ? 2 : 1) + "x";
    }

    return juce::String (juce::roundToInt (u * 100.0f)) + "%";
}

juce::String SchedulerControls::characterText (float w)
{
    // Each half of the knob spans a full 0 to 100%: 0.25 gives "50%", 0.5 gives "100%" and 0.75
    // gives "S 50%". The centre itself still counts as chance.
    const bool scatter = w > 0.5f;
    const float v = scatter ? juce::jmax (2.0f * w - 1.0f, 0.0f) : juce::jmin (2.0f * w, 1.0f);
    return (scatter ? "S " : "") + juce::String (juce::roundToInt (v * 100.0f)) + "%";
}

void SchedulerControls::refresh()
{
    if (updating)
        return;

    const juce::ScopedValueSetter<bool> guard (updating, true);

    const int m = modeBox.getSelectedItemIndex();
    const bool single = singleToggle.getToggleState();
    const bool sync = syncToggle.getToggleState();
    const int quantize = quantizeBox.getSelectedItemIndex();

    // Single covers the stored mode on the switch without changing modeBox. No notification is
    // sent, since this is a display update and not a choice by the user.
    modeSwitch.choiceBox.setSelectedItemIndex (single ? singleIndex : m, juce::dontSendNotification);
    timingSwitch.setActive (! single && m == clockMode);

    // The mode switch is left out, so the user can still leave SINGLE with it.
    for (auto* c : std::initializer_list<juce::Component*> { &timingSwitch, &densityKnob, &characterKnob })
        c->setEnabled (! single);

    // The value texts are only dimmed, not disabled, which is why showQuantizeMenu() checks the
    // single state itself.
    for (auto* c : std::initializer_list<juce::Component*> { &densityKnob, &characterKnob, &densityValue, &characterValue })
        c->setAlpha (single ? singleAlpha : 1.0f);

    // The reverse of the mapping in timingSwitchChanged(). With sync off the switch shows Hz
    // whatever division is stored.
    const int timing = ! sync ? hzIndex
                              : (quantize == tripletQuantize ? tripletIndex : (quantize == dottedQuantize ? dottedIndex : noteIndex));
    timingSwitch.choiceBox.setSelectedItemIndex (timing, juce::dontSendNotification);

    const float w = (float) characterKnob.slider.getValue();
    // Uses the same threshold as characterText(), so the label and the "S" prefix change together.
    characterKnob.setLabel (w > 0.5f ? "Scatter" : "Chance");
    densityValue.setText (densityText (m, sync, quantize, (float) densityKnob.slider.getValue()));
    characterValue.setText (characterText (w));

    modeSwitch.repaint();
    timingSwitch.repaint();
    repaint();
}

void SchedulerControls::showQuantizeMenu()
{
    // The menu opens only while the density text shows a note division, the one case where a
    // choice in it would be visible.
    if (singleToggle.getToggleState() || modeBox.getSelectedItemIndex() != clockMode || ! syncToggle.getToggleState())
        return;

    // The menu returns at once and answers later, when this component may already be gone; the
    // safe pointer then reads as null.
    juce::Component::SafePointer<SchedulerControls> safeThis (this);
    StylizedMenu::fromComboBox (quantizeBox)
        .showMenuAsync (StylizedMenu::optionsFor (&densityValue),
                        [safeThis] (int result)
                        {
                            // A result of 0 means the menu was dismissed. Item ids start at 1, so
                            // 3 selects index 2, Triplet; the notification then runs refresh().
                            if (safeThis != nullptr && result > 0)
                                safeThis->quantizeBox.setSelectedItemIndex (result - 1, juce::sendNotificationSync);
                        });
}

//==============================================================================
void SchedulerControls::resized()
{
    const float cx = (float) getWidth() * 0.5f;
    const int left = juce::roundToInt (cx - knobSpread);
    const int right = juce::roundToInt (cx + knobSpread);

    // Subtracting half the width of 38 centres each knob on its point, at equal distances left and
    // right of the middle.
    densityKnob.setBounds (left - 19, 5, 38, 34);
    characterKnob.setBounds (right - 19, 5, 38, 34);

    // The two switches are 12 pixels high each, so starting 12 above the dial's centre puts the
    // edge they share level with it. The knob needs its bounds before this is read.
    const int switchY = juce::roundToInt ((float) densityKnob.getY() + densityKnob.getKnobGeometry().centre.y - 12.0f);
    modeSwitch.setBounds (juce::roundToInt (cx) - 32, switchY, 64, 12);
    timingSwitch.setBounds (modeSwitch.getX(), modeSwitch.getBottom(), modeSwitch.getWidth(), 12);

    densityValue.setBounds (left - 23, 45, 46, 12);
    characterValue.setBounds (right - 20, densityValue.getY(), 40, 12);
}

void SchedulerControls::paint (juce::Graphics& g)
{
    g.setFont (juce::Font (8.0f, juce::Font::bold));

    const auto caption = [&g] (NalvoModulationKnob& knob, const char* text)
    {
        // The caption fades with its knob: in SINGLE its alpha is 0.9 * 0.34, about 0.31.
        g.setColour (nalvoui::accentColourFor (&knob, nalvoui::accent).withAlpha (0.9f * knob.getAlpha()));
        // The box is 11 pixels wider than the 38 pixel knob on each side, which keeps the text
        // centred under it.
        g.drawFittedText (text, knob.getX() - 11, 35, 60, 11, juce::Justification::centred, 1);
    };

    caption (densityKnob, "DENSITY");
    caption (characterKnob, "CHARACTER");

    // A bracket under the timing switch, pointing at it.
    const float cx = (float) getWidth() * 0.5f;
    // The offset starts from the switch's real bottom edge, so bracket and caption move with it.
    // As y grows downwards, the middle point at o + 3 dips towards the caption.
    const float o = (float) timingSwitch.getBottom() + 3.0f;
    juce::Path bracket;
    bracket.startNewSubPath (cx - 23.0f, o);
    bracket.lineTo (cx - 7.0f, o);
    bracket.lineTo (cx, o + 3.0f);
    bracket.lineTo (cx + 7.0f, o);
    bracket.lineTo (cx + 23.0f, o);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha ((juce::uint8) 89));
    g.strokePath (bracket, juce::PathStrokeType (0.8f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    // Dots of radius 0.7 centred on the two ends of the line.
    g.fillEllipse (cx - 23.0f - 0.7f, o - 0.7f, 1.4f, 1.4f);
    g.fillEllipse (cx + 23.0f - 0.7f, o - 0.7f, 1.4f, 1.4f);

    nalvoui::applyCaptionStyle (g, this, isEnabled());
    // Starts 3 pixels below the bracket's tip, so the two do not touch.
    g.drawFittedText ("SCHEDULER", 0, juce::roundToInt (o + 3.0f) + 3, getWidth(), 10, juce::Justification::centred, 1);
}
} // namespace nalvo
