/*
 * Lays out the grain cloud with its four macros, the pan/width bar and the output meter, and links
 * the macro markers to the modulation model. Presses on a marker, slider or knob only report the
 * macro through onMacroSelected; the highlight follows when the selection object calls
 * selectedSourceChanged. Names run both ways: label edits go out through onMacroRenamed, and model
 * notifications come back through refreshMacroName. resized builds all the paths, which paint and
 * the cached overlay then reuse.
 */
#include "ui/editor/GrainCloudPanel.h"

#include <cmath>

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// Indexed by macro number. The same number is cast to MacroAxis and passed to the model as the
// modulator index, so the order must agree with both.
constexpr std::array<const char*, GrainCloudPanel::numMacros> shortLabels { "X", "Y", "M1", "M2" };
constexpr int knobWidth = 38, knobHeight = 34;
constexpr float cornerRadius = 2.0f;

int max0 (int v) noexcept
{
    return juce::jmax (0, v);
}

float max0 (float v) noexcept
{
    return juce::jmax (0.0f, v);
}

// Joins the points in order and closes the shape. Callers round its corners afterwards.
juce::Path closedPolygon (std::initializer_list<juce::Point<float>> points)
{
    juce::Path p;
    bool first = true;

    for (const auto& point : points)
    {
        if (first)
            p.startNewSubPath (point);
        else
            p.lineTo (point);

        first = false;
    }

    p.closeSubPath();
    return p;
}

// The form used for showing a name and also for storing an edited one: upper case, cut to
// maxNameLength.
juce::String macroNameForDisplay (const juce::String& name)
{
    return name.toUpperCase().substring (0, CloudMacroMarker::maxNameLength);
}
} // namespace

GrainCloudPanel::GrainCloudPanel() : PanelFrame ("GrainCloudPanel")
{
    setName ("Grain cloud");

    for (auto* knob : { &macro1Knob, &macro2Knob })
    {
        knob->setSizeClass (0);
        knob->setLabelPosition (2);
        knob->slider.setRange (0.0, 1.0, 0.0001);
        // Besides the double-click, a single click with Alt held resets the value.
        knob->slider.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
        knob->slider.setTooltip ("Click to select this macro in the Mod Engine; drag to adjust. Double-click resets.");
        // Shows the 0..1 value as a percentage with one decimal, so 0.256 reads "25.6%".
        knob->slider.textFromValueFunction = [] (double value) { return juce::String (value * 100.0, 1) + "%"; };
        // The second argument includes nested children, so a press on the knob's inner slider also
        // reaches this panel's mouseDown.
        knob->addMouseListener (this, true);
        addAndMakeVisible (*knob);
    }

    for (int i = 0; i < numMacros; ++i)
    {
        auto& marker = macroMarkers[(size_t) i];
        // refreshMacroName compares the model's name with this tag to recognise an unnamed macro.
        marker.macroTag = shortLabels[(size_t) i];
        marker.label.setName ("Macro " + marker.macroTag + " name");
        marker.label.setTooltip ("Double-click to name this macro.");
        // The index is captured by value, as the callback runs long after the loop has ended.
        marker.onPress = [this, i] (const juce::MouseEvent&) { selectMacro ((MacroAxis) i); };
        marker.label.onTextChange = [this, i] { commitMacroName (i); };
        addAndMakeVisible (marker);
    }

    for (auto* s : { &macroXSlider, &macroYSlider })
    {
        // Set silently, so building the panel doesn't announce a value change.
        s->setValue (0.5, juce::dontSendNotification);
        s->setDoubleClickReturnValue (true, 0.5, juce::ModifierKeys::altModifier);
    }

    // The width and pan sliders are configured but not added as children; they hold the values
    // that the bar shows. Their ranges matter to it: it clamps to them, and its drag factors
    // assume a span of 2. The defaults agree with its widthResetValue and panResetValue.
    globalWidthSlider.setName ("Global Width");
    globalWidthSlider.setRange (0.0, 2.0, 0.0001);
    globalWidthSlider.setValue (1.0, juce::dontSendNotification);
    globalWidthSlider.setDoubleClickReturnValue (true, 1.0);
    globalPanSlider.setName ("Global Pan");
    globalPanSlider.setRange (-1.0, 1.0, 0.0001);
    globalPanSlider.setDoubleClickReturnValue (true, 0.0);

    cloudView.setTooltip ("Grain cloud: drag the dot to move Macro X and Y together.");

    addAndMakeVisible (cloudView);
    addAndMakeVisible (panWidthBar);
    addAndMakeVisible (macroXSlider);
    addAndMakeVisible (macroYSlider);
    addAndMakeVisible (outputMeter);

    macroXSlider.setTooltip ("Macro X: click to select X in the Mod Engine; drag horizontally to change its value. "
                             "Double-click to reset.");
    macroYSlider.setTooltip ("Macro Y: click to select Y in the Mod Engine; drag vertically to change its value. "
                             "Double-click to reset.");
    macroXSlider.onPress = [this] (const juce::MouseEvent&) { selectMacro (MacroAxis::X); };
    macroYSlider.onPress = [this] (const juce::MouseEvent&) { selectMacro (MacroAxis::Y); };

    // No selection is bound yet, so this gives all the markers their unselected colours.
    selectedSourceChanged();
}

