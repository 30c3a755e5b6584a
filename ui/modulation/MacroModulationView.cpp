/*
 * Shows four macro knobs with editable names above a strip with a MIDI keyboard and a velocity
 * box, and lets a click on each of them select it as modulation source. Slots 0 to 3 are the
 * knobs, 4 is the key and 5 the velocity. Clicks meet in one selection method, which tells the
 * owner or sets the selection itself and then reads the selection back for the highlights. Names
 * travel from label to model and return through a notification. The strip paints from cached
 * images, so new key states redraw little more than the keys.
 */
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

    // The position in both arrays is also the modulator slot in the model, so the two must keep
    // the same order.
    constexpr std::array<const char*, MacroModulationView::numMacros> shortNames { "X", "Y", "M1", "M2" };
    constexpr std::array<const char*, MacroModulationView::numMacros> parameterIds {
        params::ids::grain_cloud_x, params::ids::grain_cloud_y, params::ids::macro_1, params::ids::macro_2
    };

    // Upper case first, then the cut: "My long macro" becomes "MY LONG MA". Labels and the open
    // editor share this rule, so that typed and stored names agree.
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
    // An unchanged snapshot returns early, so repeated polling causes no repaints.
    if (snapshot.keyDown == keys.keyDown && snapshot.lastNote == keys.lastNote && snapshot.lastVelocity == keys.lastVelocity)
        return;

    keys = snapshot;
    repaint();
}

// Expects a note of 0 or more. Note 61 gives 61 % 12 = 1, a black key, and note 60 gives 0, a
// white one.
bool MacroModulationView::MidiInputs::isBlackKey (int note) noexcept
{
    const int pitchClass = note % 12;
    return pitchClass == 1 || pitchClass == 3 || pitchClass == 6 || pitchClass == 8 || pitchClass == 10;
}

// Notes 0 to 127 contain 75 white keys: 70 in ten full octaves and 5 in the last 8 notes. A black
// key is 0.64 of a white one wide and centred on the border between its neighbours. With a
// keyboard width of 300 a white key is 4 wide: note 60 has 35 white keys below it and starts at
// 141, note 61 has 36 and starts at 35.68 * 4 + 1 = 143.72, centred on 145.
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

    // The split lies where `metrics` puts the left edge of the velocity area, so the two must keep
    // using the same width.
    onSelect (e.x < getWidth() - velocityWidth ? keySlot : velocitySlot);
}

// Shared by the frame, the keys and the numbers, so that they line up. The sizes stop at 0 when
// the component is too small. At height 30 the keyboard is 28 high and the number area runs from
// 10 to 29, just below the 10 high caption.
MacroModulationView::MidiInputs::Metrics MacroModulationView::MidiInputs::metrics() const noexcept
{
    Metrics m;
    const float width = (float) getWidth(), height = (float) getHeight();
    const float v = std::min (width, (float) velocityWidth);
    m.keyboardWidth = std::max (width - v - 2.0f, 0.0f);
    m.keyboardHeight = std::max (height - 2.0f, 0.0f);
    m.box = { width - v + 1.0f, 1.0f, std::max (v - 2.0f, 0.0f), m.keyboardHeight };
    m.number = { m.box.getX(), 10.0f, m.box.getWidth(), std::max (m.keyboardHeight - 9.0f, 0.0f) };
    return m;
}

void MacroModulationView::MidiInputs::paint (juce::Graphics& g)
{
    // The frame, the velocity box and its 128 numbers change with the size, selection or
    // theme; the keys are drawn into a copy of the frame in the canvas when they change.
    const auto m = metrics();
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);
    const LayerKey key { selectedSlot, accent, nalvoui::neutralColourFor (this, nalvoui::text) };

    // `prepare` stands first so that it runs at each paint; the other two tests may be skipped.
    // The selected slot is part of the key because the frame contains the velocity box's outline,
    // which changes with it.
    if (canvas.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g)) || ! frameLayer.isValid() || key != frameKey)
    {
        canvas.drawLayer (frameLayer, [this, &m, accent] (juce::Graphics& lg) { paintFrame (lg, m, accent); });
        drawNumbers (m);
        frameKey = key;
    }

    canvas.copyFrom (frameLayer, g.getClipBounds());

    // White keys in the first pass, black in the second, because black keys overlap their white
    // neighbours and must lie on top.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int note = 0; note < 128; ++note)
        {
            const bool black = isBlackKey (note);

            if (black != (pass == 1))
                continue;

            const auto bounds = keyBounds (note, m.keyboardWidth, m.keyboardHeight);
            const auto fill = keys.keyDown[(size_t) note] ? accent : (black ? fieldFill : nalvoui::text.withAlpha (133.0f / 255.0f));
            // The fill is 0.3 narrower on each side than the key, which leaves a thin gap between
            // neighbours.
            canvas.fillRect ({ bounds.getX() + 0.3f, 1.0f, std::max (bounds.getWidth() - 0.6f, 0.0f), bounds.getHeight() }, fill);
            outline (bounds, 0.4f, juce::Colours::black.withAlpha (0.5f));
        }
    }

    // Drawn after the keys, which would otherwise cover it.
    if (selectedSlot == keySlot)
        outline ({ 1.0f, 1.0f, m.keyboardWidth, m.keyboardHeight }, 1.0f, accent);

    // A velocity of 0.8 gives 101.6 and shows 102. The limit keeps the index inside the number
    // images even if the value leaves 0 to 1.
    const int velocity = juce::jlimit (0, 127, juce::roundToInt (keys.lastVelocity * 127.0f));
    canvas.blendImage (numbers[(size_t) velocity], numberPixels.getPosition());
    canvas.draw (g);
}

