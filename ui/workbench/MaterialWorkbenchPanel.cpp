/*
 * Shows and edits one material layer at a time. bindLayer points the controls at a layer's
 * parameters, then refreshFromProcessor loads that layer's slot state into the widgets. Trim and
 * probe drags in the waveform window go through hidden trim sliders and the probe knob, while
 * marker and lock edits go through callbacks.commitMarkers and are followed by a re-read.
 * syncTrimAndProbe is the way back to the window, and the syncing flag keeps refresh and layout
 * from echoing into the trim sliders. Open gestures must end before a rebind or destruction,
 * because they act on controls whose attachments are about to go.
 */
#include "ui/workbench/MaterialWorkbenchPanel.h"

#include <cmath>

#include "engine/EngineMath.h"
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterRange.h"
#include "ui/kit/KitIcons.h"
#include "ui/kit/NalvoTheme.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
namespace
{
// Serves the locked fragment texts only: it turns milliseconds from 5 to 5000 into a percentage of
// the range and back.
const params::ParameterRange fragmentRange { 5.0f, 5000.0f, 1.0f, params::RangeCurve::fragmentLog, 1.0f, 0 };

// Maps the slider's value to 0..1 within its own range. An empty range gives 0 instead of a
// division by zero.
double normalisedPosition (const juce::Slider& s)
{
    const auto lo = s.getMinimum(), hi = s.getMaximum();
    return hi <= lo ? 0.0 : juce::jlimit (0.0, 1.0, (s.getValue() - lo) / (hi - lo));
}
} // namespace

