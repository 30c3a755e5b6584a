/*
 * Covers an editor, or another overlay, with full-size overlays and blocks the controls beneath.
 * Showing one finds or creates a host as a child of the chosen owner and pushes the overlay onto
 * that host's stack. Closing hides it at once; a message-loop callback then deletes it, brings
 * back the overlay below or re-enables the siblings, and finally runs the caller's continuation.
 * Host and overlays go when the owner is destroyed.
 */
#include "ui/kit/NalvoOverlayHost.h"

#include <algorithm>

#include <juce_audio_processors/juce_audio_processors.h>

namespace nalvo
{
void NalvoFullWidthOverlay::close (std::function<void()> afterwards)
{
    if (auto* h = host.getComponent())
        h->dismiss (*this, std::move (afterwards));
    else if (afterwards)
        afterwards();
}

//==============================================================================
NalvoOverlayHost::NalvoOverlayHost (juce::Component& ownerToUse) : owner (&ownerToUse)
{
    setInterceptsMouseClicks (false, false);
    // The host only has to be a child so that findIn can reach it. It stays hidden, and overlays
    // are added to the owner, not to it.
    owner->addChildComponent (this);
    owner->addComponentListener (this);
}

NalvoOverlayHost::~NalvoOverlayHost()
{
    if (owner != nullptr)
        owner->removeComponentListener (this);

    stack.clear();
}

void NalvoOverlayHost::componentBeingDeleted (juce::Component& component)
{
    // JUCE calls this at the start of the owner's destructor, while its children are still
    // attached. The host must have been created with new, and nothing may touch it after the
    // delete.
    if (&component == owner)
        delete this;
}

NalvoOverlayHost* NalvoOverlayHost::findIn (const juce::Component& component)
{
    for (auto* child : component.getChildren())
        if (auto* host = dynamic_cast<NalvoOverlayHost*> (child))
            return host;

    return nullptr;
}

NalvoFullWidthOverlay* NalvoOverlayHost::findTopOverlay (const juce::Component& component)
{
    if (auto* host = findIn (component); host != nullptr && ! host->stack.empty())
        return host->stack.back().get();

    return nullptr;
}

void NalvoOverlayHost::show (NalvoFullWidthOverlay* overlay, juce::Component& anchor)
{
    jassert (overlay != nullptr);

    auto* ownerComponent = &anchor;

    // The walk starts at the anchor, so an anchor inside an open overlay makes that overlay the
    // owner and the new one nests in it.
    for (auto* c = &anchor; c != nullptr; c = c->getParentComponent())
    {
        if (dynamic_cast<NalvoFullWidthOverlay*> (c) != nullptr || dynamic_cast<juce::AudioProcessorEditor*> (c) != nullptr)
        {
            ownerComponent = c;
            break;
        }
    }

    auto* host = findIn (*ownerComponent);

    if (host == nullptr)
        host = new NalvoOverlayHost (*ownerComponent); // owned by the owner's lifetime: deletes itself with it

    host->push (overlay);
}

void NalvoOverlayHost::push (NalvoFullWidthOverlay* overlay)
{
    // Enabled states are saved for the first overlay only; saving again would record the siblings
    // as disabled and they would stay so.
    if (stack.empty())
    {
        for (auto* child : owner->getChildren())
        {
            if (child == this)
                continue;

            savedSiblings.push_back ({ child, child->isEnabled() });
            child->setEnabled (false);
        }
    }
    else
    {
        stack.back()->setVisible (false);
    }

    stack.emplace_back (overlay);
    overlay->host = this;
    overlay->shown = true;
    owner->addAndMakeVisible (overlay);
    overlay->setBounds (0, 0, designWidth, designHeight);

    // The tighter side decides: an owner of 1371 by 685 gives min (1.0, 1.5) = 1.0.
    const auto scale = juce::jmin ((float) owner->getHeight() / (float) designHeight,
                                   (float) owner->getWidth() / (float) designWidth);

    // An owner without a size yet would give a singular transform.
    overlay->setTransform (scale > 0.0f ? juce::AffineTransform::scale (scale) : juce::AffineTransform());
    overlay->setFocusContainerType (juce::Component::FocusContainerType::keyboardFocusContainer);
    overlay->toFront (true);
    overlay->grabKeyboardFocus();
}

void NalvoOverlayHost::dismiss (NalvoFullWidthOverlay& overlay, std::function<void()> afterwards)
{
    if (! overlay.shown)
        return;

    // Clearing the flag makes a second close do nothing; its continuation is dropped.
    overlay.shown = false;
    overlay.setVisible (false);

    juce::Component::SafePointer<NalvoOverlayHost> safeHost (this);
    auto* target = &overlay;

    juce::MessageManager::callAsync ([safeHost, target, afterwards = std::move (afterwards)]
    {
        if (safeHost == nullptr)
            return;

        // Removal comes first, so an overlay opened by the continuation records the restored
        // enabled states.
        safeHost->remove (target);

        if (afterwards)
            afterwards();
    });
}

void NalvoOverlayHost::remove (NalvoFullWidthOverlay* overlay)
{
    const auto it = std::find_if (stack.begin(), stack.end(), [overlay] (const auto& o) { return o.get() == overlay; });

    if (it != stack.end())
        stack.erase (it);

    if (stack.empty())
    {
        for (auto& saved : savedSiblings)
            if (auto* c = saved.component.getComponent())
                c->setEnabled (saved.wasEnabled);

        savedSiblings.clear();
        return;
    }

    auto* top = stack.back().get();

    // An overlay that was closed too and awaits its own removal stays hidden.
    if (top->shown)
        top->setVisible (true);

    if (auto* nested = findTopOverlay (*top))
        nested->grabKeyboardFocus();
    else
        top->grabKeyboardFocus();
}
} // namespace nalvo
