#include "ui/modulation/MacroModulationView.h"

#include "plugin/params/ParameterIds.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
    constexpr int maxNameLength = 10;
    constexpr int keySlot = 4;
    constexpr int velocitySlot = 5;
    const juce::Colour fieldFill { 0xff0a0c0d };
    const juce::Colour fieldOutline { 0xff3a3c3c };

    constexpr std::array<const char*, MacroModulationView::numMacros> shortNames { "X", "Y", "M1", "M2" };
    constexpr std::array<const char*, MacroModulationView::numMacros> parameterIds {
        params::ids::grain_cloud_x, params::ids::grain_cloud_y, params::ids::macro_1, params::ids::macro_2
    };

    juce::String formatName (const juce::String& text)
    {
        return text.toUpperCase().substring (0, maxNameLength);
    }

    void fillField (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour outlineColour)
    {
        g.setColour (fieldFill);
        g.fillRoundedRectangle (area, 2.0f);
        g.setColour (outlineColour);
        g.drawRoundedRectangle (area.reduced (0.25f), 2.0f, 0.5f);
    }
} // namespace

//==============================================================================
MacroModulationView::MidiInputs::MidiInputs()
{
    setName ("Key and velocity inputs");
    setTooltip ("Incoming MIDI notes (0-127). Click the keyboard to select KEY tracking; click VEL to select note-on velocity.");
}

void MacroModulationView::MidiInputs::setKeyState (const KeyStateSnapshot& snapshot)
{
    if (snapshot.keyDown == keys.keyDown && snapshot.lastNote == keys.lastNote && snapshot.lastVelocity == keys.lastVelocity)
        return;

    keys = snapshot;
    repaint();
}

bool MacroModulationView::MidiInputs::isBlackKey (int note) noexcept
{
    const int pitchClass = note % 12;
    return pitchClass == 1 || pitchClass == 3 || pitchClass == 6 || pitchClass == 8 || pitchClass == 10;
}

juce::Rectangle<float> MacroModulationView::MidiInputs::keyBounds (int note, float keyboardWidth, float keyboardHeight) noexcept
{
    int whiteBelow = 0;

    for (int n = 0; n < note; ++n)
        whiteBelow += isBlackKey (n) ? 0 : 1;

    const float whiteWidth = keyboardWidth / 75.0f;
    const bool black = isBlackKey (note);
    const float x = ((float) whiteBelow - (black ? 0.32f : 0.0f)) * whiteWidth + 1.0f;
    return { x, 1.0f, black ? 0.64f * whiteWidth : whiteWidth, black ? 0.62f * keyboardHeight : keyboardHeight };
}

void MacroModulationView::MidiInputs::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown() || e.mods.isRightButtonDown() || ! onSelect)
        return;

    onSelect (e.x < getWidth() - velocityWidth ? keySlot : velocitySlot);
}

void MacroModulationView::MidiInputs::paint (juce::Graphics& g)
{
    const float width = (float) getWidth(), height = (float) getHeight();
    const float v = std::min (width, (float) velocityWidth);
    const float keyboardWidth = std::max (width - v - 2.0f, 0.0f);
    const float keyboardHeight = std::max (height - 2.0f, 0.0f);
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);

    g.setColour (fieldFill);
    g.fillRoundedRectangle (0.0f, 0.0f, width, height, 2.0f);
    g.setColour (fieldOutline);
    g.drawRoundedRectangle (0.25f, 0.25f, width - 0.5f, height - 0.5f, 2.0f, 0.5f);

    for (int pass = 0; pass < 2; ++pass)
    {
        for (int note = 0; note < 128; ++note)
        {
            const bool black = isBlackKey (note);

            if (black != (pass == 1))
                continue;

            const auto key = keyBounds (note, keyboardWidth, keyboardHeight);

            if (keys.keyDown[(size_t) note])
                g.setColour (accent);
            else
                g.setColour (black ? fieldFill : nalvoui::text.withAlpha (133.0f / 255.0f));

            g.fillRect (key.getX() + 0.3f, 1.0f, std::max (key.getWidth() - 0.6f, 0.0f), key.getHeight());
            g.setColour (juce::Colours::black.withAlpha (0.5f));
            g.drawRect (key, 0.4f);
        }
    }

    if (selectedSlot == keySlot)
    {
        g.setColour (accent);
        g.drawRect (1.0f, 1.0f, keyboardWidth, keyboardHeight, 1.0f);
    }

    const juce::Rectangle<float> box { width - v + 1.0f, 1.0f, std::max (v - 2.0f, 0.0f), keyboardHeight };
    fillField (g, box, selectedSlot == velocitySlot ? accent : fieldOutline);

    nalvoui::applyCaptionStyle (g, this, true);
    g.drawText ("VEL", box.withHeight (10.0f), juce::Justification::centred, false);
    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.setColour (nalvoui::text);
    g.drawText (juce::String (juce::roundToInt (keys.lastVelocity * 127.0f)),
                juce::Rectangle<float> (box.getX(), 10.0f, box.getWidth(), std::max (keyboardHeight - 9.0f, 0.0f)),
                juce::Justification::centred, false);
}