// Note 60 gives 60 % 12 = 0 and 60 / 12 - 2 = 3, so "C3". The clamp keeps the index valid and the
// names between "C-2" for 0 and "G8" for 127.
juce::String MaterialWorkbenchPanel::rootText (double value)
{
    static const char* const names[] { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    const int n = juce::jlimit (0, 127, params::roundHalfToEvenInt ((float) value));
    return juce::String (names[n % 12]) + juce::String (n / 12 - 2);
}

// Formats with two decimals and then strips what carries no information: 7.5 goes from "7.50" to
// "7.5", and 12 from "12.00" by way of "12." to "12".
juce::String MaterialWorkbenchPanel::pitchText (double value)
{
    auto text = juce::String (value, 2);
    // The decimal point stops the trimming, so the zeros of a whole number such as 10 survive.
    text = text.trimCharactersAtEnd ("0");
    if (text.endsWithChar ('.'))
        text = text.dropLastCharacters (1);
    // A tiny negative value such as -0.001 is rounded to "-0.00" and arrives here as "-0".
    if (text == "-0")
        text = "0";
    return text + " st";
}

// The parameter runs from 0 to 1 for 0 to 500 ms, so 0.25 reads "125.0 ms".
juce::String MaterialWorkbenchPanel::fadeText (double value) { return juce::String (value * 500.0, 1) + " ms"; }

// The stored value stays in milliseconds in both modes. With the lock on it is only shown as its
// position in fragmentRange, which fragmentValue reverses.
juce::String MaterialWorkbenchPanel::fragmentText (double value, bool fragmentLock)
{
    if (fragmentLock)
        return juce::String (100.0 * fragmentRange.toNormalised ((float) value), 1) + "%";
    return juce::String (params::roundHalfToEvenInt ((float) value)) + " ms";
}

// Reads typed text as fragmentText would show it. Locked, "50%" becomes 0.5 and then the
// millisecond value at that position, with the percentage clamped to 0..100.
double MaterialWorkbenchPanel::fragmentValue (const juce::String& text, bool fragmentLock)
{
    const auto x = text.trim().getDoubleValue();
    if (fragmentLock)
        return fragmentRange.fromNormalised ((float) juce::jlimit (0.0, 1.0, x / 100.0));
    const auto lower = text.toLowerCase();
    // Any "s" without "ms" means seconds: "1.5 s" gives 1500, while "250 ms" and a bare "250" both
    // give 250. No clamping happens here in the unlocked case.
    return lower.containsChar ('s') && ! lower.contains ("ms") ? x * 1000.0 : x;
}

//==============================================================================
MaterialWorkbenchPanel::MaterialWorkbenchPanel (juce::AudioProcessorValueTreeState& parameters,
                                                const NalvoAudioProcessor& p, ModulationModel& model,
                                                ModulationSelection& selection, Callbacks cb)
    : PanelFrame ("MaterialWorkbenchPanel"), processor (p), bindings (parameters, model, selection)
{
    shapeField.setTooltip ("Grain lifetime amplitude window. OFF leaves gain unchanged; fades still apply.");
    shapeField.setMouseDragSensitivity (96);
    callbacks = std::move (cb);

    addAndMakeVisible (ornament);
    // The ornament's choice is passed to the owner and nothing is rebound here; the shown layer
    // changes when bindLayer is called.
    ornament.onLayerChanged = [this] (int l)
    {
        if (onLayerSelected)
            onLayerSelected (l);
    };

    addAndMakeVisible (waveformWindow);
    addAndMakeVisible (probeMarkerLock);
    addAndMakeVisible (fragmentLengthLock);

    // Equals the width of fragmentLengthLock and the 10 pixels that resized takes off the label
    // area to place it, so the three change together.
    fragmentField.labelReserve = 10;
    fragmentField.repaint();

    probeMarkerLock.setTooltip ("Toggle discrete marker sections / continuous Probe. Requires markers inside the trim; "
                                "bypass keeps marker edits.");
    fragmentLengthLock.setTooltip ("Lock Fragment to a percentage of the current source section, compensated for pitch.");
    waveformWindow.setTooltip (
        "Top lane: double-click to add or confirm a marker; double-click a manual marker to remove. Drag to move. "
        "Right-click for marker actions. Threshold handle: top is 100%, centre is 0%. Dragging below centre stays at "
        "0%; the guides remain mirrored. Lower handle: minimum spacing for automatic markers; confirmed and manual "
        "markers stay in place.");

    probeMarkerLock.onClick = [this] { handleLockClicked (false); };
    fragmentLengthLock.onClick = [this] { handleLockClicked (true); };

    // The result of the commit is ignored because the refresh reloads the markers from the
    // processor either way, so the window ends up showing what the processor holds.
    waveformWindow.setOnMarkersChanged ([this] (const domain::MaterialMarkerState& markers, bool newUndoStep)
    {
        if (callbacks.commitMarkers)
            juce::ignoreUnused (callbacks.commitMarkers (layer, markers, currentMaterial, newUndoStep));
        refreshFromProcessor();
    });

    for (auto* knob : { &probeKnob, &magnifyKnob })
    {
        knob->setSizeClass (1);
        knob->setPlacement (4);
        addAndMakeVisible (*knob);
    }
    addAndMakeVisible (loopAction);
    addAndMakeVisible (clearAction);

    // The cast gives the whole list one pointer type; without it the type of the braced list
    // cannot be deduced, as shapeField has a class of its own.
    for (auto* field : { &gainField, &rootField, &fragmentField, &pitchField, static_cast<NalvoSettingValue*> (&shapeField),
                         &fadeInField, &fadeOutField, &panField, &directionField })
    {
        addAndMakeVisible (*field);
        // Reads layer when the drag starts, not when the lambda is made, so it needs no renewal
        // after a rebind.
        field->onDragStart = [this]
        {
            if (callbacks.beginMaterialEdit)
                callbacks.beginMaterialEdit (layer);
        };
    }

    probeKnob.slider.setTooltip ("Position of the magnified region within the trimmed sample.");
    magnifyKnob.slider.setTooltip ("Zoom into a smaller sample region for grain playback.");
    materialSelector.setTooltip ("Choose or manage materials.");
    gainField.setTooltip ("Material grain gain, before its lifetime window and fades.");
    rootField.setTooltip ("Reference note for sample pitch.");
    fragmentField.setTooltip ("Grain duration: Fragment Lock uses a percentage of the source section instead.");
    pitchField.setTooltip ("Material pitch offset in semitones.");
    loopAction.setTooltip ("Choose one-shot, wrap loop, or ping-pong playback.");
    clearAction.setTooltip ("Unload this material (can be undone).");
    panField.setTooltip ("Stereo position of grains from this material.");
    directionField.setTooltip ("Grain playback direction.");
    fadeInField.setTooltip (juce::String::fromUTF8 ("Grain fade-in time (0\xe2\x80\x93" "500 ms). Drag vertically; double-click resets."));
    fadeOutField.setTooltip (juce::String::fromUTF8 ("Grain fade-out time (0\xe2\x80\x93" "500 ms). Drag vertically; double-click resets."));

    clearAction.compact = true;
    clearAction.setValueText ("X");
    addAndMakeVisible (materialSelector);

    // Receives both trim ends on every change. While syncing is set, the call stems from values
    // the panel has just pushed to the window, and writing them back would turn a refresh into a
    // parameter edit.
    waveformWindow.setOnTrimChanged ([this] (float start, float end)
    {
        if (syncing)
            return;
        // Synchronous notification makes the slider's listeners run inside this call, so the
        // parameters are written before syncTrimAndProbe reads the state again.
        trimStartSlider.setValue (start, juce::sendNotificationSync);
        trimEndSlider.setValue (end, juce::sendNotificationSync);
        syncTrimAndProbe();
    });
    waveformWindow.setOnProbeChanged ([this] (float base)
    {
        probeKnob.slider.setValue (base, juce::sendNotificationSync);
        syncTrimAndProbe();
    });

    clearAction.onClick = [this]
    {
        if (callbacks.requestLayerAction)
            callbacks.requestLayerAction (layer, LayerAction::clear);
    };
    // The request and the layer are copied when the menu opens. If another layer is bound before
    // the user answers, Clear still applies to the layer the menu was opened for.
    clearAction.onContextMenu = [this] (const juce::MouseEvent&)
    {
        showActionMenu (clearAction, [request = callbacks.requestLayerAction, target = layer]
        {
            if (request)
                request (target, LayerAction::clear);
        });
    };

    materialSelector.onMenuRequested = [this]
    {
        if (callbacks.showLibraryMenu)
            callbacks.showLibraryMenu (layer, materialSelector);
    };
    materialSelector.onStep = [this] (int step)
    {
        if (callbacks.stepMaterial)
            callbacks.stepMaterial (layer, step);
    };

    waveformWindow.setOnEmptyClicked ([this]
    {
        if (callbacks.openMaterialChooser)
            callbacks.openMaterialChooser (layer);
    });
    waveformWindow.setOnEditStarted ([this]
    {
        // A trim or probe drag is a host gesture on its parameters. Their attachments open an
        // unnamed step as the gesture begins, so the material step is named after them.
        waveformGestures.clear();
        const auto mode = waveformWindow.dragMode;

        // Both sliders get a gesture whichever handle is dragged, because the trim callback writes
        // both of them.
        if (mode == MaterialWaveformWindow::DragMode::trimStart || mode == MaterialWaveformWindow::DragMode::trimEnd)
            for (auto* slider : { &trimStartSlider, &trimEndSlider })
                waveformGestures.push_back (std::make_unique<juce::Slider::ScopedDragNotification> (*slider));
        else if (mode == MaterialWaveformWindow::DragMode::probe)
            waveformGestures.push_back (std::make_unique<juce::Slider::ScopedDragNotification> (probeKnob.slider));

        // Must stay after the gestures above, since the attachments' unnamed step has to exist
        // before the material step gives it a name.
        if (callbacks.beginMaterialEdit)
            callbacks.beginMaterialEdit (layer);
    });
    // Destroying the scoped notifications sends the drag end to the sliders, which closes the host
    // gestures.
    waveformWindow.setOnEditEnded ([this] { waveformGestures.clear(); });

    loopAction.onClick = [this] { showLoopMenu(); };
    loopAction.onContextMenu = [this] (const juce::MouseEvent&) { showLoopMenu(); };

    // These three stay invisible. They hold values for the attachments, while the waveform window
    // and loopAction are what the user touches.
    addChildComponent (trimStartSlider);
    addChildComponent (trimEndSlider);
    addChildComponent (playStyleBox);
    // The item ids are the loop modes plus one, since JUCE reserves id 0 for "nothing selected";
    // showLoopMenu subtracts the one again.
    playStyleBox.addItem ("One Shot", 1);
    playStyleBox.addItem ("Wrap Loop", 2);
    playStyleBox.addItem ("Ping Pong Loop", 3);

    trimStartSlider.onValueChange = [this] { syncTrimAndProbe(); };
    trimEndSlider.onValueChange = [this] { syncTrimAndProbe(); };
    bindings.onChanged = [this] { syncTrimAndProbe(); };
    // A changed play style, from whatever source, needs the refresh for the OFF, WRAP or PING text
    // on loopAction.
    playStyleBox.onChange = [this] { refreshFromProcessor(); };

    rootField.setMouseDragSensitivity (508);
    directionField.setMouseDragSensitivity (24);

    gainField.setDoubleClickReturnValue (true, 1.0);
    rootField.setDoubleClickReturnValue (true, 60.0);
    // The geometric mean of the range limits: the square root of 5 * 5000 = 25000 is 158.11388.
    fragmentField.setDoubleClickReturnValue (true, 158.11388);
    pitchField.setDoubleClickReturnValue (true, 0.0);
    fadeInField.setDoubleClickReturnValue (true, 0.0);
    fadeOutField.setDoubleClickReturnValue (true, 0.0);
    panField.setDoubleClickReturnValue (true, 0.0);
    directionField.setDoubleClickReturnValue (true, 0.0);
    shapeField.setDoubleClickReturnValue (true, 3.0);

    // Comes after the callbacks and onChanged handlers are in place, because binding and the
    // refresh it ends with already run through them.
    bindLayer ({ 0 });

    // Both locks overlap a control that was added after them, the probe knob and the fragment
    // field, and would otherwise lie underneath. Passing false leaves the keyboard focus alone.
    probeMarkerLock.toFront (false);
    fragmentLengthLock.toFront (false);
}

// Emptying the callbacks first means that nothing set off by the ending gestures can reach the
// owner, which may itself be going away. The gestures end while the sliders and bindings still
// exist.
MaterialWorkbenchPanel::~MaterialWorkbenchPanel()
{
    callbacks = {};
    currentMaterial.reset();
    endGestures();
}

void MaterialWorkbenchPanel::endGestures()
{
    waveformGestures.clear();
    probeKnob.endGestures();
    magnifyKnob.endGestures();

    for (auto* field : { &gainField, &rootField, &fragmentField, &pitchField, static_cast<NalvoSettingValue*> (&shapeField),
                         &fadeInField, &fadeOutField, &panField, &directionField })
        field->endValueDrag();
}

// The body starts right of and below the frame: a panel of 617 x 236 gives { 17, 34, 600, 200 }.
// resized derives the same width and height on its own, so a changed inset must be changed in
// both.
juce::Rectangle<int> MaterialWorkbenchPanel::getBodyBounds() const
{
    return { 17, 34, std::max (0, getWidth() - 17), std::max (0, std::max (0, getHeight() - 32) - 4) };
}

//==============================================================================
void MaterialWorkbenchPanel::bindLayer (LayerId newLayer)
{
    // Layer numbers above 5 would map the layer targets onto global ones.
    if (! newLayer.isValid())
        return;

    // The attachments of the previous layer go: its gestures end first.
    endGestures();
    waveformWindow.dragMode = MaterialWaveformWindow::DragMode::none;
    ++waveformWindow.menuGeneration;

    // Set before the bind, since the bind reports through onChanged and syncTrimAndProbe then
    // reads the slot of this layer.
    layer = newLayer;
    // Skipped when the ornament already shows the layer, as it does when the switch began there.
    if (layer.isValid() && layer.index != ornament.getLayer())
        ornament.setLayer (layer.index);

    MaterialWorkbenchBindings::Controls controls;
    controls.start = &trimStartSlider;
    controls.end = &trimEndSlider;
    controls.probe = &probeKnob;
    controls.magnify = &magnifyKnob;
    controls.gain = &gainField;
    controls.fragment = &fragmentField;
    controls.tune = &pitchField;
    controls.root = &rootField;
    controls.shape = &shapeField;
    controls.fadeIn = &fadeInField;
    controls.fadeOut = &fadeOutField;
    controls.pan = &panField;
    controls.direction = &directionField;
    controls.playStyle = &playStyleBox;
    bindings.bind (layer, controls);

    // Has to follow the bind: a JUCE SliderAttachment installs its own text functions on its
    // slider when it is made and would replace these.
    installTextConversions();
    // Makes the refresh below hand over the peaks even when the new layer's slot has the same
    // revision number as the previous one.
    shownRevision = -1;

    // Drops the live grain and probe display, which belonged to the previous layer.
    waveformWindow.clearGrainDisplay();
    waveformWindow.grainsShown = false;
    waveformWindow.layerProbeDisplay = {};
    waveformWindow.repaint();

    refreshFromProcessor();
}

// The two fragment functions read fragmentLockShown at the time of the call, so a changed lock
// needs new text but no new functions. Pan, Direction and Shape are left as the bind set them.
void MaterialWorkbenchPanel::installTextConversions()
{
    gainField.textFromValueFunction = [] (double v) { return params::gainToDecibelText ((float) v); };
    rootField.textFromValueFunction = [] (double v) { return rootText (v); };
    fragmentField.textFromValueFunction = [this] (double v) { return fragmentText (v, fragmentLockShown); };
    fragmentField.valueFromTextFunction = [this] (const juce::String& t) { return fragmentValue (t, fragmentLockShown); };
    pitchField.textFromValueFunction = [] (double v) { return pitchText (v); };
    fadeInField.textFromValueFunction = [] (double v) { return fadeText (v); };
    fadeOutField.textFromValueFunction = [] (double v) { return fadeText (v); };
    for (auto* field : { &gainField, &rootField, &fragmentField, &pitchField, &fadeInField, &fadeOutField })
    {
        // Setting a text function does not change text that is already displayed, so it is rebuilt
        // here.
        field->updateText();
        field->repaint();
    }
}

int MaterialWorkbenchPanel::sectionCount (const domain::MaterialMarkerState& markers) const
{
    // Counted as if the markers were on: otherwise a lock switched off could never be switched on again.
    auto snapshot = domain::makeMarkerSnapshot (markers);
    // Only the local snapshot is switched on; the caller's markers keep their flag, and callers
    // test it themselves before they show the lock as on.
    snapshot.enabled = true;
    return EngineMath::markerSegmentAt (snapshot, (float) probeKnob.slider.getValue(), (float) trimStartSlider.getValue(),
                                        (float) trimEndSlider.getValue())
        .count;
}

// Reads the slot once for the ornament and once as a view for the rest, then ends with
// syncTrimAndProbe. Toggle states are set without notification, so a refresh does not look like a
// click and commit markers again.
void MaterialWorkbenchPanel::refreshFromProcessor()
{
    const auto slot = processor.getMaterialSlot (layer.index);
    ornament.setLayerState (slot.isOccupied() ? slot.playbackState : 0, slot.isLoaded());

    const auto view = processor.getMaterialSlotView (layer.index);
    // Kept so that a later commitMarkers call names the material the edited markers were shown
    // with.
    currentMaterial = view.material;
    waveformWindow.setMaterial (view.markers, view.material);

    const bool hasMaterial = view.material != nullptr;
    const int n = sectionCount (view.markers);

    // Whether the lock is on and whether it can be clicked are separate. With three sections and
    // markers.enabled false, n is 3: the lock is off but clickable, and the knob gets 0 steps.
    const bool markerLockOn = hasMaterial && view.markers.enabled && n > 0;
    probeMarkerLock.setEnabled (hasMaterial && ! view.preparing && n > 0);
    probeMarkerLock.setToggleState (markerLockOn, juce::dontSendNotification);
    fragmentLengthLock.setEnabled (hasMaterial && ! view.preparing);
    fragmentLengthLock.setToggleState (view.markers.fragmentLocked, juce::dontSendNotification);

    // The fragment value itself has not changed, only its unit, so the field would not renew its
    // text on its own.
    if (view.markers.fragmentLocked != fragmentLockShown)
    {
        fragmentLockShown = view.markers.fragmentLocked;
        fragmentField.updateText();
        fragmentField.repaint();
    }

    probeKnob.setStepCount (markerLockOn ? n : 0);

    // A missing material keeps its name, so the user can see what is gone; the prompt appears only
    // for a slot that is neither filled nor missing.
    auto text = view.displayName;
    if (! hasMaterial && ! view.missing)
        text = "Drop material";
    switch (view.playbackState)
    {
        case MaterialSlot::bypassed: text << " (Bypassed)"; break;
        case MaterialSlot::muted: text << " (Muted)"; break;
        case MaterialSlot::solo: text << " (Solo)"; break;
        default: break;
    }
    if (view.preparing)
        text << " (Preparing...)";

    waveformWindow.setHasMaterial (hasMaterial);
    waveformWindow.setMissing (view.missing);
    // A muted layer is drawn like a bypassed one; the selector text above still tells the two
    // apart.
    waveformWindow.setBypassed (view.playbackState == MaterialSlot::bypassed || view.playbackState == MaterialSlot::muted);

    materialSelector.setText (text, false);

    static const char* const loopTexts[] { "OFF", "WRAP", "PING" };
    // The selected index is -1 when the box has no selection, and the clamp turns that into "OFF".
    loopAction.setValueText (loopTexts[juce::jlimit (0, 2, playStyleBox.getSelectedItemIndex())]);

    // Also available for missing or still preparing material, so such a slot can be emptied too.
    clearAction.setEnabled (hasMaterial || view.missing || view.preparing);

    waveformWindow.setMaterialLength (hasMaterial && view.material->asset != nullptr
                                          ? view.material->asset->buffer.getNumSamples()
                                          : 0);

    // Peaks are handed over only when the slot's revision changes; the frequent refreshes after
    // lock, marker and play style changes skip it.
    if (view.revision != shownRevision)
    {
        shownRevision = view.revision;
        if (hasMaterial)
            waveformWindow.setPeaks (view.material->overviewMinimum, view.material->overviewMaximum);
        else
            waveformWindow.setPeaks ({}, {});
    }

    syncing = true;
    syncTrimAndProbe();
    syncing = false;
    repaint();
}

void MaterialWorkbenchPanel::syncTrimAndProbe()
{
    waveformWindow.setTrimAndProbe ((float) normalisedPosition (trimStartSlider), (float) normalisedPosition (trimEndSlider),
                                    bindings.getProbeView());

    const auto view = processor.getMaterialSlotView (layer.index);
    const bool hasMaterial = view.material != nullptr;
    const int n = sectionCount (view.markers);
    const bool on = hasMaterial && view.markers.enabled && n > 0;
    probeKnob.setStepCount (on ? n : 0);
    probeMarkerLock.setEnabled (hasMaterial && ! view.preparing && n > 0);
    probeMarkerLock.setToggleState (on, juce::dontSendNotification);
}

// Starts from a fresh copy of the slot's markers and changes one flag, so the other lock and the
// markers themselves are carried over. The refresh then sets the buttons to what the processor
// holds, whether or not the commit was accepted.
void MaterialWorkbenchPanel::handleLockClicked (bool fragmentLock)
{
    auto markers = processor.getMaterialSlotView (layer.index).markers;
    if (fragmentLock)
        markers.fragmentLocked = fragmentLengthLock.getToggleState();
    else
        markers.enabled = probeMarkerLock.getToggleState();
    if (callbacks.commitMarkers)
        juce::ignoreUnused (callbacks.commitMarkers (layer, markers, currentMaterial, true));
    refreshFromProcessor();
}

// Shows a menu of one item named after the button. The answer arrives later: result is 0 when the
// menu is dismissed, and the panel may have been deleted by then, hence the checked pointer.
void MaterialWorkbenchPanel::showActionMenu (NalvoSettingAction& button, std::function<void()> action)
{
    StylizedMenu menu;
    menu.addItem (1, button.getName(), button.isEnabled(), false);
    juce::Component::SafePointer<MaterialWorkbenchPanel> safeThis (this);
    menu.showMenuAsync (StylizedMenu::optionsFor (&button), [safeThis, action = std::move (action)] (int result)
    {
        if (safeThis != nullptr && result == 1 && action)
            action();
    });
}

// Fixes the layer when the menu opens, like the Clear menu. Item id 3, "Ping Pong Loop", becomes
// mode 2. The choice goes through the bindings rather than the hidden box, which makes it a named
// undo step.
void MaterialWorkbenchPanel::showLoopMenu()
{
    auto menu = StylizedMenu::fromComboBox (playStyleBox);
    juce::Component::SafePointer<MaterialWorkbenchPanel> safeThis (this);
    menu.showMenuAsync (StylizedMenu::optionsFor (&loopAction), [safeThis, target = layer] (int result)
    {
        if (safeThis != nullptr && result >= 1)
            safeThis->bindings.setLoopMode (target, result - 1);
    });
}

//==============================================================================
void MaterialWorkbenchPanel::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const auto body = getBodyBounds();
    const float bodyW = (float) body.getWidth(), bodyH = (float) body.getHeight();

    nalvoui::drawSectionFrame (this, g, { 29, 0, std::max (0, w - 58), 24 }, "Material Workbench", 0.35f);

    g.setColour (nalvoui::background);
    g.fillRoundedRectangle (17.5f, 34.5f, std::max (0.0f, bodyW - 1.0f), std::max (0.0f, bodyH - 1.0f), 2.0f);
    {
        juce::Graphics::ScopedSaveState saved (g);
        // Leaves a gap of 58 pixels in the left outline, centred on the ornament. With a body
        // height of 200 the ornament spans y 117 to 151 and the gap 105 to 163, both around 134.
        // The saved state ends the clipping with this block.
        g.excludeClipRegion ({ 17, body.getHeight() / 2 + 5, 3, 58 });
        g.setColour (nalvoui::outline);
        g.drawRoundedRectangle (17.75f, 34.75f, std::max (0.0f, bodyW - 1.5f), std::max (0.0f, bodyH - 1.5f), 2.0f, 0.5f);
    }

    const auto strip = fieldStripBounds.toFloat();
    g.setColour (nalvoui::background);
    g.fillRoundedRectangle (strip, 2.0f);
    g.setColour (nalvoui::outline);
    g.drawRoundedRectangle (strip.getX() + 0.25f, strip.getY() + 0.25f, std::max (0.0f, strip.getWidth() - 0.5f),
                            std::max (0.0f, strip.getHeight() - 0.5f), 2.0f, 0.5f);
}

