#pragma once

#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
/** A popup menu already bound to the kit's look. Every context and choice menu is one.

    Call order: build one, add items with result ids from 1 (0 means dismissed), show it
    with `showMenuAsync (StylizedMenu::optionsFor (target), callback)`; the callback checks
    through a weak reference that its component still exists. */
class StylizedMenu : public juce::PopupMenu
{
public:
    StylizedMenu();

    /** The options every menu is shown with: target set, target area the 1 x 1 rectangle
        at the screen position (the mouse position when none is given), items 18 high. */
    static juce::PopupMenu::Options optionsFor (juce::Component* target,
                                                std::optional<juce::Point<int>> screenPosition = std::nullopt);

    /** One item per combo item, in order: id = index + 1, the item's text and enabled flag,
        ticked for the selected index. Headings and separators are not copied. */
    static StylizedMenu fromComboBox (const juce::ComboBox& comboBox);
};

/** The look of menus and tooltips; one shared instance per module. */
class NalvoPopupMenuLookAndFeel : public juce::LookAndFeel_V4
{
public:
    static NalvoPopupMenuLookAndFeel& getInstance();

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;
    void drawPopupMenuItemWithOptions (juce::Graphics&, const juce::Rectangle<int>& area, bool isHighlighted,
                                       const juce::PopupMenu::Item& item,
                                       const juce::PopupMenu::Options& options) override;
    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override;

    juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                           juce::Rectangle<int> parentArea) override;
    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

    /** The item drawer behind both item entries; `component` decides the colour resolution. */
    static void drawItem (juce::Graphics&, const juce::Component* component, juce::Rectangle<int> area,
                          bool isSeparator, bool isEnabled, bool isHighlighted, bool isTicked, bool hasSubMenu,
                          const juce::String& text, const juce::Colour* itemColour);

    /** The tip text laid out at the given wrap width. */
    static juce::TextLayout layoutTip (const juce::String& text, float wrapWidth);
};

/** The editor's tooltip window: a tip shows only when enabled, with no mouse button held,
    not blocked by a modal component and with the process in front. */
class ControlTooltips : public juce::TooltipWindow
{
public:
    explicit ControlTooltips (juce::Component* parent, int delayMilliseconds = 650);
    ~ControlTooltips() override;

    juce::String getTipFor (juce::Component&) override;

    /** The walk up from a component: the first non-empty tip of a tooltip client; a button or
        slider without one ends the walk with no tip. */
    static juce::String findTipInHierarchy (juce::Component& component);

    bool tooltipsEnabled = true;
};

/** Thin themed scroll bars without arrow buttons. */
class NalvoScrollBarLookAndFeel : public juce::LookAndFeel_V4
{
public:
    bool areScrollbarButtonsVisible() override { return false; }
    void drawScrollbar (juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                        int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown) override;
};
} // namespace nalvo
