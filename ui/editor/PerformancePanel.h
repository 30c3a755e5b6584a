#pragma once

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/editor/HeaderPanel.h"
#include "ui/kit/PanelFrame.h"

namespace nalvo
{
/** The right-hand panel of the editor, from top to bottom: the setup bar, the header, the
    material selector, the fracture engine and the grain cloud. It owns them and lays them out;
    the editor installs its callbacks in them through the accessors.

    The setup bar, the selector, the fracture engine and the grain cloud are not built yet: each
    is an empty frame at its final place, so the layout and the editor see the real geometry.
    Message thread only. */
class PerformancePanel : public PanelFrame
{
public:
    PerformancePanel();
    ~PerformancePanel() override;

    juce::Component& getSetupPanel() noexcept { return setupPanel; }
    HeaderPanel& getHeaderPanel() noexcept { return headerPanel; }
    juce::Component& getSelectorPanel() noexcept { return selectorPanel; }
    juce::Component& getFractureEnginePanel() noexcept { return fractureEnginePanel; }
    juce::Component& getGrainCloudPanel() noexcept { return grainCloudPanel; }

    /** Once per display frame: the animations of the selector and the grain cloud move on. */
    void updateFrame();

    /** Ends every drag gesture still open in the performance view, so that no host gesture
        outlives the controls; the editor calls it before it lets go of its attachments. */
    void endGestures();

    /** Where the five panels go in a performance panel of the given size, with the fracture
        engine panel at its first height (171) before it is fitted to its knobs. */
    struct Layout
    {
        juce::Rectangle<int> setup, header, selector, fractureEngine, grainCloud;
    };
    static Layout layoutFor (int width, int height) noexcept;

    void resized() override;

private:
    PanelFrame setupPanel { "SetupPanel" };
    HeaderPanel headerPanel;
    PanelFrame selectorPanel { "SelectorPanel" };
    PanelFrame fractureEnginePanel { "FractureEnginePanel" };
    PanelFrame grainCloudPanel { "GrainCloudPanel" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PerformancePanel)
};
} // namespace nalvo
