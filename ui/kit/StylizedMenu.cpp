/*
 * Gives popup menus, tooltips and scroll bars one common look. Each menu and tooltip window points
 * at a single shared look-and-feel, whose two item callbacks meet in `drawItem`. The options built
 * by `optionsFor` carry the target component through to that painter, which uses it to resolve the
 * accent colours. Tooltips are laid out twice, once to size the window and once to paint it, with
 * matching padding.
 */
#include "ui/kit/StylizedMenu.h"

#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
StylizedMenu::StylizedMenu()
{
    setLookAndFeel (&NalvoPopupMenuLookAndFeel::getInstance());
}

juce::PopupMenu::Options StylizedMenu::optionsFor (juce::Component* target, std::optional<juce::Point<int>> screenPosition)
{
    const auto anchor = screenPosition.has_value() ? *screenPosition
                                                   : juce::Desktop::getInstance().getMainMouseSource().getScreenPosition().roundToInt();

    // The order matters: setting the target component also sets the target area to that
    // component's bounds. The 1 by 1 area at the anchor must come afterwards to replace it, so
    // that the menu opens at the pointer.
    return juce::PopupMenu::Options()
        .withTargetComponent (target)
        .withTargetScreenArea ({ anchor.x, anchor.y, 1, 1 })
        .withStandardItemHeight (18);
}

StylizedMenu StylizedMenu::fromComboBox (const juce::ComboBox& comboBox)
{
    StylizedMenu menu;
    const int selected = comboBox.getSelectedItemIndex();

    for (int index = 0; index < comboBox.getNumItems(); ++index)
    {
        const int id = comboBox.getItemId (index);
        // Ids are the item's index plus 1, because a menu returns 0 when dismissed. The third item
        // therefore answers 3, whatever its id in the combo box, and a caller subtracts 1 to get
        // the index. With nothing selected the index is -1 and no item is ticked.
        menu.addItem (index + 1, comboBox.getItemText (index), comboBox.isItemEnabled (id), index == selected);
    }

    return menu;
}

//==============================================================================
NalvoPopupMenuLookAndFeel& NalvoPopupMenuLookAndFeel::getInstance()
{
    // Built on first use and shared by all callers, so it outlives the menus that point to it.
    static NalvoPopupMenuLookAndFeel instance;
    return instance;
}

void NalvoPopupMenuLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    nalvoui::fillAndOutline (g, { 0.0f, 0.0f, (float) width, (float) height }, true, true, nalvoui::outline);
}

void NalvoPopupMenuLookAndFeel::drawPopupMenuItemWithOptions (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                              bool isHighlighted, const juce::PopupMenu::Item& item,
                                                              const juce::PopupMenu::Options& options)
{
    // An entry with id 0 shows the arrow even if its submenu is empty; one with its own id needs
    // at least one item in it.
    const auto hasSubMenu = item.subMenu != nullptr && (item.itemID == 0 || item.subMenu->getNumItems() > 0);
    // A default-constructed colour means that the item has none of its own, so a null pointer is
    // passed.
    drawItem (g, options.getTargetComponent(), area, item.isSeparator, item.isEnabled, isHighlighted, item.isTicked,
              hasSubMenu, item.text, item.colour != juce::Colour() ? &item.colour : nullptr);
}

void NalvoPopupMenuLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                                   bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                                   const juce::String& text, const juce::String&, const juce::Drawable*,
                                                   const juce::Colour* textColour)
{
    // This callback receives no options, so there is no target component to resolve the accent
    // from. The shortcut text and the icon are not drawn.
    drawItem (g, nullptr, area, isSeparator, isActive, isHighlighted, isTicked, hasSubMenu, text, textColour);
}

