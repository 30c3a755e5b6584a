/*
 * Builds, lays out and paints the quick-start overlay, and keeps track of whether it has been
 * shown in this process. Buttons, dots and arrow keys all go through showPage, which clamps the
 * index, updates the controls and repaints. The card geometry is computed from the panel size by
 * one helper, so layout and painting agree, while resized stores the content and footer areas that
 * paint uses. Pages are pictures when at least one embedded image decodes and built-in texts
 * otherwise. Startup code asks claimStartupShow first, whereas show opens the guide regardless of
 * earlier showings.
 */
#include "ui/editor/TutorialPanel.h"

#include "plugin/EmbeddedImages.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// Shared by all panels in the process. Both show and claimStartupShow set it and nothing resets
// it, so the startup guide is offered at most once per process.
bool shownThisProcess = false;

// Resource names as BinaryData knows them, in page order.
constexpr const char* builtInImageNames[] = { "_01modulation_png", "_02workbench_png", "_03fracture_png",
                                              "_04graincloud_png", "_05conduit_png" };

struct CardLayout
{
    juce::Rectangle<int> card, inner;
};

// Keeps at least 24 pixels around the card until it reaches 860 by 610, then centres it. A panel
// of 1000 by 700 gives a card at (70, 45) and an inner area at (94, 69) of 812 by 562. The inner
// size stops at zero in very small panels.
CardLayout cardLayout (int w, int h)
{
    const int cw = juce::jmin (w - 48, 860);
    const int ch = juce::jmin (h - 48, 610);
    const int x = w / 2 - cw / 2, y = h / 2 - ch / 2;
    return { { x, y, cw, ch }, { x + 24, y + 24, juce::jmax (0, cw - 48), juce::jmax (0, ch - 48) } };
}
} // namespace

TutorialPanel::PageDot::PageDot (int index) : juce::Button ("Tutorial page " + juce::String (index + 1))
{
    // Clicking a dot should not take keyboard focus from the panel, whose keyPressed handles the
    // arrow keys and Escape.
    setWantsKeyboardFocus (false);
}

void TutorialPanel::PageDot::paintButton (juce::Graphics& g, bool highlighted, bool)
{
    // The current page's dot is strongest, and hovering brightens the others. The dot stays 6
    // pixels wide whatever the bounds, so the whole cell around it is the click target.
    const float alpha = getToggleState() ? 0.95f : (highlighted ? 0.65f : 0.28f);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent).withAlpha (alpha));
    g.fillEllipse (juce::Rectangle<float> (6.0f, 6.0f).withCentre (getLocalBounds().toFloat().getCentre()));
}

//==============================================================================
TutorialPanel::TutorialPanel (std::vector<TutorialPage> pagesToShow, bool tooltipsEnabled, bool showOnStartup,
                              TogglesChanged callback)
    : onTogglesChanged (std::move (callback)), pages (std::move (pagesToShow))
{
    // show relies on this by passing an empty list. createBuiltInPages returns at least one page,
    // so the panel has a page to show from here on.
    if (pages.empty())
        pages = createBuiltInPages();

    setName ("NALVO tutorial");
    setWantsKeyboardFocus (true);

    previousButton.setName ("Previous tutorial page");
    previousButton.setTooltip ("Previous tutorial page");
    nextButton.setName ("Next tutorial page");
    nextButton.setTooltip ("Next tutorial page");
    closeButton.setName ("Close tutorial");

    for (auto* button : { &previousButton, &nextButton, &closeButton })
        addAndMakeVisible (button);

    // No range check is needed here, because showPage clamps the index.
    previousButton.onClick = [this] { showPage (currentPage - 1); };
    nextButton.onClick = [this] { showPage (currentPage + 1); };
    closeButton.onClick = [this] { close (nullptr); };

    // Set silently, so opening the guide does not report a toggle change.
    tooltipsToggle.setToggleState (tooltipsEnabled, juce::dontSendNotification);
    startupToggle.setToggleState (showOnStartup, juce::dontSendNotification);
    applyToggleColours();

    for (auto* toggle : { &tooltipsToggle, &startupToggle })
    {
        // The click flips the state before onClick runs, so reportToggles reads the new value.
        toggle->setClickingTogglesState (true);
        toggle->onClick = [this] { reportToggles(); };
        addAndMakeVisible (toggle);
    }

    for (int i = 0; i < (int) pages.size(); ++i)
    {
        auto dot = std::make_unique<PageDot> (i);
        // The index is captured by value, which ties each dot to its own page after the loop has
        // moved on.
        dot->onClick = [this, i] { showPage (i); };
        addAndMakeVisible (*dot);
        pageDots.push_back (std::move (dot));
    }

    // Must come after the dots are created, since it marks the first one and sets the state of the
    // navigation buttons.
    showPage (0);
}

TutorialPanel::~TutorialPanel() = default;

void TutorialPanel::reportToggles()
{
    if (onTogglesChanged)
        onTogglesChanged (tooltipsToggle.getToggleState(), startupToggle.getToggleState());
}

