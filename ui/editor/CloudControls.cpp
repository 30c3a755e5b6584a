/*
 * Draws the tick slider and the macro name plate, and turns presses and drags on them and on the
 * cloud's dot into callbacks and slider values. The slider keeps its last press so that an
 * interrupted drag can still be ended. The XY handle holds no values: a press opens a notification
 * on each macro slider through its owner, a drag writes both sliders, and the release closes the
 * notifications again.
 */
#include "ui/editor/CloudControls.h"

#include <cmath>

#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
constexpr float ticksPerPixel = 0.25f;
constexpr float disabledFactor = 0.4f;
constexpr float thumbHalfLength = 6.0f;
constexpr float dragInsetFraction = 0.05f;
} // namespace

//==============================================================================
bool CloudTickSlider::Style::isVerticalStyle (juce::Slider::SliderStyle s) noexcept
{
    return s == juce::Slider::LinearVertical || s == juce::Slider::LinearBarVertical || s == juce::Slider::TwoValueVertical
        || s == juce::Slider::ThreeValueVertical;
}

bool CloudTickSlider::Style::isHorizontalStyle (juce::Slider::SliderStyle s) noexcept
{
    return s == juce::Slider::LinearHorizontal || s == juce::Slider::LinearBar || s == juce::Slider::TwoValueHorizontal
        || s == juce::Slider::ThreeValueHorizontal;
}

int CloudTickSlider::Style::tickCount (float trackLength) noexcept
{
    // The result counts intervals, so drawing makes one tick more: 100 pixels give 25 intervals
    // and 26 ticks. The minimum of 1 keeps the later division by the count valid on a very short
    // track.
    return juce::jmax (1, juce::roundToInt (trackLength * ticksPerPixel));
}

float CloudTickSlider::Style::tickAlpha (float h, float thumbFraction, float enabledFactor) noexcept
{
    // The fifth power keeps the glow close to the thumb. Enabled and with the thumb at 0.5, the
    // tick at 0.5 gets 0.05 + 0.1 + 0.8 = 0.95, and the tick at 0 gets 0.05 + 0 + 0.8 * 0.03125 =
    // 0.075.
    const float proximity = juce::jlimit (0.0f, 1.0f, 1.0f - std::abs (h - thumbFraction));
    const float middle = 1.0f - std::abs (2.0f * h - 1.0f);   // brightest halfway along the track
    return enabledFactor * (0.05f + 0.1f * middle + 0.8f * std::pow (proximity, 5.0f));
}

juce::Slider::SliderLayout CloudTickSlider::Style::getSliderLayout (juce::Slider& slider)
{
    const int w = juce::jmax (slider.getWidth(), 0), h = juce::jmax (slider.getHeight(), 0);
    juce::Slider::SliderLayout layout;
    const auto s = slider.getSliderStyle();

    // Two pixels stay free at each end of the track, because the 3.5 pixel wide gap around the
    // thumb reaches 1.75 pixels past an end position. A slider 104 wide gets a track of 100
    // starting at 2.
    if (isHorizontalStyle (s))
        layout.sliderBounds = { 2, 0, juce::jmax (w - 4, 0), h };
    else if (isVerticalStyle (s))
        layout.sliderBounds = { 0, 2, w, juce::jmax (h - 4, 0) };
    else
        layout.sliderBounds = { 0, 0, w, h };

    return layout;
}

void CloudTickSlider::Style::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                               float, float, juce::Slider::SliderStyle s, juce::Slider& slider)
{
    const bool vertical = isVerticalStyle (s);
    const float start = (float) (vertical ? y : x);
    const float length = (float) (vertical ? height : width);
    const float c = vertical ? (float) x + (float) width * 0.5f : (float) y + (float) height * 0.5f;
    // This fraction and each tick's h both run from the left or top edge, so they compare
    // directly, whichever end holds the larger value.
    const float f = length > 0.0f ? (sliderPos - start) / length : 0.0f;
    const int count = tickCount (length);

    if (drawsCutoutFrame)
        nalvoui::drawCutoutFrame (&slider, g, { 0.0f, 0.0f, (float) slider.getWidth(), (float) slider.getHeight() }, vertical);

    const float e = slider.isEnabled() ? 1.0f : disabledFactor;
    const auto across = [vertical] (float along, float offset)
    {
        return vertical ? juce::Point<float> (offset, along) : juce::Point<float> (along, offset);
    };

    for (int i = 0; i <= count; ++i)
    {
        const float h = (float) i / (float) count;
        const float p = start + h * length;
        const float n = i % 5 == 0 ? 4.5f : 3.0f;
        g.setColour (nalvoui::accentColourFor (&slider, nalvoui::accent).withAlpha (tickAlpha (h, f, e)));
        g.drawLine ({ across (p, c - n), across (p, c + n) }, 0.8f);
    }

    // A gap in the ticks, then the thumb line in it.
    const juce::Line<float> thumb (across (sliderPos, c - thumbHalfLength), across (sliderPos, c + thumbHalfLength));
    g.setColour (nalvoui::background);
    g.drawLine (thumb, 3.5f);

    const bool lit = slider.isMouseOverOrDragging() || slider.hasKeyboardFocus (true);
    const auto thumbColour = nalvoui::accentColourFor (&slider, lit ? nalvoui::accentBright : nalvoui::accent);
    g.setColour (thumbColour.withAlpha (slider.isEnabled() ? 0.92f : disabledFactor));
    g.drawLine (thumb, 1.5f);
}

