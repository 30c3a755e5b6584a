/*
 * Drives a LibraryItemSelector as a user would and checks its callbacks, its layout and the popup
 * menu it offers. Mouse events go straight to the selector's handlers and a Recorder notes what
 * comes back. Menu cases build a juce::PopupMenu, turn it into text or a list of ids, and feed
 * result ids to applyLibraryMenuResult() by hand. Two later cases put the selector on the desktop
 * and open a real menu, whose answer arrives only while messages are pumped.
 */
#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "KnobTestSupport.h"
#include "ui/kit/LibraryItemSelector.h"

namespace nalvo
{
namespace
{
using test::leftButton;
using test::mouseEvent;
using test::rightButton;

/** A left-button drag event that knows where its press was. */
juce::MouseEvent dragEvent (juce::Component& c, juce::Point<float> down, juce::Point<float> now, bool moved = true)
{
    return test::gestureEvent (c, now, leftButton, down, 1, moved);
}

// Builds a listing entry whose path follows its category: "Two" in "Pads 2" becomes /library/Pads
// 2/Two.nvpreset, and an empty category puts the file straight into /library. The last field is
// true for a category that starts with "Factory", matched by case.
LibraryItem item (const juce::String& name, const juce::String& category)
{
    const auto folder = category.isEmpty() ? juce::String() : category + "/";
    return { juce::File ("/library/" + folder + name + ".nvpreset"), name, category, category.startsWith ("Factory") };
}

/** The menu as text: items as "text", disabled "(text)", ticked "text+", separators "|",
    submenus "name{...}". */
juce::String describe (const juce::PopupMenu& menu)
{
    juce::StringArray parts;
    juce::PopupMenu::MenuItemIterator it (menu);

    while (it.next())
    {
        const auto& i = it.getItem();

        if (i.isSeparator)
            parts.add ("|");
        else if (i.subMenu != nullptr)
            parts.add (i.text + "{" + describe (*i.subMenu) + "}");
        else
            parts.add ((i.isEnabled ? i.text : "(" + i.text + ")") + (i.isTicked ? "+" : ""));
    }

    return parts.joinIntoString (" ");
}

juce::Array<int> idsOf (const juce::PopupMenu& menu)
{
    juce::Array<int> ids;
    // The second argument makes the iterator walk into submenus depth first, so the ids come out
    // in the order a reader meets the items. Separators and submenu headings carry id 0 and are
    // left out.
    juce::PopupMenu::MenuItemIterator it (menu, true);

    while (it.next())
        if (it.getItem().itemID != 0)
            ids.add (it.getItem().itemID);

    return ids;
}

struct Recorder
{
    std::vector<int> steps;
    int menus = 0, buttons = 0;

