#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "state/LibraryListing.h"
#include "ui/kit/KitIcons.h"
#include "ui/kit/StylizedMenu.h"

namespace nalvo
{
/** The name field of a preset, material or shape slot: "<" name ">" and an optional save button.

    Knows nothing about libraries: a click on the name (or a right click anywhere) asks the owner
    for the menu, the arrows, the wheel and dragging on the name report steps, and the owner
    answers, usually with `showLibraryMenu` over a `LibraryListing`'s items. Message thread only. */
class LibraryItemSelector : public juce::Component, public juce::SettableTooltipClient
{
public:
    explicit LibraryItemSelector (const juce::String& name);

    std::function<void()> onMenuRequested;
    std::function<void()> onButtonClicked;
    /** -1 previous, +1 next. */
    std::function<void (int)> onStep;

    /** Stores and repaints when either differs; a marked text gets "*" and lights the save glyph. */
    void setText (const juce::String& newText, bool isMarked);
    const juce::String& getText() const noexcept { return text; }
    bool isMarked() const noexcept { return marked; }

    /** The screen position of the click that asked for the menu; set only while onMenuRequested runs. */
    const std::optional<juce::Point<int>>& getMenuAnchor() const noexcept { return menuAnchor; }

    /** Shows the library menu at this selector and returns at once. Empty callbacks disable
        (Save, Import) or omit (Init) their items. */
    void showLibraryMenu (std::vector<LibraryItem> items, const juce::File& current,
                          std::function<void (juce::File)> onPick, std::function<void()> onSave,
                          std::function<void()> onImport, std::function<void()> onInit, LibraryContent content);

    /** The menu `showLibraryMenu` shows, with material and shape folder levels first removed
        from the items' categories (the items are changed in place). Item ids: 1 "Save...",
        2 "Import...", 3 "INIT MATERIAL STUDY", 100 + index of an item. */
    static StylizedMenu buildLibraryMenu (std::vector<LibraryItem>& items, const juce::File& current, bool canSave,
                                          bool canImport, bool canInit, LibraryContent content);

    struct MenuCallbacks
    {
        std::function<void (juce::File)> onPick;
        std::function<void()> onSave, onImport, onInit;
    };

    /** What a menu result does, for a selector that still exists. */
    static void applyLibraryMenuResult (juce::Component::SafePointer<LibraryItemSelector> selector,
                                        const std::vector<LibraryItem>& items, const MenuCallbacks& callbacks,
                                        int result);

    struct Layout
    {
        nalvoui::StepperFieldLayout field;
        juce::Rectangle<int> button;
    };

    /** Arrow, name and button boxes for the current size. */
    Layout getLayout() const;

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

private:
    juce::String text;
    std::optional<juce::Point<int>> menuAnchor;
    bool marked = false;

public:
    /** Owners set these directly: a save button right of the field, and the small variant. */
    bool showButton = false;

private:
    bool nameArmed = false;

public:
    bool compact = false;

private:
    int dragSteps = 0;

    void openMenu (const juce::MouseEvent&);
    void step (int direction);
};
} // namespace nalvo