GrainCloudPanel::~GrainCloudPanel()
{
    // The selection is held as a plain pointer, so the object given to bindMacroNames must still
    // exist here.
    if (selection != nullptr)
        selection->removeListener (this);

    macro1Knob.removeMouseListener (this);
    macro2Knob.removeMouseListener (this);
}

// Only passes the request on. No marker changes here, which keeps the highlight tied to the
// selection object and not to the click.
void GrainCloudPanel::selectMacro (MacroAxis axis)
{
    if (onMacroSelected)
        onMacroSelected (axis);
}

//==============================================================================
void GrainCloudPanel::bindMacroNames (ModulationModel& modelToUse, ModulationSelection& selectionToFollow)
{
    // Allows binding again: the panel leaves the old selection before it follows the new one.
    if (selection != nullptr)
        selection->removeListener (this);

    selection = &selectionToFollow;
    selection->addListener (this);
    // Shows the current selection right away instead of waiting for its next change.
    selectedSourceChanged();

    model = &modelToUse;
    // Replaces any callback set earlier, so an owner that wants its own must assign it after
    // binding.
    onMacroRenamed = [this] (int macro, const juce::String& newName)
    {
        if (model != nullptr)
            model->renameModulator (macro, newName);
    };

    for (int i = 0; i < numMacros; ++i)
    {
        // A change reported for source i rereads only that macro's name.
        macroSubscriptions[(size_t) i] = model->getNotifications().subscribeSource (
            i, [this, i] (const ModulationNotifications::Change&) { refreshMacroName (i); });
        // Fills the label now, since a subscription only tells of later changes.
        refreshMacroName (i);
    }
}

void GrainCloudPanel::refreshMacroName (int macro)
{
    if (model == nullptr || macro < 0 || macro >= numMacros)
        return;

    auto& marker = macroMarkers[(size_t) macro];

    // The user's text stays until the edit ends.
    if (marker.label.isBeingEdited())
        return;

    const auto sourceName = model->getModulatorName (macro);
    // A macro still named after its tag shows an empty label: "M1" on marker M1 gives nothing,
    // "Bass" gives "BASS". The silent update keeps onTextChange from sending the shortened
    // upper-case text back to the model as a rename.
    marker.label.setText (macroNameForDisplay (sourceName == marker.macroTag ? juce::String() : sourceName), juce::dontSendNotification);
}

void GrainCloudPanel::commitMacroName (int macro)
{
    if (macro < 0 || macro >= numMacros)
        return;

    auto& label = macroMarkers[(size_t) macro].label;
    const auto text = macroNameForDisplay (label.getText());
    // Puts the normalised text into the label. A notification here would call this method again
    // through onTextChange.
    label.setText (text, juce::dontSendNotification);

    // An emptied label is passed on as an empty name.
    if (onMacroRenamed)
        onMacroRenamed (macro, text);
}

