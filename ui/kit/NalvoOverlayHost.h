#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
class NalvoOverlayHost;

/** Base of the full-editor overlays (dialogs, tutorial). Shown, owned and removed by a
    NalvoOverlayHost; never a window of its own. */
class NalvoFullWidthOverlay : public juce::Component
{
public:
    using juce::Component::Component;

    /** Closes this overlay through its host; `afterwards` runs once the host has deleted it
        (at once when the overlay was never shown). */
    void close (std::function<void()> afterwards);

    bool isShown() const noexcept { return shown; }

private:
    friend class NalvoOverlayHost;

    juce::Component::SafePointer<NalvoOverlayHost> host;
    bool shown = false;
};

/** The invisible child of an editor (or overlay) that stacks, owns and removes overlays.
    While any overlay is open the owner's other children are disabled; removal is deferred
    to the message loop so that a callback may open the next overlay. */
class NalvoOverlayHost : public juce::Component,
                         private juce::ComponentListener
{
public:
    static constexpr int designWidth = 914;
    static constexpr int designHeight = 685;

    explicit NalvoOverlayHost (juce::Component& ownerToUse);
    ~NalvoOverlayHost() override;

    /** Takes ownership of `overlay` and shows it over the nearest overlay or editor that
        contains `anchor` (the anchor itself when there is none). */
    static void show (NalvoFullWidthOverlay* overlay, juce::Component& anchor);

    /** The first child of the component that is a host, or null. */
    static NalvoOverlayHost* findIn (const juce::Component& component);

    /** The top overlay of the host in the component, or null when none is open. */
    static NalvoFullWidthOverlay* findTopOverlay (const juce::Component& component);

    void push (NalvoFullWidthOverlay* overlay);
    void dismiss (NalvoFullWidthOverlay& overlay, std::function<void()> afterwards);

private:
    void componentBeingDeleted (juce::Component&) override;
    void remove (NalvoFullWidthOverlay* overlay);

    struct SavedSibling
    {
        juce::Component::SafePointer<juce::Component> component;
        bool wasEnabled = true;
    };

    juce::Component* owner;
    std::vector<SavedSibling> savedSiblings;
    std::vector<std::unique_ptr<NalvoFullWidthOverlay>> stack;

    JUCE_DECLARE_NON_COPYABLE (NalvoOverlayHost)
};
} // namespace nalvo