    void attach (LibraryItemSelector& s)
    {
        s.onStep = [this] (int d) { steps.push_back (d); };
        s.onMenuRequested = [this] { ++menus; };
        s.onButtonClicked = [this] { ++buttons; };
    }
};

struct LayoutCase
{
    int w, h;
    bool button, compact;
    juce::Rectangle<int> left, name, right, square;
};

TEST (LibraryItemSelectorTest, Layout)
{
    // With no button the arrows sit 2 in from either end, so the name gets 200 - 2 - 2 - 16 - 16 =
    // 164. In the 120 wide case the square is limited to the height of 16, and the field ends at
    // 99 + 2 = 101, a gap of 3 before 104. In the last case -7 is (10 - 24) / 2, which centres the
    // square on the width.
    const LayoutCase cases[] = {
        { 200, 20, false, false, { 2, 0, 16, 20 }, { 18, 0, 164, 20 }, { 182, 0, 16, 20 }, {} },
        // Button 24 wide when there is room, right-aligned; the field gives up 24 + 4 + 3.
        { 200, 30, true, false, { 2, 0, 16, 30 }, { 18, 0, 133, 30 }, { 151, 0, 16, 30 }, { 176, 3, 24, 24 } },
        { 120, 16, true, true, { 2, 0, 11, 16 }, { 13, 0, 75, 16 }, { 88, 0, 11, 16 }, { 104, 0, 16, 16 } },
        // Narrower than the button: the square overhangs the left edge, the field vanishes.
        { 10, 24, true, false, { 2, 0, 0, 24 }, { 2, 0, 0, 24 }, { 2, 0, 0, 24 }, { -7, 0, 24, 24 } },
    };

    for (const auto& c : cases)
    {
        LibraryItemSelector s ("Preset");
        s.setSize (c.w, c.h);
        s.showButton = c.button;
        s.compact = c.compact;
        const auto l = s.getLayout();
        SCOPED_TRACE (juce::String (c.w) + "x" + juce::String (c.h));
        EXPECT_EQ (l.field.leftArrow, c.left);
        EXPECT_EQ (l.field.text, c.name);
        EXPECT_EQ (l.field.rightArrow, c.right);

        if (c.button)
        {
            EXPECT_EQ (l.button, c.square);
        }
    }
}

TEST (LibraryItemSelectorTest, PressesOnArrowsNameAndButton)
{
    LibraryItemSelector s ("Preset");
    s.setSize (200, 30);
    s.showButton = true;
    Recorder r;
    r.attach (s);

    s.mouseDown (mouseEvent (s, { 5, 10 }, leftButton));
    s.mouseUp (mouseEvent (s, { 5, 10 }, leftButton));
    s.mouseDown (mouseEvent (s, { 160, 10 }, leftButton));
    s.mouseUp (mouseEvent (s, { 160, 10 }, leftButton));
    EXPECT_EQ (r.steps, (std::vector<int> { -1, 1 }));
    EXPECT_EQ (r.menus, 0);

    s.mouseDown (mouseEvent (s, { 188, 15 }, leftButton));
    s.mouseUp (mouseEvent (s, { 188, 15 }, leftButton));
    EXPECT_EQ (r.buttons, 1);

    // A click on the name opens the menu on release; a click that became a drag does not.
    s.mouseDown (mouseEvent (s, { 80, 10 }, leftButton));
    EXPECT_EQ (r.menus, 0);
    s.mouseUp (mouseEvent (s, { 80, 10 }, leftButton));
    EXPECT_EQ (r.menus, 1);

    s.mouseDown (mouseEvent (s, { 80, 10 }, leftButton));
    // Four pixels are too few for a step, which takes 18, yet the event is flagged as moved, and
    // that alone must keep the release from opening the menu.
    s.mouseDrag (dragEvent (s, { 80, 10 }, { 84, 10 }));
    s.mouseUp (dragEvent (s, { 80, 10 }, { 84, 10 }));
    EXPECT_EQ (r.menus, 1);
    EXPECT_EQ (r.steps.size(), 2u);

    // Without a button the square is part of nothing.
    s.showButton = false;
    s.mouseDown (mouseEvent (s, { 170, 15 }, leftButton));
    EXPECT_EQ (r.buttons, 1);
}

TEST (LibraryItemSelectorTest, RightClickOpensTheMenuAtTheClickAndNeverSteps)
{
    juce::Component parent;
    parent.setBounds (0, 0, 400, 100);
    LibraryItemSelector s ("Preset");
    parent.addAndMakeVisible (s);
    // Placing the selector at (30, 40) makes its local point (5, 10) differ from the global (35,
    // 50), so an anchor left in local coordinates would fail below.
    s.setBounds (30, 40, 200, 20);
    Recorder r;
    r.attach (s);

    std::optional<juce::Point<int>> anchorDuringCall;
    // Replaces the recorder's handler, so it has to count the menu itself. The anchor is read
    // inside the call because it is empty again once the request has returned.
    s.onMenuRequested = [&] { ++r.menus; anchorDuringCall = s.getMenuAnchor(); };

    s.mouseDown (mouseEvent (s, { 5, 10 }, rightButton));
    s.mouseUp (mouseEvent (s, { 5, 10 }, rightButton));
    EXPECT_EQ (r.menus, 1);
    EXPECT_TRUE (r.steps.empty());
    ASSERT_TRUE (anchorDuringCall.has_value());
    EXPECT_EQ (*anchorDuringCall, s.localPointToGlobal (juce::Point<int> (5, 10)));
    EXPECT_FALSE (s.getMenuAnchor().has_value());

    // A right press on the name clears the arming: its release does not open a second menu.
    s.mouseDown (mouseEvent (s, { 80, 10 }, rightButton));
    s.mouseUp (mouseEvent (s, { 80, 10 }, rightButton));
    EXPECT_EQ (r.menus, 2);
}

// One gesture: a press, a drag event for each entry of moves, then a release at the last of them.
// The press point comes last and defaults to a place on the name, so a case may leave it out.
struct DragCase
{
    std::vector<juce::Point<float>> moves; // offsets from the press
    std::vector<int> steps;
    juce::Point<float> press { 80, 10 };
};

// The distance is x minus y, so right and up count forward. It is rounded, divided by 18 and
// truncated to a total, and each event reports only the change from the previous total. For (40,
// -40) the total is 80 / 18 = 4, giving four steps of 1; going on to (20, 0) makes it 1, giving
// three steps of -1.
TEST (LibraryItemSelectorTest, DraggingOnTheNameStepsOncePerEighteenPixels)
{
    const DragCase cases[] = {
        { { { 40, 0 } }, { 1, 1 } },
        { { { 40, -40 } }, { 1, 1, 1, 1 } },
        { { { 40, -40 }, { 20, 0 } }, { 1, 1, 1, 1, -1, -1, -1 } },
        { { { -17, 0 }, { -18, 0 }, { 10, 30 } }, { -1 } },     // truncation toward zero: -20 / 18 is -1
        { { { 0, 17.4f } }, {} },                                 // rounded to 17
        { { { 0, 17.6f } }, { -1 } },                             // rounded to 18
        { { { 17.1f, 0 } }, {}, { 80.5f, 10 } },                  // the offset is rounded, not each end
    };

    for (const auto& c : cases)
    {
        LibraryItemSelector s ("Preset");
        s.setSize (200, 20);
        Recorder r;
        r.attach (s);
        const auto press = c.press;

        s.mouseDown (mouseEvent (s, press, leftButton));

        for (auto m : c.moves)
            s.mouseDrag (dragEvent (s, press, press + m));

        s.mouseUp (dragEvent (s, press, press + c.moves.back()));
        EXPECT_EQ (r.steps, c.steps) << c.moves.back().toString();
        // Holds for the cases without a step too: a drag of 17 pixels still cancels the click on
        // the name.
        EXPECT_EQ (r.menus, 0);
    }
}

TEST (LibraryItemSelectorTest, DragOnAnArrowDoesNotStepFurther)
{
    LibraryItemSelector s ("Preset");
    s.setSize (200, 20);
    Recorder r;
    r.attach (s);

    s.mouseDown (mouseEvent (s, { 5, 10 }, leftButton));
    // 75 pixels to the right would be four steps had the press been on the name. From an arrow,
    // only the arrow's own -1 may be reported.
    s.mouseDrag (dragEvent (s, { 5, 10 }, { 80, 10 }));
    s.mouseUp (dragEvent (s, { 5, 10 }, { 80, 10 }));
    EXPECT_EQ (r.steps, (std::vector<int> { -1 }));
}

TEST (LibraryItemSelectorTest, Wheel)
{
    LibraryItemSelector s ("Preset");
    s.setSize (200, 20);
    Recorder r;
    r.attach (s);
    const auto e = mouseEvent (s, { 80, 10 }, {});

    // The size of a wheel move does not matter, only its sign: 0.3 gives one step and -0.01 gives
    // one back. A zero move and the last event, 0.5 with its third argument true, must give none.
    s.mouseWheelMove (e, test::wheelDetails (0.3f));
    s.mouseWheelMove (e, test::wheelDetails (-0.01f));
    s.mouseWheelMove (e, test::wheelDetails (0.0f));
    s.mouseWheelMove (e, test::wheelDetails (0.5f, 0.0f, true));
    EXPECT_EQ (r.steps, (std::vector<int> { 1, -1 }));
}

TEST (LibraryItemSelectorTest, MenuTreeWithFactoryFirstInNaturalOrder)
{
    std::vector<LibraryItem> items { item ("Root", ""),   item ("Drums A", "Drums"), item ("Soft", "Pads 10/Soft"),
                                     item ("Lead", "Factory"), item ("Two", "Pads 2"), item ("Sub", "Factory/Bass") };

    auto menu = LibraryItemSelector::buildLibraryMenu (items, juce::File ("/LIBRARY/Pads 2/two.nvpreset"), false, false,
                                                       false, LibraryContent::presets);

    // The ticked item is found ignoring case.
    EXPECT_EQ (describe (menu), "(Save...) (Import...) | Factory{Bass{Sub} Lead} Drums{Drums A} Pads 2{Two+} "
                                "Pads 10{Soft{Soft}} Root");
    // An item's id is 100 plus its index in the vector, whatever its place in the menu: Sub is
    // entry 5 and so has 105, though it is the first item shown. Save and Import keep ids 1 and 2
    // while disabled.
    EXPECT_EQ (idsOf (menu), (juce::Array<int> { 1, 2, 105, 103, 101, 104, 102, 100 }));
}

TEST (LibraryItemSelectorTest, MenuCommandsFollowTheCallbacks)
{
    std::vector<LibraryItem> items { item ("A", "") };

    // The three flags stand for save, import and init, in that order. A false save or import
    // leaves its line disabled, while a false init removes the line and its separator.
    auto withAll = LibraryItemSelector::buildLibraryMenu (items, {}, true, true, true, LibraryContent::materials);
    EXPECT_EQ (describe (withAll), "Save... Import... | INIT MATERIAL STUDY | A");

    auto saveOnly = LibraryItemSelector::buildLibraryMenu (items, {}, true, false, false, LibraryContent::shapes);
    EXPECT_EQ (describe (saveOnly), "Save... (Import...) | A");
}

TEST (LibraryItemSelectorTest, MaterialAndShapeFoldersAreNotMenuLevels)
{
    // A folder named materials or shapes is dropped, at the front or below Factory and with a
    // capital or without: "Factory/Materials/Drones" becomes Factory{Drones}, and plain
    // "materials" leaves the item at the top level.
    std::vector<LibraryItem> items { item ("loop.wav", "materials/Loops"), item ("hit.wav", "materials"),
                                     item ("f.wav", "Factory/Materials/Drones"), item ("s", "shapes/Curves") };

    auto menu = LibraryItemSelector::buildLibraryMenu (items, {}, false, false, false, LibraryContent::materials);
    EXPECT_EQ (describe (menu), "(Save...) (Import...) | Factory{Drones{f.wav}} Curves{s} Loops{loop.wav} hit.wav");
    // The call rewrites the categories in the caller's own vector, so a caller has to expect its
    // list to change.
    EXPECT_EQ (items[0].category, "Loops");
    EXPECT_EQ (items[1].category, "");

    // Preset listings keep every level.
    std::vector<LibraryItem> presets { item ("p", "materials/Loops") };
    auto presetMenu = LibraryItemSelector::buildLibraryMenu (presets, {}, false, false, false, LibraryContent::presets);
    EXPECT_EQ (describe (presetMenu), "(Save...) (Import...) | materials{Loops{p}}");
}

TEST (LibraryItemSelectorTest, FoldersDifferingOnlyInCaseKeepTheirItems)
{
    std::vector<LibraryItem> items { item ("Upper", "Pads"), item ("Lower", "pads") };
    auto menu = LibraryItemSelector::buildLibraryMenu (items, {}, false, false, false, LibraryContent::presets);
    EXPECT_EQ (idsOf (menu), (juce::Array<int> { 1, 2, 100, 101 }));
}

TEST (LibraryItemSelectorTest, MenuResults)
{
    std::vector<LibraryItem> items { item ("A", ""), item ("B", "Factory"), item ("C", "Pads/Soft") };
    auto selector = std::make_unique<LibraryItemSelector> ("Preset");
    juce::Component::SafePointer<LibraryItemSelector> safe (selector.get());

    juce::File picked;
    juce::StringArray ran;
    LibraryItemSelector::MenuCallbacks callbacks { [&] (juce::File f) { picked = f; }, [&] { ran.add ("save"); },
                                                   [&] { ran.add ("import"); }, [&] { ran.add ("init"); } };

    // Three items make 100 to 102 the valid item ids. 1, 2 and 3 run save, import and init; 0,
    // which JUCE returns for a dismissed menu, and 99, 103 and -1 match nothing and must be
    // ignored.
    for (int result : { 1, 2, 3, 0, 99, 103, -1 })
        LibraryItemSelector::applyLibraryMenuResult (safe, items, callbacks, result);

    EXPECT_EQ (ran, juce::StringArray ({ "save", "import", "init" }));
    EXPECT_EQ (picked, juce::File());

    // The third item sits two submenus deep; its id still names its place in the vector.
    LibraryItemSelector::applyLibraryMenuResult (safe, items, callbacks, 102);
    EXPECT_EQ (picked, items[2].file);

    // Empty callbacks are skipped.
    LibraryItemSelector::applyLibraryMenuResult (safe, items, {}, 1);
    LibraryItemSelector::applyLibraryMenuResult (safe, items, {}, 100);

    // A result that arrives after the selector is gone does nothing.
    selector.reset();
    picked = juce::File();
    LibraryItemSelector::applyLibraryMenuResult (safe, items, callbacks, 100);
    LibraryItemSelector::applyLibraryMenuResult (safe, items, callbacks, 1);
    EXPECT_EQ (picked, juce::File());
    EXPECT_EQ (ran.size(), 3);
}

TEST (LibraryItemSelectorTest, ChosenItemArrivesThroughTheShownMenu)
{
    LibraryItemSelector s ("Preset");
    s.setBounds (0, 0, 200, 20);
    s.addToDesktop (0);
    s.setVisible (true);

    std::vector<LibraryItem> items { item ("First", ""), item ("Second", "") };
    juce::File picked;
    int saves = 0;

    // The owner answers the request from inside the callback, as the editor does.
    s.onMenuRequested = [&]
    {
        s.showLibraryMenu (items, {}, [&] (juce::File f) { picked = f; }, [&] { ++saves; }, {}, {},
                           LibraryContent::presets);
    };

    s.mouseDown (mouseEvent (s, { 80, 10 }, leftButton));
    s.mouseUp (mouseEvent (s, { 80, 10 }, leftButton));

    // The listing may change while the menu is open: the menu holds its own copy.
    items.clear();

    // Save..., Import... is disabled, then First, Second.
    ASSERT_TRUE (test::chooseOpenMenuItem (3));
    test::pumpMessagesUntil ([&] { return picked != juce::File(); });
    EXPECT_EQ (picked.getFileName(), "Second.nvpreset");
    EXPECT_EQ (saves, 0);
}

TEST (LibraryItemSelectorTest, MenuOutlivingItsSelectorIsIgnored)
{
    auto s = std::make_unique<LibraryItemSelector> ("Preset");
    s->setBounds (0, 0, 200, 20);
    s->addToDesktop (0);
    s->setVisible (true);

    int calls = 0;
    s->showLibraryMenu ({ item ("First", "") }, {}, [&] (juce::File) { ++calls; }, [&] { ++calls; }, {}, {},
                        LibraryContent::presets);
    // Without an open menu the rest would pass without testing anything.
    ASSERT_NE (test::findOpenMenu(), nullptr);

    s.reset();
    test::chooseOpenMenuItem (2);
    // The counter is a local captured by reference, so a late result has to arrive before the test
    // returns. Pumping gives it the chance, and dismissing the menus leaves none open for the next
    // test.
    test::pumpMessages (20);
    juce::PopupMenu::dismissAllActiveMenus();
    test::pumpMessages (10);
    EXPECT_EQ (calls, 0);
}

TEST (LibraryItemSelectorTest, SetTextAndPainting)
{
    LibraryItemSelector s ("Preset");
    s.setSize (200, 24);
    s.setText ("Glass Harp", true);
    EXPECT_EQ (s.getText(), "Glass Harp");
    EXPECT_TRUE (s.isMarked());
    s.setText ("Glass Harp", false);
    EXPECT_FALSE (s.isMarked());

    juce::Image image (juce::Image::ARGB, 200, 24, true);

    // No pixels are compared here; the eight combinations, and the empty size after them, only
    // have to paint without failing.
    for (bool button : { false, true })
        for (bool compact : { false, true })
            for (bool enabled : { false, true })
            {
                s.showButton = button;
                s.compact = compact;
                s.setEnabled (enabled);
                juce::Graphics g (image);
                s.paintEntireComponent (g, false);
            }

    s.setSize (0, 0);
    juce::Graphics g (image);
    s.paintEntireComponent (g, false);
}
} // namespace
} // namespace nalvo