void GrainCloudPanel::selectedSourceChanged()
{
    // Empty both when nothing is bound and when nothing is selected. A source beyond the four
    // macros likewise leaves every marker unselected.
    const auto selected = selection != nullptr ? selection->getSelectedSource() : std::nullopt;

    for (int i = 0; i < numMacros; ++i)
    {
        auto& marker = macroMarkers[(size_t) i];
        marker.selected = selected.has_value() && *selected == i;
        marker.label.setColour (juce::Label::textColourId,
                                marker.selected ? nalvoui::accentColourFor (&marker, nalvoui::modulation)
                                                : nalvoui::neutralColourFor (&marker, nalvoui::text).withAlpha (0.68f));
        marker.repaint();
    }
}

// Ends the gestures of each control that may hold one open. A control with host gestures that is
// added to the panel belongs in this list too.
void GrainCloudPanel::endGestures()
{
    cloudView.endHandleGestures();
    panWidthBar.endGestures();
    macroXSlider.endPendingDrag();
    macroYSlider.endPendingDrag();
    macro1Knob.endGestures();
    macro2Knob.endGestures();
    outputMeter.endGestures();
}

//==============================================================================
void GrainCloudPanel::mouseDown (const juce::MouseEvent& e)
{
    // Receives presses on the panel itself and, as a mouse listener, those on the two knobs. Only
    // a plain left press selects.
    if (! e.mods.isLeftButtonDown() || e.mods.isRightButtonDown() || ! onMacroSelected)
        return;

    // The component that was really pressed, often a child inside the knob, hence the isParentOf
    // tests. A press on the panel matches neither knob.
    const auto* source = e.eventComponent;

    if (source == &macro1Knob || macro1Knob.isParentOf (source))
        onMacroSelected (MacroAxis::M1);
    else if (source == &macro2Knob || macro2Knob.isParentOf (source))
        onMacroSelected (MacroAxis::M2);
}

// Moves the dial centre from knob to panel coordinates, so it is only right once the knob has been
// sized and placed.
juce::Point<float> GrainCloudPanel::dialCentreOf (const NalvoControlKnobBase& knob) const
{
    return knob.getKnobGeometry().centre + knob.getPosition().toFloat();
}

