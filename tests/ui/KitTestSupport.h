#pragma once

#include <dlfcn.h>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/kit/StylizedMenu.h"

namespace nalvo::test
{
/** Popup menus are desktop windows. Outside a host nothing replaces Xlib's default error
    handler, which ends the process on the property errors of a display without a window
    manager (xvfb); a host installs its own handler, so the tests do the same. */
inline bool tolerateXErrors()
{
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto* setHandler = reinterpret_cast<void* (*) (int (*) (void*, void*))> (dlsym (x11, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });

    return true;
}

inline const bool xErrorsTolerated = tolerateXErrors();

/** Runs the message loop until `done` holds (or about a second has passed). */
inline void pumpMessagesUntil (const std::function<bool()>& done)
{
    for (int i = 0; i < 200 && ! done(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

/** Runs the message loop for a few turns, for checks that something did not happen. */
inline void pumpMessages (int turns = 10)
{
    for (int i = 0; i < turns; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
}

/** A synthetic mouse event on a component, in its own coordinates. */
inline juce::MouseEvent mouseEvent (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods,
                                    juce::Time time = juce::Time::getCurrentTime(), int clicks = 1)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, time, position, time, clicks,
                             false);
}

inline const juce::ModifierKeys leftButton { juce::ModifierKeys::leftButtonModifier };
inline const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };

/** The open popup menu window in the kit's look, if any. */
inline juce::Component* findOpenMenu()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->isVisible()
                                                 && &c->getLookAndFeel() == &NalvoPopupMenuLookAndFeel::getInstance()
                                                 && dynamic_cast<juce::TooltipWindow*> (c) == nullptr)
            return c;

    return nullptr;
}

/** Chooses the n-th selectable item (1-based) of the open menu by keyboard, as a user would. */
inline bool chooseOpenMenuItem (int n)
{
    auto* menu = findOpenMenu();

    if (menu == nullptr)
        return false;

    for (int i = 0; i < n; ++i)
        menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));

    menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    return true;
}

/** True when no pixel of the image has any alpha. */
inline bool isBlank (const juce::Image& image)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                return false;

    return true;
}

/** True when both images have the same size and every pixel is equal. */
inline bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;

    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;

    return true;
}
} // namespace nalvo::test

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/ParameterHost.h"

namespace nalvo::test
{
/** The least processor an editor can be built on. */
using StubProcessor = ParameterHost;

/** An editor window stand-in at twice the design size, so overlays are scaled by 2. */
struct StubEditor : juce::AudioProcessorEditor
{
    explicit StubEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) { setSize (1828, 1370); }
};
} // namespace nalvo::test

#include "ui/editor/GrainDisplayStore.h"

namespace nalvo::test
{
/** A frame's copy of the published modulation values in which only one target has a record. */
inline ModulationDisplayTable displayTableWith (int target, const ModulationDisplayTable::Entry& entry)
{
    ModulationDisplayTable table;
    table.entries[(size_t) target] = entry;
    return table;
}
} // namespace nalvo::test