void TutorialPanel::showPage (int index)
{
    const int count = (int) pages.size();
    // With five pages, -1 becomes 0 and 7 becomes 4. The inner limit keeps the range valid for an
    // empty list.
    currentPage = juce::jlimit (0, juce::jmax (0, count - 1), index);

    previousButton.setEnabled (currentPage > 0);
    nextButton.setEnabled (currentPage + 1 < count);

    // Silent on purpose: a notification would run the dot's onClick and enter showPage again.
    for (int i = 0; i < (int) pageDots.size(); ++i)
        pageDots[(size_t) i]->setToggleState (i == currentPage, juce::dontSendNotification);

    repaint();
}

std::vector<TutorialPage> TutorialPanel::createBuiltInPages()
{
    std::vector<TutorialPage> result;

    for (const auto* name : builtInImageNames)
    {
        int size = 0;
        const auto* data = BinaryData::getNamedResource (name, size);

        // A missing or undecodable picture is skipped, so the guide can have fewer pages than
        // there are names, and later pages move up.
        if (data == nullptr || size < 5)
            continue;

        // The cache keys on the data, so every panel shares one decoded copy.
        if (auto image = juce::ImageCache::getFromMemory (data, size); image.isValid())
            result.push_back ({ {}, {}, image });
    }

    // A single decoded picture is enough to leave out the text pages; the two kinds are not mixed.
    if (! result.empty())
        return result;

    return {
        { "Add modulation",
          "Select a modulator, then Ctrl-drag a parameter to adjust its modulation range.\n\n"
          "Targets lists destinations for the selected modulator. Sources lists the modulators affecting the "
          "last-touched parameter. Use these lists to tune each assignment. Shift or Command fine-tunes values.",
          {} },
        { "Explore NALVO",
          "Choose a preset in the top bar and play a MIDI note.\n\n"
          "Drop a sample into the Material Workbench to make it your own. Select a layer to edit its sample "
          "region and grain settings.",
          {} },
        { "Shape the grains",
          "Probe moves the magnified region within the trimmed sample. Magnify zooms into a smaller region for "
          "grain playback.\n\n"
          "Fragment sets grain duration; Pitch shifts it in semitones. The Fracture controls on the right offset "
          "these settings across all layers.",
          {} },
    };
}

void TutorialPanel::show (juce::Component& anchor, bool tooltipsEnabled, bool showOnStartup, TogglesChanged callback)
{
    // Marked here as well, so opening the guide by hand also uses up the startup showing.
    shownThisProcess = true;
    NalvoOverlayHost::show (new TutorialPanel ({}, tooltipsEnabled, showOnStartup, std::move (callback)), anchor);
}

bool TutorialPanel::claimStartupShow (bool wanted)
{
    if (shownThisProcess)
        return false;

    // The first call uses up the claim even when the guide is not wanted: after claimStartupShow
    // (false), a later claimStartupShow (true) returns false.
    shownThisProcess = true;
    return wanted;
}

bool TutorialPanel::wasShownThisProcess()
{
    return shownThisProcess;
}

//==============================================================================
void TutorialPanel::applyToggleColours()
{
    // The accent is looked up through this component, so the result can change with the panel's
    // parent. That is why the colours are applied again after construction.
    const auto tick = nalvoui::accentColourFor (this, nalvoui::accent);

    for (auto* toggle : { &tooltipsToggle, &startupToggle })
    {
        toggle->setColour (juce::ToggleButton::textColourId, nalvoui::text);
        toggle->setColour (juce::ToggleButton::tickColourId, tick);
        toggle->setColour (juce::ToggleButton::tickDisabledColourId, nalvoui::outline);
    }
}

void TutorialPanel::lookAndFeelChanged()
{
    // The toggles hold fixed colours from setColour, which would stay as they were after a theme
    // change unless set again.
    applyToggleColours();
}

void TutorialPanel::parentHierarchyChanged()
{
    // The instance colour comes from the editor, which is known only once the panel is shown.
    applyToggleColours();
}

juce::Rectangle<int> TutorialPanel::getCardBounds() const
{
    return cardLayout (getWidth(), getHeight()).card;
}