void GrainCloudPanel::resized()
{
    const int w = getWidth(), h = getHeight();
    // Top of the marker row. With a height of 200 the markers take 168 to 180 and the Macro X
    // slider 180 to 200, below the cloud view.
    const int r = h - 32;

    const int spanWidth = max0 (w - 64);

    for (int i = 0; i < numMacros; ++i)
    {
        // Both edges come from the running total, so rounding leaves no gaps: a span of 101 gives
        // widths of 25, 25, 25 and 26.
        const int x0 = spanWidth * i / 4, x1 = spanWidth * (i + 1) / 4;
        macroMarkers[(size_t) i].setBounds (32 + x0, r, x1 - x0, 12);
    }

    panWidthBar.setBounds (28, 10, max0 (w - 56), 20);
    const auto bar = panWidthBar.getBounds();
    // Halfway between the bar's two LED rows: 0.40625 is the mean of the 0.125 and 0.6875 used in
    // drawRail, and the 2 and 4 are its margins. For a bar at y = 10 and 20 high this is 18.5.
    // Changing the rows there means changing this too.
    const float railsMiddle = (float) bar.getY() + 2.0f + 0.40625f * (float) max0 (bar.getHeight() - 4);

    for (auto* knob : { &macro1Knob, &macro2Knob })
    {
        // The size must be set before the geometry is read, because the position is worked back
        // from the dial's centre.
        knob->setSize (knobWidth, knobHeight);
        const auto centre = knob->getKnobGeometry().centre;
        const float targetX = knob == &macro1Knob ? 13.5f : (float) w - 13.5f;
        knob->setTopLeftPosition (juce::roundToInt (targetX - centre.x), juce::roundToInt (railsMiddle - centre.y));
    }

    const int columnHeight = max0 (r - 40);
    macroYSlider.setBounds (4, 40, 20, columnHeight);
    outputMeter.setBounds (w - 24, 40, 20, columnHeight);

    // On a very low panel r lies above the bar's bottom; the view then starts at r with no height.
    const int viewTop = juce::jmin (r, bar.getBottom());
    cloudView.setBounds (24, viewTop, w - 48 < 0 ? 0 : w - 48, max0 (r - bar.getBottom()));
    macroXSlider.setBounds (31, h - 20, max0 (w - 62), 20);

    // Background: the body below the bar, less the two bottom corners.
    const float fw = (float) w, fh = (float) h, top = (float) bar.getY();
    backgroundPath = closedPolygon ({ { 0.0f, top }, { fw, top }, { fw, fh - 29.0f }, { fw - 29.0f, fh - 29.0f },
                                      { fw - 29.0f, fh }, { 29.0f, fh }, { 29.0f, fh - 29.0f }, { 0.0f, fh - 29.0f } })
                         .createPathWithRoundedCorners (cornerRadius);

    // Overlay shapes.
    const float cx = max0 (fw - 0.5f) / 2.0f + 0.25f;
    // Outlines are 0.5 thick, so a shift of 0.25 keeps the whole stroke inside the edge.
    const float t = top + 0.25f;
    const auto v = cloudView.getBounds().toFloat().translated (0.25f, 0.25f);
    const auto m1 = dialCentreOf (macro1Knob), m2 = dialCentreOf (macro2Knob);

    // The tab rising 7 pixels above the bar, which carries the "WIDTH" caption.
    barTab = closedPolygon ({ { cx - 24.0f, t }, { cx - 18.0f, t - 7.0f }, { cx + 18.0f, t - 7.0f }, { cx + 24.0f, t } })
                 .createPathWithRoundedCorners (cornerRadius);
    // Its counterpart hanging 7 pixels into the cloud view, for the "PAN" caption.
    viewTab = closedPolygon ({ { cx - 24.0f, v.getY() }, { cx - 18.0f, v.getY() + 7.0f }, { cx + 18.0f, v.getY() + 7.0f },
                               { cx + 24.0f, v.getY() } })
                  .createPathWithRoundedCorners (cornerRadius);

    // Two open lines: the top edge with the tab between the dials, and the sides and bottom with
    // both corners cut out. They stop 14 pixels from the dial centres, so neither runs through a
    // knob.
    juce::Path frame;
    frame.startNewSubPath (m1.x + 14.0f, t);
    frame.lineTo (cx - 24.0f, t);
    frame.lineTo (cx - 18.0f, t - 7.0f);
    frame.lineTo (cx + 18.0f, t - 7.0f);
    frame.lineTo (cx + 24.0f, t);
    frame.lineTo (m2.x - 14.0f, t);
    frame.startNewSubPath (0.25f, m1.y + 14.0f);
    frame.lineTo (0.25f, fh - 29.0f);
    frame.lineTo (29.0f, fh - 29.0f);
    frame.lineTo (29.0f, fh - 0.25f);
    frame.lineTo (fw - 29.0f, fh - 0.25f);
    frame.lineTo (fw - 29.0f, fh - 29.0f);
    frame.lineTo (fw - 0.25f, fh - 29.0f);
    frame.lineTo (fw - 0.25f, m2.y + 14.0f);

    // Half a pixel less than the view's size, to keep the stroke inside on these sides as well.
    const float right = v.getX() + max0 (v.getWidth() - 0.5f), bottom = v.getY() + max0 (v.getHeight() - 0.5f);
    juce::Path viewOutline;
    // A closed outline that follows the view's edge and dips around the caption tab.
    viewOutline.startNewSubPath (v.getX(), v.getY());
    viewOutline.lineTo (cx - 24.0f, v.getY());
    viewOutline.lineTo (cx - 18.0f, v.getY() + 7.0f);
    viewOutline.lineTo (cx + 18.0f, v.getY() + 7.0f);
    viewOutline.lineTo (cx + 24.0f, v.getY());
    viewOutline.lineTo (right, v.getY());
    viewOutline.lineTo (right, bottom);
    viewOutline.lineTo (v.getX(), bottom);
    viewOutline.closeSubPath();

    juce::Path outlines = frame.createPathWithRoundedCorners (cornerRadius);
    outlines.addPath (viewOutline.createPathWithRoundedCorners (cornerRadius));
    // Stroked once here: the overlay is repainted with the view at the display rate.
    outlinePath.clear();
    juce::PathStrokeType (0.5f).createStrokedPath (outlinePath, outlines);
    // Needed because the paths may differ while the canvas keeps its size and scale, which prepare
    // alone wouldn't notice.
    overlayStale = true;
    repaint();
}

