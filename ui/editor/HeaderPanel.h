#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ContextButton.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
/** The emblem strip of the performance view. Its bottom strip holds the instance-colour
    ornament (click: new random accent colour, right click: none) and the wing toggle that
    shows or hides the control panel. It only forwards these gestures; the editor fills the
    callbacks, and an empty callback makes its gesture do nothing. Message thread only. */
class HeaderPanel : public PanelFrame
{
public:
    /** The ornament's hit area: paints nothing, answers left and right clicks. */
    class ColourOrnamentButton : public ContextButton<juce::Button>
    {
    public:
        ColourOrnamentButton();
        void paintButton (juce::Graphics&, bool, bool) override {}
    };

    /** On while the control panel is shown; a click only reports, the editor sets the state. */
    class WingToggle : public juce::Button
    {
    public:
        WingToggle();

        /** The chevron for a button size: its point faces right while the panel is shown. */
        static juce::Path chevronPath (float width, float height, bool shown);

        void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    };

    HeaderPanel();

    std::function<void()> onToggleControlPanel;
    std::function<void()> onNewInstanceColour;
    std::function<void()> onClearInstanceColour;

    void setOnToggleControlPanel (std::function<void()> callback) { onToggleControlPanel = std::move (callback); }
    void setOnNewInstanceColour (std::function<void()> callback) { onNewInstanceColour = std::move (callback); }
    void setOnClearInstanceColour (std::function<void()> callback) { onClearInstanceColour = std::move (callback); }

    /** Sets the toggle without notification and its tooltip. */
    void setControlPanelShown (bool shown);

    ColourOrnamentButton& getOrnament() noexcept { return ornament; }
    WingToggle& getWingToggle() noexcept { return wingToggle; }

    void resized() override;
    void paint (juce::Graphics&) override;

private:
    ColourOrnamentButton ornament;
    WingToggle wingToggle;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeaderPanel)
};
} // namespace nalvo
