#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
/** The small round toggle of the workbench's two locks. Every click flips the toggle state
    before the click handler runs; the owner sets the tooltip, the handler, the enabled state
    and the toggle state. */
class MaterialLockButton : public juce::Button
{
public:
    explicit MaterialLockButton (const juce::String& name);

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};
} // namespace nalvo