void TutorialPanel::resized()
{
    // Each strip is cut from what is left, so the order of the cuts is the order on screen:
    // toggles at the very bottom, the footer above them, then the navigation row. When height runs
    // out, the strips cut first keep theirs and the content shrinks first. At 1000 by 700 the
    // content area is 812 by 424, starting at y 109.
    auto area = cardLayout (getWidth(), getHeight()).inner;
    const int innerWidth = area.getWidth();

    auto closeRow = area.removeFromTop (28);
    closeButton.setBounds (closeRow.removeFromRight (72));
    area.removeFromTop (12);

    auto toggles = area.removeFromBottom (28);
    tooltipsToggle.setBounds (toggles.removeFromLeft (innerWidth / 2));
    startupToggle.setBounds (toggles);

    footerArea = area.removeFromBottom (26);

    auto navigation = area.removeFromBottom (36);
    previousButton.setBounds (navigation.removeFromLeft (44));
    nextButton.setBounds (navigation.removeFromRight (44));

    // Also protects the division by count below.
    if (! pageDots.empty())
    {
        const int count = (int) pageDots.size();
        // Cells are at most 24 wide and shrink to fit: five dots in a row of 724 take 120 pixels,
        // starting 302 from the row's left end, while a row of 60 gives them 12 each.
        const int cell = juce::jmin (navigation.getWidth() / count, 24);
        const int cellHeight = juce::jmin (navigation.getHeight(), 24);
        const int left = navigation.getX() + (navigation.getWidth() - cell * count) / 2;
        const int top = navigation.getY() + (navigation.getHeight() - cellHeight) / 2;

        for (int i = 0; i < count; ++i)
            pageDots[(size_t) i]->setBounds (left + i * cell, top, cell, cellHeight);
    }

    area.removeFromBottom (8);
    contentArea = area;
}

void TutorialPanel::paint (juce::Graphics& g)
{
    const auto layout = cardLayout (getWidth(), getHeight());
    const auto accent = nalvoui::accentColourFor (this, nalvoui::accent);

    // Dims the editor behind the card without hiding it.
    g.fillAll (juce::Colour (0xff000000).withAlpha (173.0f / 255.0f));

    const auto card = layout.card.toFloat();
    // Both end points have x 0, so the colour changes from top to bottom only.
    juce::ColourGradient gradient (juce::Colour (0xff161717), 0.0f, card.getY(), nalvoui::background, 0.0f,
                                   card.getBottom(), false);
    gradient.addColour (0.45, juce::Colour (0xff101111));
    g.setGradientFill (gradient);
    g.fillRoundedRectangle (card, 6.0f);
    g.setColour (nalvoui::outline);
    g.drawRoundedRectangle (card.reduced (0.5f), 6.0f, 1.0f);

    const auto& inner = layout.inner;
    g.setColour (accent);
    g.setFont (juce::Font (12.0f, juce::Font::bold));
    // Uses the same 28 pixel row that resized gives to the close button.
    g.drawText ("NALVO QUICK START", inner.withHeight (juce::jmin (inner.getHeight(), 28)),
                juce::Justification::centredLeft, true);

    if (juce::isPositiveAndBelow (currentPage, (int) pages.size()))
    {
        const auto& page = pages[(size_t) currentPage];
        const auto area = contentArea;

        if (page.image.isValid())
        {
            // Images are drawn with the opacity of the current colour, so this clears whatever the
            // accent colour left behind.
            g.setOpacity (1.0f);
            g.drawImageWithin (page.image, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                               juce::RectanglePlacement::centred);
        }
        else
        {
            // Takes 18 pixels off the top and bottom, then serves title, gap and body in that
            // order. A height of 424 leaves 388: 36 for the title, 12 for the gap and 340 for the
            // body. A height of 50 leaves 14, all of it for the title, and the body gets zero.
            const int usable = juce::jmax (0, area.getHeight() - 36);
            const int titleHeight = juce::jmin (usable, 36);
            const int columnX = area.getX() + 30;
            const int columnWidth = juce::jmax (0, area.getWidth() - 60);
            const int titleY = area.getY() + 18;

            g.setColour (accent);
            g.setFont (juce::Font (13.0f, juce::Font::bold));
            g.drawText (page.title, columnX, titleY, columnWidth, titleHeight, juce::Justification::centredLeft, true);

            const int gap = juce::jmin (usable - titleHeight, 12);
            const int bodyY = titleY + titleHeight + gap;
            const int bodyBottom = titleY + usable;
            g.setColour (nalvoui::text);
            g.setFont (juce::Font (13.0f, juce::Font::plain));
            g.drawFittedText (page.body, columnX, bodyY, columnWidth, juce::jmax (0, bodyBottom - bodyY),
                              juce::Justification::topLeft, 12);
        }
    }

    g.setColour (nalvoui::textDim);
    g.setFont (juce::Font (10.0f, juce::Font::plain));
    g.drawFittedText ("Both options can also be changed in the Settings menu. Reopen this guide there at any time.",
                      footerArea, juce::Justification::centred, 2);
}

bool TutorialPanel::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();

    // Combinations with a modifier are left unhandled, so shortcuts such as Ctrl and an arrow key
    // can go to another handler.
    if (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown())
        return false;

    if (key.getKeyCode() == juce::KeyPress::escapeKey)
    {
        close (nullptr);
        return true;
    }

    if (key.getKeyCode() == juce::KeyPress::leftKey)
    {
        // The key counts as handled even on the first page, where the clamp keeps the page
        // unchanged.
        showPage (currentPage - 1);
        return true;
    }

    if (key.getKeyCode() == juce::KeyPress::rightKey)
    {
        showPage (currentPage + 1);
        return true;
    }

    return false;
}
} // namespace nalvo