void MacroModulationView::MidiInputs::outline (juce::Rectangle<float> r, float thickness, juce::Colour colour)
{
    // The four sides as Graphics::drawRect lays them out, blended once.
    canvas.beginShape (LiveCanvas::Pieces::adjoining);
    // Each call cuts its strip off `r`, so the left and right sides lie between top and bottom and
    // no corner is covered twice. A 100 x 20 outline of thickness 1 has sides 18 high.
    canvas.fillRect (r.removeFromTop (thickness), {});
    canvas.fillRect (r.removeFromBottom (thickness), {});
    canvas.fillRect (r.removeFromLeft (thickness), {});
    canvas.fillRect (r.removeFromRight (thickness), {});
    canvas.fillShape (colour);
}

void MacroModulationView::MidiInputs::paintFrame (juce::Graphics& g, const Metrics& m, juce::Colour accent)
{
    const float width = (float) getWidth(), height = (float) getHeight();
    g.setColour (fieldFill);
    g.fillRoundedRectangle (0.0f, 0.0f, width, height, 2.0f);
    g.setColour (fieldOutline);
    g.drawRoundedRectangle (0.25f, 0.25f, width - 0.5f, height - 0.5f, 2.0f, 0.5f);

    fillField (g, m.box, selectedSlot == velocitySlot ? accent : fieldOutline);
    nalvoui::applyCaptionStyle (g, this, true);
    g.drawText ("VEL", m.box.withHeight (10.0f), juce::Justification::centred, false);
}

// Renders each number once, so that a new velocity needs only one image blend. It takes its scale
// from the canvas, so `prepare` must have run first.
void MacroModulationView::MidiInputs::drawNumbers (const Metrics& m)
{
    const float scale = canvas.getScale();
    // In canvas pixels, rounded outwards to whole ones. At scale 1.5 a number area of 28 x 19 at
    // (271, 10) becomes 43 x 29 at (406, 15).
    numberPixels = (m.number * scale).getSmallestIntegerContainer();

    for (int value = 0; value < (int) numbers.size(); ++value)
    {
        auto& image = numbers[(size_t) value];
        // At least one pixel each way, since the number area can be empty in a tiny component.
        image = juce::Image (juce::Image::ARGB, std::max (1, numberPixels.getWidth()), std::max (1, numberPixels.getHeight()),
                             true, juce::SoftwareImageType());
        juce::Graphics g (image);
        // Scales first and then moves the area's pixel origin to the image's corner, so the text
        // can be drawn in component coordinates.
        g.addTransform (juce::AffineTransform::scale (scale).translated ((float) -numberPixels.getX(), (float) -numberPixels.getY()));
        g.setFont (juce::Font (10.0f, juce::Font::bold));
        g.setColour (nalvoui::text);
        g.drawText (juce::String (value), m.number, juce::Justification::centred, false);
    }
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
        // Includes nested children, so a press on the slider inside the knob also reaches
        // `mouseDown`.
        knob->addMouseListener (this, true);
        addAndMakeVisible (*knob);

        // Without a matching parameter the knob stays usable but is attached to nothing.
        if (auto* parameter = parameters.getParameter (parameterIds[(size_t) i]))
            attachments[(size_t) i] = std::make_unique<juce::SliderParameterAttachment> (*parameter, knob->slider,
                                                                                          parameters.undoManager);

        auto& label = nameLabels[(size_t) i];
        label.setName ("Macro " + shortName + " name");
        // Editing starts on a double click, as a single click selects the macro. The last argument
        // keeps the typed text when focus is lost.
        label.setEditable (false, true, false);
        label.setFont (juce::Font (10.0f, juce::Font::bold));
        label.setJustificationType (juce::Justification::centred);
        label.setBorderSize (juce::BorderSize<int> (0));
        label.setColour (juce::Label::textColourId, nalvoui::text.withAlpha (173.0f / 255.0f));
        label.setTooltip ("Double-click to name this macro. Names are shared with the grain display and saved with presets.");
        label.onTextChange = [this, i] { renameFromLabel (i); };
        // The editor exists only while a name is being edited, so its limits are set each time it
        // opens.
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

        // The callback uses `this`, so the subscription is released in the destructor before the
        // labels go.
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
    // Released first, so that no name change can call into a view that is being taken apart.
    for (auto& subscription : nameSubscriptions)
        subscription.reset();

    // No host gesture may stay open once the attachments go.
    for (auto& knob : knobs)
        knob->endGestures();
}