//==============================================================================
CloudTickSlider::CloudTickSlider (juce::String name, juce::Slider::SliderStyle sliderStyle)
{
    setName (name);
    setTitle (name);
    setSliderStyle (sliderStyle);
    setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    setRange (0.0, 1.0, 0.0);
    setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    setWantsKeyboardFocus (true);
    setLookAndFeel (&style);
}

CloudTickSlider::~CloudTickSlider()
{
    // The open drag ends while the slider is still whole. The look is let go next, since style is
    // a member and is destroyed before the base class that refers to it.
    endPendingDrag();
    setLookAndFeel (nullptr);
}

void CloudTickSlider::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isLeftButtonDown() && ! e.mods.isRightButtonDown() && onPress)
        onPress (e);

    // Stored before the base class handles the press, so an endPendingDrag call from inside that
    // handling already finds it.
    lastMouseDown.emplace (e);
    ValueSlider::mouseDown (e);
}

void CloudTickSlider::mouseUp (const juce::MouseEvent& e)
{
    // An unarmed press has no drag for the framework to end. The state is cleared either way, so a
    // later endPendingDrag returns at once.
    if (dragArmed)
        juce::Slider::mouseUp (e);

    dragArmed = false;
    lastMouseDown.reset();
}

void CloudTickSlider::endPendingDrag()
{
    if (! lastMouseDown.has_value())
        return;

    // The framework's release ends the drag notification its press opened; a press that never
    // began a drag (a menu, an Alt return) has nothing to end.
    if (getThumbBeingDragged() >= 0 && dragArmed)
        juce::Slider::mouseUp (*lastMouseDown);

    dragArmed = false;
    lastMouseDown.reset();
}

//==============================================================================
CloudMacroMarker::CloudMacroMarker()
{
    label.setEditable (false, true, false);
    label.setFont (markerFont());
    label.setJustificationType (juce::Justification::centredLeft);
    label.setColour (juce::Label::textColourId, nalvoui::text.withAlpha ((juce::uint8) 173));
    label.setBorderSize (juce::BorderSize<int> (0));
    // The label makes a new text editor for each edit, so the limits are set at every opening.
    label.onEditorShow = [this]
    {
        if (auto* editor = label.getCurrentTextEditor())
            limitNameEditor (*editor);
    };

    addAndMakeVisible (label);
    // A press on the name picks the macro like a press on the tag.
    label.addMouseListener (this, true);
}

CloudMacroMarker::~CloudMacroMarker()
{
    label.removeMouseListener (this);
}

juce::Font CloudMacroMarker::markerFont()
{
    return juce::Font (7.0f, juce::Font::plain);
}

void CloudMacroMarker::limitNameEditor (juce::TextEditor& editor)
{
    editor.setInputRestrictions (maxNameLength, {});
    juce::Component::SafePointer<juce::TextEditor> weakEditor (&editor);
    editor.onTextChange = [weakEditor]
    {
        if (weakEditor == nullptr)
            return;

        const auto current = weakEditor->getText();
        const auto upper = current.toUpperCase().substring (0, maxNameLength);

        // Text that already fits is left alone, and setText without a notification does not bring
        // this callback back. The caret is read first because replacing the text can move it.
        if (upper != current)
        {
            const int caret = weakEditor->getCaretPosition();
            weakEditor->setText (upper, false);
            weakEditor->setCaretPosition (juce::jmin (caret, upper.length()));
        }
    };
}

void CloudMacroMarker::mouseDown (const juce::MouseEvent& e)
{
    // The label's presses arrive here too, so the event may be relative to the label and not to
    // the plate.
    if (e.mods.isLeftButtonDown() && onPress)
        onPress (e);
}

void CloudMacroMarker::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (e.mods.isLeftButtonDown())
        label.showEditor();
}

