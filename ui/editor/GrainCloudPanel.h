#pragma once

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "modulation/ModulationModel.h"
#include "ui/editor/CloudControls.h"
#include "ui/editor/GrainCloudPanWidthBar.h"
#include "ui/editor/GrainCloudView.h"
#include "ui/editor/OutputLevelMeter.h"
#include "ui/kit/NalvoControlKnobContinuous.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/kit/PanelFrame.h"
#include "ui/modulation/ModulationSelection.h"

namespace nalvo
{
/** The lowest section of the performance view: the grain cloud view with its Macro X and Y
    sliders, the macro knobs M1 and M2, the name markers of the four macro sources, the output
    pan and width bar above the view and the output meter beside it.

    The markers follow the modulation model (each shows its source's user name and renames it
    when edited) and the editor's selection (the selected macro source lights up); clicks on a
    marker, a macro knob or a macro slider ask the editor to select that source. The editor
    attaches the controls to their parameters, sets `onMacroSelected` and calls
    `bindMacroNames` once. Message thread only. */
class GrainCloudPanel : public PanelFrame, public ModulationSelection::Listener
{
public:
    /** The macro source slots of the modulation model. */
    enum class MacroAxis : int
    {
        X = 0,
        Y = 1,
        M1 = 2,
        M2 = 3
    };

    using MacroMarker = CloudMacroMarker;
    static constexpr int numMacros = 4;

    GrainCloudPanel();
    ~GrainCloudPanel() override;

    /** Ties the markers to the model's macro names and the selection's highlight. A second call
        leaves the previous selection first. */
    void bindMacroNames (ModulationModel& model, ModulationSelection& selection);

    /** Ends every gesture still open on the panel's controls; run before the attachments go. */
    void endGestures();

    void refreshMacroName (int macro);
    void commitMacroName (int macro);

    // ModulationSelection::Listener
    void selectedSourceChanged() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;

    /** A knob's dial centre in panel coordinates. */
    juce::Point<float> dialCentreOf (const NalvoControlKnobBase& knob) const;

    std::function<void (MacroAxis)> onMacroSelected;
    std::function<void (int, const juce::String&)> onMacroRenamed;

private:
    ModulationSelection* selection = nullptr;
    ModulationModel* model = nullptr;

public:
    std::array<MacroMarker, numMacros> macroMarkers;

private:
    std::array<ModulationNotifications::Subscription, numMacros> macroSubscriptions;

public:
    NalvoControlKnobContinuous macro1Knob { "M1" };
    NalvoControlKnobContinuous macro2Knob { "M2" };
    juce::Slider globalWidthSlider;
    juce::Slider globalPanSlider;
    CloudTickSlider macroXSlider { "Macro X", juce::Slider::LinearHorizontal };
    CloudTickSlider macroYSlider { "Macro Y", juce::Slider::LinearVertical };
    GrainCloudView cloudView { macroXSlider, macroYSlider };
    GrainCloudPanWidthBar panWidthBar { globalPanSlider, globalWidthSlider };
    OutputLevelMeter outputMeter { OutputLevelMeter::Role::Output };

private:
    void selectMacro (MacroAxis axis);
    void paintOverlay (juce::Graphics&);

    // The overlay's shapes, rebuilt on resize: tabs and the stroked outlines in panel coordinates.
    juce::Path barTab, viewTab, outlinePath;
    juce::Path backgroundPath;
    const juce::Font captionFont { 7.0f, juce::Font::plain };
    const juce::Font macroCaptionFont { 8.0f, juce::Font::bold };
    LiveCanvas overlay;
    std::array<juce::Colour, 3> overlayColours {};
    bool overlayStale = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrainCloudPanel)
};
} // namespace nalvo
