#pragma once

#include "ui/modulation/ModEnginePanel.h"
#include "ui/modulation/ModulationRangeControl.h"

namespace nalvo
{
/** One route of the Mod Engine panel's list: its name (the target in the TARGETS view, the
    source in the SOURCES view), the values the range reaches, a range strip and the clear,
    polarity and bypass buttons. A press anywhere on it selects; a right press opens its menu.
    Its handle is fixed at construction: once the source is gone every action is a no-op. */
class ModEnginePanel::AssignmentRow : public juce::Component
{
public:
    AssignmentRow (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model,
                   ModulationSelection& selection, ModulationAssignment assignment, ModulatorHandle handle,
                   bool sourcesView);
    ~AssignmentRow() override;

    /** Re-reads name, texts, alphas and the polarity sign from the range strip's display. */
    void refresh();

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    /** The row's menu, as offered on a right press. */
    StylizedMenu makeMenu() const;
    /** What a menu answer does, for a row whose panel may be gone by then. */
    static void applyMenuResult (juce::Component::SafePointer<ModEnginePanel> panel, ModulationModel& model,
                                 ModulationAssignment assignment, ModulatorHandle handle, int result);

    ModulationAssignment getAssignment() const noexcept { return assignment; }
    ModulatorHandle getHandle() const noexcept { return handle; }
    ModulationRangeControl& getRangeControl() noexcept { return rangeControl; }
    const juce::String& getMinText() const noexcept { return minText; }
    const juce::String& getMaxText() const noexcept { return maxText; }

private:
    bool handleIsValid() const;
    juce::Colour valueColour() const;

    ModulationModel& model;
    ModulationSelection& selection;
    const ModulationAssignment assignment;
    const ModulatorHandle handle;

public:
    const bool sourcesView;
    bool highlighted = false;

private:
    ModulationRangeControl rangeControl;
    juce::String minText, maxText;

public:
    NalvoSettingAction clearButton { "Clear" };
    NalvoSettingAction polarityButton { "Polarity" };
    NalvoSettingAction bypassButton { "Bypass" };

private:
    JUCE_DECLARE_NON_COPYABLE (AssignmentRow)
};
} // namespace nalvo