// Splits the body into an upper row and a field strip. At 617 x 236 the strip is { 25, 196, 584,
// 30 } and the upper row is 150 high, with the probe knob at x 43, the centre column from 117 to
// 535 and the magnify knob from 541. The min and max calls shrink parts to zero in a small panel
// instead of giving negative sizes.
void MaterialWorkbenchPanel::resized()
{
    const int W = getWidth(), H = getHeight();
    const int bodyH = std::max (0, std::max (0, H - 32) - 4);
    const int bodyW = std::max (0, W - 17);

    ornament.setBounds (0, bodyH / 2 + 17, 34, 34);

    const int cw = std::max (0, bodyW - 16);
    const int ch = std::max (0, bodyH - 16);
    const int stripH = std::min (30, ch);
    fieldStripBounds = { 25, 42 + ch - stripH, cw, stripH };
    const int upperH = (ch - stripH) - std::min (4, ch - stripH);

    const int gap = std::min (18, cw);
    const int rest = cw - gap;
    const int probeW = std::min (68, rest);
    probeKnob.setBounds (25 + gap, 42, probeW, upperH);

    // Needs the knob's new bounds, so it must follow the setBounds above; the lock is centred
    // vertically on the value text.
    const auto t = probeKnob.getValueTextBounds();
    probeMarkerLock.setBounds (probeKnob.getX() + probeKnob.getWidth() - 12, probeKnob.getY() + t.getY() + t.getHeight() / 2 - 6,
                               12, 12);

    const int rest2 = rest - probeW;
    const int magW = std::min (68, rest2);
    magnifyKnob.setBounds (25 + gap + probeW + rest2 - magW, 42, magW, upperH);

    const int mx = 25 + gap + probeW + 6;
    const int mw = std::max (0, rest2 - magW - 12);
    const int selH = std::min (16, upperH);
    const int clearW = std::min (18, mw);
    clearAction.setBounds (mx + mw - clearW, 42, clearW, selH);
    materialSelector.setBounds (mx, 42, mw - clearW, selH);
    waveformWindow.setBounds (mx, selH + 43, mw, std::max (0, upperH - selH - 2));

    const int sw = std::max (0, fieldStripBounds.getWidth() - 6);
    const int sh = std::max (0, fieldStripBounds.getHeight() - 2);
    // Must keep the order of the weights below, which are matched by index.
    juce::Component* fields[] { &gainField, &rootField, &loopAction, &fragmentField, &pitchField,
                                &panField, &directionField, &shapeField, &fadeInField, &fadeOutField };
    const float weights[] { 1.1f, 0.75f, 0.8f, 1.3f, 0.9f, 0.85f, 1.25f, 0.8f, 1.2f, 1.2f };
    double before = 0.0;
    // The weights add up to 10.15. Each field's right edge is computed like the next one's left
    // edge, so rounding leaves no gaps: with sw = 578 the first edge is 62.64, rounded to 63, and
    // the second 105.35, rounded to 105, giving widths of 63 and 42.
    for (int j = 0; j < 10; ++j)
    {
        const int x0 = params::roundHalfToEvenInt ((float) (sw * before / 10.15));
        before += weights[j];
        const int x1 = params::roundHalfToEvenInt ((float) (sw * before / 10.15));
        fields[j]->setBounds (fieldStripBounds.getX() + x0 + 3, fieldStripBounds.getY() + 1, x1 - x0, sh);
    }

    // Half the label area plus half the word's width is where a centred "FRAGMENT" ends, and the
    // lock goes 3 pixels further right. The word counts for at most the area a, which keeps the
    // lock near the field when it is narrow.
    const int a = std::max (0, std::max (0, fragmentField.getWidth() - 4) - 10);
    const int tw = (int) std::ceil (juce::Font (7.0f).getStringWidthFloat ("FRAGMENT"));
    fragmentLengthLock.setBounds (fragmentField.getX() + std::min (a, tw) / 2 + a / 2 + 3, fragmentField.getY() + 1, 10, 9);

    syncing = true;
    syncTrimAndProbe();
    syncing = false;
}
} // namespace nalvo