//==============================================================================
void GrainCloudPanel::paint (juce::Graphics& g)
{
    // Fills the body only; the strip above the bar and the two cut-out corners stay unpainted.
    g.setColour (nalvoui::background);
    g.fillPath (backgroundPath);
}

void GrainCloudPanel::paintOverChildren (juce::Graphics& g)
{
    // The cloud view under the overlay repaints at the display rate, so the overlay is drawn
    // once into a transparent canvas (until the size, scale or colours change) and blended.
    const std::array<juce::Colour, 3> colours { nalvoui::accentColourFor (this, nalvoui::accent),
                                                nalvoui::neutralColourFor (&panWidthBar.widthRail, nalvoui::text),
                                                nalvoui::neutralColourFor (&panWidthBar.panRail, nalvoui::text) };

    // prepare has to stay first: the || would otherwise skip it whenever another test is true, and
    // the canvas would be drawn at its old size.
    if (overlay.prepare (getWidth(), getHeight(), LiveCanvas::scaleOf (g)) || overlayStale || colours != overlayColours)
    {
        overlay.drawLayer (overlay.getImage(), [this] (juce::Graphics& lg) { paintOverlay (lg); });
        overlay.findClearTiles();
        // Remembered for the next comparison. A changeable colour newly used in paintOverlay must
        // also join this array, or the cached picture keeps the old one.
        overlayColours = colours;
        overlayStale = false;
    }

    overlay.draw (g);
}

// Draws into the cached canvas, not to the screen.
void GrainCloudPanel::paintOverlay (juce::Graphics& g)
{
    PanelFrame::paintOverChildren (g);

    g.setColour (nalvoui::background);
    // The tabs are filled before the outline and captions, so they hide what lies beneath without
    // covering either.
    g.fillPath (barTab);
    g.fillPath (viewTab);
    g.setColour (nalvoui::outline);
    g.fillPath (outlinePath);

    // The same positions as in resized; the captions leave their tabs if only one place is
    // changed.
    const float cx = max0 ((float) getWidth() - 0.5f) / 2.0f + 0.25f;
    const float t = (float) panWidthBar.getY() + 0.25f;
    const float vy = (float) cloudView.getY() + 0.25f;
    g.setFont (captionFont);
    g.setColour (nalvoui::neutralColourFor (&panWidthBar.widthRail, nalvoui::text).withAlpha (0.68f));
    g.drawText ("WIDTH", juce::Rectangle<float> (cx - 21.0f, t - 9.0f, 42.0f, 10.0f), juce::Justification::centred, false);
    g.setColour (nalvoui::neutralColourFor (&panWidthBar.panRail, nalvoui::text).withAlpha (0.68f));
    g.drawText ("PAN", juce::Rectangle<float> (cx - 21.0f, vy - 1.0f, 42.0f, 9.0f), juce::Justification::centred, false);

    const auto m1 = dialCentreOf (macro1Knob), m2 = dialCentreOf (macro2Knob);
    g.setFont (macroCaptionFont);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (0.9f));
    // Both captions take their height from the first knob, as resized aligns the two dials on one
    // line.
    const int captionTop = juce::roundToInt (m1.y + 11.5f);
    g.drawText ("M1", juce::roundToInt (m1.x - 15.0f), captionTop, 30, 10, juce::Justification::centred, false);
    g.drawText ("M2", juce::roundToInt (m2.x - 15.0f), captionTop, 30, 10, juce::Justification::centred, false);
}
} // namespace nalvo