void CloudMacroMarker::resized()
{
    // The name starts 3 pixels after the tag and stops 8 before the right edge: a tag 8 wide on a
    // plate of 60 leaves it 11 to 52. The tag is measured only here, so a changed macroTag needs
    // another resized().
    const int t = (int) std::ceil (markerFont().getStringWidthFloat (macroTag + ":"));
    label.setBounds (t + 3, 0, juce::jmax (getWidth() - t - 11, 0), getHeight());
}

void CloudMacroMarker::paint (juce::Graphics& g)
{
    g.fillAll (nalvoui::background);
    g.setFont (markerFont());
    g.setColour (selected ? nalvoui::accentColourFor (this, nalvoui::modulation)
                          : nalvoui::neutralColourFor (this, nalvoui::text.withAlpha ((juce::uint8) 173)));
    g.drawText (macroTag + ":", getLocalBounds(), juce::Justification::centredLeft, true);
}

//==============================================================================
void CloudXYHandle::Owner::endMacroDragNotifications()
{
    for (auto& notification : macroDragNotifications)
        notification.reset();
}

bool CloudXYHandle::Owner::hasMacroDragNotification (int axis) const noexcept
{
    // The range check comes before the cast, which would turn -1 into a huge index.
    return axis >= 0 && axis < (int) macroDragNotifications.size() && macroDragNotifications[(size_t) axis].has_value();
}

CloudXYHandle::CloudXYHandle (Owner& owner) : view (owner)
{
    setName ("Cloud XY handle");
}

juce::Rectangle<float> CloudXYHandle::dragArea (juce::Rectangle<float> viewBounds) noexcept
{
    // Both axes get the same inset: a view of 200 by 100 loses 5 pixels on each side, leaving 190
    // by 90.
    return viewBounds.reduced (dragInsetFraction * juce::jmin (viewBounds.getWidth(), viewBounds.getHeight()));
}

float CloudXYHandle::proportionAlong (float position, float start, float length) noexcept
{
    return length > 0.0f ? juce::jlimit (0.0f, 1.0f, (position - start) / length) : 0.0f;
}

void CloudXYHandle::mouseDown (const juce::MouseEvent& e)
{
    if (! e.mods.isLeftButtonDown() || e.mods.isRightButtonDown())
        return;

    // Without this, an axis that now has no slider would keep the notification of an earlier
    // press.
    view.endMacroDragNotifications();

    // View coordinates: the handle itself moves while it is dragged.
    auto& area = view.getCloudArea();
    const auto position = e.getEventRelativeTo (&area).position;
    const auto centre = area.getLocalPoint (this, getLocalBounds().toFloat().getCentre());
    // Keeps the dot from jumping to the pointer: after a press 2 pixels right of its centre, a
    // pointer at 112 puts the centre at 110.
    pressOffset = position - centre;
    lastPosition = draggedPoint = position;

    for (int axis = 0; axis < 2; ++axis)
        if (auto* slider = view.getMacroSlider (axis))
            view.macroDragNotifications[(size_t) axis].emplace (*slider);
}

void CloudXYHandle::mouseDrag (const juce::MouseEvent& e)
{
    // A right press opens no notifications, so its drag stops here, as does one whose
    // notifications the owner has already ended.
    if (! view.hasMacroDragNotification (0) || ! view.hasMacroDragNotification (1))
        return;

    auto* macroX = view.getMacroSlider (0);
    auto* macroY = view.getMacroSlider (1);

    if (macroX == nullptr || macroY == nullptr)
        return;

    auto& area = view.getCloudArea();
    const auto position = e.getEventRelativeTo (&area).position;
    // Adding up steps lets Shift change during a drag without a jump. The sum is not clamped, so a
    // point dragged 20 pixels past the edge must come back those 20 before the value changes.
    draggedPoint += (position - lastPosition) * (e.mods.isShiftDown() ? 0.1f : 1.0f);
    lastPosition = position;

    const auto bounds = dragArea (area.getLocalBounds().toFloat());
    const auto point = draggedPoint - pressOffset;
    // Both proportions are taken before either slider is set, so whatever the first synchronous
    // notification moves cannot alter the second. In a 200 by 100 view the point (100, 27.5) gives
    // x = 95 / 190 = 0.5 and y = 22.5 / 90 = 0.25, which sets the sliders to 0.5 and 0.75.
    const float x = proportionAlong (point.x, bounds.getX(), bounds.getWidth());
    const float y = proportionAlong (point.y, bounds.getY(), bounds.getHeight());
    macroX->setValue (x, juce::sendNotificationSync);
    macroY->setValue (1.0f - y, juce::sendNotificationSync);
}

void CloudXYHandle::mouseUp (const juce::MouseEvent&)
{
    view.endMacroDragNotifications();
}
} // namespace nalvo
