#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/ContextButton.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo
{
/** One page of the quick-start guide: an image page shows only its image, a page without
    one shows its title and body. */
struct TutorialPage
{
    juce::String title;
    juce::String body;
    juce::Image image;
};

/** The quick-start guide, a full-editor overlay: pages on a centred card, previous and next
    buttons, one dot per page, a close button and the "Enable tooltips" and "Show tutorial on
    startup" toggles, whose every click reports both states through `onTogglesChanged`.
    Message thread only. */
class TutorialPanel : public NalvoFullWidthOverlay
{
public:
    using TogglesChanged = std::function<void (bool tooltipsEnabled, bool showOnStartup)>;

    /** Toggle state marks the current page. */
    class PageDot : public juce::Button
    {
    public:
        explicit PageDot (int index);
        void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    };

    /** An empty page list gets the built-in pages. */
    TutorialPanel (std::vector<TutorialPage> pages, bool tooltipsEnabled, bool showOnStartup,
                   TogglesChanged onTogglesChanged);
    ~TutorialPanel() override;

    /** Shows the page at the index clamped to the pages. */
    void showPage (int index);

    int getCurrentPage() const noexcept { return currentPage; }
    const std::vector<TutorialPage>& getPages() const noexcept { return pages; }

    /** One image page per embedded guide picture that decodes; three text pages when none does. */
    static std::vector<TutorialPage> createBuiltInPages();

    /** Marks the guide as shown in this process and opens it with the built-in pages over the
        anchor's editor. */
    static void show (juce::Component& anchor, bool tooltipsEnabled, bool showOnStartup, TogglesChanged callback);

    /** False once the guide was shown in this process; otherwise marks it shown and returns `wanted`. */
    static bool claimStartupShow (bool wanted);
    static bool wasShownThisProcess();

    NalvoActionButton previousButton { "<" };
    NalvoActionButton nextButton { ">" };
    NalvoActionButton closeButton { "Close" };
    juce::ToggleButton tooltipsToggle { "Enable tooltips" };
    juce::ToggleButton startupToggle { "Show tutorial on startup" };

    PageDot& getPageDot (int index) { return *pageDots[(size_t) index]; }
    int getNumPageDots() const noexcept { return (int) pageDots.size(); }
    juce::Rectangle<int> getContentArea() const noexcept { return contentArea; }
    juce::Rectangle<int> getFooterArea() const noexcept { return footerArea; }
    juce::Rectangle<int> getCardBounds() const;

    TogglesChanged onTogglesChanged;

    void resized() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void lookAndFeelChanged() override;
    void parentHierarchyChanged() override;

private:
    void applyToggleColours();
    void reportToggles();

    std::vector<TutorialPage> pages;
    int currentPage = 0;
    std::vector<std::unique_ptr<PageDot>> pageDots;
    juce::Rectangle<int> contentArea, footerArea;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TutorialPanel)
};
} // namespace nalvo
