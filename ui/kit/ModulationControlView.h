#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/params/ParameterRange.h"

namespace nalvo
{
class StylizedMenu;

/** What a binding tells its widget about the target's modulation ranges. The binding computes
    every field; widgets only read them. Compared before every repaint. */
struct ModulationDisplay
{
    float baseValue = 0.0f;    // the target's value, normalised
    float rangeStart = 0.0f;   // normalised position of base + rangeMinimum / depthScale
    float rangeEnd = 0.0f;     // the same for rangeMaximum
    float rangeMinimum = 0.0f; // focused route, in depth units
    float rangeMaximum = 0.0f;
    float depthScale = 1.0f;   // depth units per whole normalised range
    bool hasAssignment = false;
    bool inactive = false;
    bool inverted = false;
    bool bipolar = true;
    params::ParameterRange targetRange {};
    std::vector<std::pair<float, float>> otherRanges;   // depth units
    std::vector<std::pair<float, float>> otherSegments; // normalised, split where a range wraps
    std::vector<std::pair<float, float>> ownSegments;

    bool operator== (const ModulationDisplay& other) const;
    bool operator!= (const ModulationDisplay& other) const { return ! operator== (other); }
};

/** The interface of every modulatable widget, so that one binding can drive any of them.

    The binding fills the nine hooks and pushes a display and a live preview value; the widget
    turns its gestures into hook calls. An empty hook means the feature is unavailable and the
    widget behaves as a plain control. Message thread only. */
class ModulationControlView
{
public:
    enum class RangeMode : int
    {
        bipolar = 0,
        unipolar = 1
    };

    virtual ~ModulationControlView() = default;

    /** The widget itself. */
    virtual juce::Component& getComponent() = 0;
    /** Ends a Ctrl-drag in progress as if the mouse were released. */
    virtual void stopDrag() = 0;
    /** The target's maximum depth and the depth units per whole normalised range. */
    virtual void setModulationRange (float maxDepth, float depthScale) = 0;
    /** After a new display was stored. */
    virtual void displayChanged() {}
    /** After the preview value changed. */
    virtual void previewChanged (std::optional<float> value) { juce::ignoreUnused (value); }

    /** Stores the display unless it equals the stored one; then counts the revision, notifies
        and repaints the whole widget. */
    void setDisplay (ModulationDisplay newDisplay);
    /** Drops the stored display (the binding is going away) and repaints. */
    void clearDisplay();
    /** Stores the live value, clamped to 0..1 and snapped to 1/512; notifies only on change. */
    void setPreviewValue (std::optional<float> value);

    const std::optional<ModulationDisplay>& getDisplay() const noexcept { return display; }
    int getDisplayRevision() const noexcept { return displayRevision; }
    std::optional<float> getPreviewValue() const noexcept { return previewValue; }

    /** The preview value as stored: clamped and snapped to the nearest 1/512. */
    static float snapPreviewValue (float value) noexcept;

    // Hooks, filled by the binding.
    std::function<void (RangeMode)> setRangeMode;
    std::function<void (float)> setRange;
    std::function<void()> resetRange;
    std::function<void()> beginDrag;
    std::function<void()> endDrag;
    std::function<float()> getRange;
    std::function<void (StylizedMenu&)> menu;
    std::function<std::function<void (int)>()> captureMenuCommand;
    std::function<RangeMode()> getRangeMode;

private:
    std::optional<ModulationDisplay> display;
    int displayRevision = 0;
    std::optional<float> previewValue;
};
} // namespace nalvo