void NalvoPopupMenuLookAndFeel::drawItem (juce::Graphics& g, const juce::Component* component, juce::Rectangle<int> area,
                                          bool isSeparator, bool isEnabled, bool isHighlighted, bool isTicked,
                                          bool hasSubMenu, const juce::String& text, const juce::Colour* itemColour)
{
    const int x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    const auto accent = nalvoui::accentColourFor (component, nalvoui::accent);

    if (isSeparator)
    {
        // The line is inset by 6 pixels at each side, so an area 12 pixels wide or less gets none.
        if ((float) (x + w - 6) > (float) (x + 6))
        {
            g.setColour (nalvoui::outline.withAlpha (0.45f));
            g.fillRect ((float) (x + 6), (float) (y + h / 2), (float) (w - 12), 1.0f);
        }

        return;
    }

    if (isHighlighted && isEnabled)
    {
        g.setColour (accent.withAlpha (0.18f));
        g.fillRoundedRectangle ((float) x + 3.0f, (float) y + 1.0f, (float) juce::jmax (w - 6, 0),
                                (float) juce::jmax (h - 2, 0), 2.0f);
        g.setColour (accent.withAlpha (0.58f));
        // The half-pixel offset puts the 1 pixel border's outer edge on the edge of the fill. In a
        // row 115 pixels wide at x 0, both reach from 3 to 112.
        g.drawRoundedRectangle ((float) x + 3.5f, (float) y + 1.5f, (float) juce::jmax (w - 7, 0),
                                (float) juce::jmax (h - 3, 0), 2.0f, 1.0f);
    }

    if (isTicked)
    {
        g.setColour (nalvoui::accentColourFor (component, nalvoui::accentBright).withAlpha (0.88f));
        g.fillEllipse ((float) x + 10.0f, (float) y + (float) h / 2.0f - 2.0f, 4.0f, 4.0f);
    }

    auto colour = isEnabled ? nalvoui::neutralColourFor (component, nalvoui::text)
                            : nalvoui::accentColourFor (component, nalvoui::accentDim);

    if (itemColour != nullptr)
        colour = juce::Colour (itemColour->getRed(), itemColour->getGreen(), itemColour->getBlue(), colour.getAlpha());

    const int t = juce::jmax (w - 20, 0);
    // Normally the text starts 20 pixels in, which leaves the tick dot its own gutter. A row 115
    // wide gives `t` 95 and `m` 10, so the text is 85 wide. In a row 25 wide both are 5 and the
    // text width is 0, never negative.
    const int m = juce::jmin (t, 10);
    g.setColour (colour.withAlpha (isEnabled ? 0.92f : 0.45f));
    g.setFont (juce::Font (10.0f, juce::Font::plain));
    g.drawFittedText (text, x + 10 + m, y, t - m, juce::jmax (h, 0), juce::Justification::centredLeft, 1);

    if (hasSubMenu)
    {
        const float right = (float) (x + w);
        const float middle = (float) y + (float) (h / 2);
        juce::Path arrow;
        arrow.startNewSubPath (right - 15.0f, middle - 4.0f);
        arrow.lineTo (right - 10.0f, middle);
        arrow.lineTo (right - 15.0f, middle + 4.0f);
        g.setColour (accent.withAlpha (0.82f));
        g.strokePath (arrow, juce::PathStrokeType (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
}

// Estimates the width from the character count instead of measuring the font, and ignores the
// standard height it is offered. 16 characters give 113, raised to 115; 17 give 118.
void NalvoPopupMenuLookAndFeel::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int,
                                                           int& idealWidth, int& idealHeight)
{
    idealHeight = isSeparator ? 5 : 18;
    // The product is taken in single precision before truncation, as the item widths rely on.
    const float product = 5.2f * (float) text.length();
    idealWidth = juce::jmax (115, 30 + (int) product);
}

// Used for both measuring and painting, so the font and the wrapping rule cannot drift apart
// between the two.
juce::TextLayout NalvoPopupMenuLookAndFeel::layoutTip (const juce::String& text, float wrapWidth)
{
    juce::AttributedString attributed;
    attributed.setJustification (juce::Justification::centredLeft);
    attributed.setWordWrap (juce::AttributedString::byWord);
    attributed.append (text, juce::Font (10.0f, juce::Font::plain), nalvoui::text);

    juce::TextLayout layout;
    layout.createLayout (attributed, wrapWidth);
    return layout;
}

juce::Rectangle<int> NalvoPopupMenuLookAndFeel::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                                                  juce::Rectangle<int> parentArea)
{
    // Text wraps at 260 pixels, or earlier in a narrow parent: one 200 wide allows 184.
    const auto wrapWidth = (float) juce::jmax (1, juce::jmin (parentArea.getWidth() - 16, 260));
    const auto layout = layoutTip (tipText, wrapWidth);

    // Sits 12 pixels right of and 18 below the pointer, then moves back inside the parent if it
    // would stick out. The extra 16 and 10 are padding, 8 at each side and 5 above and below.
    return juce::Rectangle<int> (screenPos.x + 12, screenPos.y + 18, (int) std::ceil (layout.getWidth()) + 16,
                                 (int) std::ceil (layout.getHeight()) + 10)
        .constrainedWithin (parentArea);
}

void NalvoPopupMenuLookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    drawPopupMenuBackground (g, width, height);
    // Taking the 16 off again gives the rounded-up width of the measured text. Change this padding
    // together with the sizes in `getTooltipBounds`, or lines may wrap differently from what was
    // measured.
    const auto layout = layoutTip (text, (float) juce::jmax (width - 16, 1));
    layout.draw (g, { 8.0f, 5.0f, (float) (width - 16), (float) (height - 10) });
}