//==============================================================================
MacroModulationView::MacroModulationView (juce::AudioProcessorValueTreeState& parameters, ModulationModel& modelToUse,
                                          ModulationSelection& selectionToUse)
    : model (modelToUse),
      selection (selectionToUse)
{
    setName ("Macro controls");

    for (int i = 0; i < numMacros; ++i)
    {
        const juce::String shortName (shortNames[(size_t) i]);
        const double resetValue = i < 2 ? 0.5 : 0.0;

        auto& knob = knobs[(size_t) i];
        knob = std::make_unique<NalvoControlKnobContinuous> (shortName);
        knob->setName ("Macro " + shortName);
        knob->setSizeClass (1);
        knob->slider.setRange (0.0, 1.0, 0.0001);
        knob->slider.setDoubleClickReturnValue (true, resetValue, juce::ModifierKeys::altModifier);
        knob->slider.textFromValueFunction = [] (double value) { return juce::String (value * 100.0, 1) + "%"; };
        knob->slider.setTooltip ("Click to select this macro's targets. Drag to change its value; Shift or Command "
                                 "fine-tunes. Double-click resets.");
        knob->addMouseListener (this, true);
        addAndMakeVisible (*knob);

        if (auto* parameter = parameters.getParameter (parameterIds[(size_t) i]))
            attachments[(size_t) i] = std::make_unique<juce::SliderParameterAttachment> (*parameter, knob->slider,
                                                                                          parameters.undoManager);

        auto& label = nameLabels[(size_t) i];
        label.setName ("Macro " + shortName + " name");
        label.setEditable (false, true, false);
        label.setFont (juce::Font (10.0f, juce::Font::bold));
        label.setJustificationType (juce::Justification::centred);
        label.setBorderSize (juce::BorderSize<int> (0));
        label.setColour (juce::Label::textColourId, nalvoui::text.withAlpha (173.0f / 255.0f));
        label.setTooltip ("Double-click to name this macro. Names are shared with the grain display and saved with presets.");
        label.onTextChange = [this, i] { renameFromLabel (i); };
        label.onEditorShow = [&label]
        {
            if (auto* editor = label.getCurrentTextEditor())
            {
                editor->setInputRestrictions (maxNameLength);
                editor->onTextChange = [editor] { enforceNameFormat (*editor); };
            }
        };
        label.addMouseListener (this, false);
        addAndMakeVisible (label);

        nameSubscriptions[(size_t) i] = model.getNotifications().subscribeSource (i, [this, i] (const ModulationNotifications::Change&)
                                                                                  { refreshMacroName (i); });
        refreshMacroName (i);
    }

    addAndMakeVisible (inputs);
    inputs.onSelect = [this] (int slot) { selectFixedSource (slot); };
    refreshSelection();
}

MacroModulationView::~MacroModulationView()
{
    for (auto& subscription : nameSubscriptions)
        subscription.reset();

    // No host gesture may stay open once the attachments go.
    for (auto& knob : knobs)
        knob->endGestures();
}

void MacroModulationView::selectFixedSource (int slot)
{
    if (onSourceSelected)
        onSourceSelected (slot);
    else
        selection.setSelectedSource (slot);

    refreshSelection();
}

void MacroModulationView::refreshSelection()
{
    const auto source = selection.getSelectedSource();
    inputs.selectedSlot = source.has_value() && *source >= 0 && *source < numFixedModulatorSlots ? *source : -1;
    inputs.repaint();
    repaint();
}

void MacroModulationView::refreshMacroName (int index)
{
    auto& label = nameLabels[(size_t) index];

    if (label.isBeingEdited())
        return;

    const auto name = model.getModulatorName (index);
    label.setText (name == shortNames[(size_t) index] ? juce::String() : formatName (name), juce::dontSendNotification);
}

void MacroModulationView::renameFromLabel (int index)
{
    auto& label = nameLabels[(size_t) index];
    const auto text = formatName (label.getText().trim());
    label.setText (text, juce::dontSendNotification);
    model.renameModulator (index, text);
}

void MacroModulationView::enforceNameFormat (juce::TextEditor& editor)
{
    const auto text = editor.getText();
    const auto formatted = formatName (text);

    if (formatted == text)
        return;

    const int caret = editor.getCaretPosition();
    editor.setText (formatted, false);
    editor.setCaretPosition (std::min (caret, formatted.length()));
}

void MacroModulationView::mouseDown (const juce::MouseEvent& e)
{
    auto* source = e.eventComponent;

    for (int i = 0; i < numMacros; ++i)
    {
        auto* knob = knobs[(size_t) i].get();
        auto* label = &nameLabels[(size_t) i];

        if (source == knob || source == label || knob->isParentOf (source) || label->isParentOf (source))
        {
            selectFixedSource (i);
            return;
        }
    }
}

void MacroModulationView::paint (juce::Graphics& g)
{
    for (auto& label : nameLabels)
        fillField (g, label.getBounds().toFloat(), fieldOutline);

    if (const auto source = selection.getSelectedSource(); source.has_value() && *source >= 0 && *source < numMacros)
    {
        const auto& knob = *knobs[(size_t) *source];
        const auto text = knob.getValueTextBounds().translated (knob.getX(), knob.getY());
        g.setColour (nalvoui::accentColourFor (this, nalvoui::accent));
        g.fillRect (text.getX() + 12, text.getBottom() + 1, text.getWidth() - 24, 2);
    }
}

void MacroModulationView::resized()
{
    const int width = getWidth(), height = getHeight();
    const int m = std::min (height, 30);
    inputs.setBounds (0, height - m, width, m);

    const int r = std::max (height - m - 20, 0);
    const int k = std::min (std::max (r - 12, 20), 68);
    const float q = (float) width / 4.0f;

    for (int i = 0; i < numMacros; ++i)
    {
        auto& knob = *knobs[(size_t) i];
        knob.setBounds (juce::roundToInt (((float) i + 0.5f) * q) - 30, r / 2 - k / 2, 60, k);
        nameLabels[(size_t) i].setBounds (juce::roundToInt ((float) i * q) + 4, knob.getBottom() + 5,
                                          std::max (juce::roundToInt (q) - 8, 1), 14);
    }
}
} // namespace nalvo