void MacroModulationView::selectFixedSource (int slot)
{
    // With a callback set, the owner decides about the selection and this view does not write it.
    // The refresh below then shows what the selection really holds.
    if (onSourceSelected)
        onSourceSelected (slot);
    else
        selection.setSelectedSource (slot);

    refreshSelection();
}

void MacroModulationView::refreshSelection()
{
    const auto source = selection.getSelectedSource();
    // Sources beyond the fixed slots, or none, give -1, which matches neither the key nor the
    // velocity slot.
    inputs.selectedSlot = source.has_value() && *source >= 0 && *source < numFixedModulatorSlots ? *source : -1;
    inputs.repaint();
    repaint();
}

void MacroModulationView::refreshMacroName (int index)
{
    auto& label = nameLabels[(size_t) index];

    // A notification must not replace the text while the user is typing.
    if (label.isBeingEdited())
        return;

    const auto name = model.getModulatorName (index);
    // A macro that still has its short name shows an empty field: "M1" in slot 2 gives no text.
    // Setting it silently keeps a model change from coming back as a rename.
    label.setText (name == shortNames[(size_t) index] ? juce::String() : formatName (name), juce::dontSendNotification);
}

// Takes the finished edit, so "  bass " reaches the model as "BASS". The label is rewritten
// without notification, or this method would be called again.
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

    // Read before the text is replaced, because that moves the caret. The replacement sends no
    // change message, so the handler does not set itself off, and the caret is limited to the new
    // length.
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

        // Events from the knobs and labels arrive here through the listeners, with the pressed
        // component in `eventComponent`. A press on the empty background matches none and changes
        // nothing.
        if (source == knob || source == label || knob->isParentOf (source) || label->isParentOf (source))
        {
            selectFixedSource (i);
            return;
        }
    }
}

void MacroModulationView::paint (juce::Graphics& g)
{
    // The parent paints before its children, so these fields end up behind the label texts.
    for (auto& label : nameLabels)
        fillField (g, label.getBounds().toFloat(), fieldOutline);

    if (const auto source = selection.getSelectedSource(); source.has_value() && *source >= 0 && *source < numMacros)
    {
        const auto& knob = *knobs[(size_t) *source];
        // The text bounds are relative to the knob and are moved into this view's coordinates. The
        // underline is inset by 12 on each side, so a text area 60 wide gets a line of 36.
        const auto text = knob.getValueTextBounds().translated (knob.getX(), knob.getY());
        g.setColour (nalvoui::accentColourFor (this, nalvoui::accent));
        g.fillRect (text.getX() + 12, text.getBottom() + 1, text.getWidth() - 24, 2);
    }
}

// The strip takes up to 30 pixels at the bottom, and the knobs are centred in what is left less
// 20. At 400 x 150, r = 100 and k = 68, so knob 0 is at (20, 16) and its name at y 89, ending at
// 103 above the strip at 120. The knob height stays between 20 and 68.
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
        // Each position is rounded from the fractional column width, so rounding errors do not add
        // up across the four columns.
        knob.setBounds (juce::roundToInt (((float) i + 0.5f) * q) - 30, r / 2 - k / 2, 60, k);
        nameLabels[(size_t) i].setBounds (juce::roundToInt ((float) i * q) + 4, knob.getBottom() + 5,
                                          std::max (juce::roundToInt (q) - 8, 1), 14);
    }
}
} // namespace nalvo