//==============================================================================
ControlTooltips::ControlTooltips (juce::Component* parent, int delayMilliseconds)
    : juce::TooltipWindow (parent, delayMilliseconds)
{
    setLookAndFeel (&NalvoPopupMenuLookAndFeel::getInstance());
}

ControlTooltips::~ControlTooltips()
{
    // Detaches the shared look before the base window is torn down.
    setLookAndFeel (nullptr);
}

juce::String ControlTooltips::getTipFor (juce::Component& component)
{
    // On Linux a process counts as foreground only while one of its windows has the keyboard
    // focus; a window embedded in a host shows its tips whenever the pointer is over it.
    const bool embedded = ! juce::JUCEApplicationBase::isStandaloneApp();

    // A held mouse button hides tips so that they do not cover a control during a drag. The
    // foreground test applies to the standalone application alone.
    if (! tooltipsEnabled || juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown()
        || component.isCurrentlyBlockedByAnotherModalComponent() || ! (embedded || juce::Process::isForegroundProcess()))
        return {};

    return findTipInHierarchy (component);
}

// Walks from the component under the pointer up through its parents and returns the first tip that
// is not empty.
juce::String ControlTooltips::findTipInHierarchy (juce::Component& component)
{
    for (auto* c = &component; c != nullptr; c = c->getParentComponent())
    {
        if (auto* client = dynamic_cast<juce::TooltipClient*> (c))
        {
            const auto tip = client->getTooltip();

            if (tip.isNotEmpty())
                return tip;
        }

        // A button or slider without a tip ends the search, so it does not show its panel's tip as
        // if it were its own. The test comes after the tip lookup, so a control's own tip still
        // wins.
        if (dynamic_cast<juce::Button*> (c) != nullptr || dynamic_cast<juce::Slider*> (c) != nullptr)
            return {};
    }

    return {};
}

//==============================================================================
void NalvoScrollBarLookAndFeel::drawScrollbar (juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width,
                                               int height, bool isScrollbarVertical, int thumbStartPosition,
                                               int thumbSize, bool isMouseOver, bool isMouseDown)
{
    const auto accent = nalvoui::accentColourFor (&bar, nalvoui::accent);
    // The half pixel centres the 1 pixel track on a pixel. A vertical bar at x 0 and 8 wide has
    // its centre at 4.5, and the thumb covers 3 to 6.
    const float centre = (float) (isScrollbarVertical ? x + width / 2 : y + height / 2) + 0.5f;

    g.setColour (accent.withAlpha (0.1f));

    if (isScrollbarVertical)
        g.drawLine (centre, (float) y, centre, (float) (y + height), 1.0f);
    else
        g.drawLine ((float) x, centre, (float) (x + width), centre, 1.0f);

    // With no thumb to show, the faint track is all that is painted.
    if (thumbSize < 1)
        return;

    // Pressed is tested before hover, since both can be true at once.
    g.setColour (accent.withAlpha (isMouseDown ? 0.95f : (isMouseOver ? 0.75f : 0.45f)));

    if (isScrollbarVertical)
        g.fillRect (centre - 1.5f, (float) thumbStartPosition, 3.0f, (float) thumbSize);
    else
        g.fillRect ((float) thumbStartPosition, centre - 1.5f, (float) thumbSize, 3.0f);
}
} // namespace nalvo
