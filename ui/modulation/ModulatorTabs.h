#pragma once

#include <functional>

#include "ui/modulation/ModEnginePanel.h"

namespace nalvo
{
/** One tab of the Mod Engine panel's tab row: a user modulator, or (slot 0) the six fixed
    sources together. A right press runs `onRightClick` and a Shift press `onShiftClick`
    instead of pressing the button; a plain click runs `onClick`. */
class ModEnginePanel::ModuleTab : public juce::TextButton
{
public:
    explicit ModuleTab (ModulatorHandle tabHandle);
    ~ModuleTab() override;

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    const ModulatorHandle handle;
    std::function<void()> onRightClick;
    std::function<void()> onShiftClick;
    ModulationNotifications::Subscription subscription;

private:
    JUCE_DECLARE_NON_COPYABLE (ModuleTab)
};
} // namespace nalvo
