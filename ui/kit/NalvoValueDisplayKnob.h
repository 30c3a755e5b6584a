#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
/** A read-only value readout in a box, with an optional frame and a right-click callback. */
class NalvoValueDisplayKnob : public juce::Component, public juce::SettableTooltipClient
{
public:
    explicit NalvoValueDisplayKnob (juce::String name);

    /** Repaints only when the text changes. */
    void setText (const juce::String& newText);
    const juce::String& getText() const noexcept { return text; }

    void setFrameVisible (bool shouldBeVisible);
    void setCutoutStyle (bool shouldUseCutout);
    bool isFrameVisible() const noexcept { return frameVisible; }
    bool usesCutoutStyle() const noexcept { return cutoutStyle; }

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;

    std::function<void (const juce::MouseEvent&)> onRightClick;

private:
    juce::String text;
    bool cutoutStyle = false;
    bool frameVisible = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoValueDisplayKnob)
};
} // namespace nalvo
