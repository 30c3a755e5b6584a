/*
 * Turns mouse input on a stepper-style name field into callbacks, and builds the popup menu that
 * answers them. Arrow presses, wheel movement and drags on the name all end in step; a plain click
 * on the name or a right press ends in openMenu, which records the click position and asks the
 * owner. The owner can answer with showLibraryMenu, which builds a folder tree from the items'
 * categories and passes the chosen id to applyLibraryMenuResult. An owner callback may delete the
 * selector, so code that touches members after one checks a SafePointer first.
 */
#include "ui/kit/LibraryItemSelector.h"

#include <set>

namespace nalvo
{
namespace
{
/** Natural and case-insensitive, as the listing sorts; folders that differ only in case stay
    apart (a case-insensitive set would merge them and lose the second folder's items). */
struct FolderOrder
{
    // "Pad 2" sorts before "Pad 10". The exact comparison only settles ties such as "pads" and
    // "Pads", so two folders count as equal only when spelled the same.
    bool operator() (const juce::String& a, const juce::String& b) const
    {
        if (const int natural = a.compareNatural (b, false); natural != 0)
            return natural < 0;

        return a.compare (b) < 0;
    }
};

juce::String withoutContentFolders (const juce::String& category)
{
    juce::StringArray parts;
    parts.addTokens (category, "/", "");

    // Runs backwards so a removal does not shift the parts still to be checked.
    // "Materials/Wood/Shapes" becomes "Wood"; "Materials" alone becomes empty, which lists the
    // item at the top level.
    for (int i = parts.size(); --i >= 0;)
        if (parts[i].equalsIgnoreCase ("materials") || parts[i].equalsIgnoreCase ("shapes"))
            parts.remove (i);

    return parts.joinIntoString ("/");
}

// Adds one folder level and recurses into its subfolders. The prefix is empty at the top and
// otherwise ends in "/": with "A/", an item in "A/B/C" contributes the subfolder "B", while an
// item in "A" is listed directly.
void addLevel (juce::PopupMenu& menu, const std::vector<LibraryItem>& items, const juce::File& current,
               const juce::String& prefix)
{
    std::set<juce::String, FolderOrder> subfolders;
    std::vector<int> direct;

    for (int i = 0; i < (int) items.size(); ++i)
    {
        const auto& category = items[(size_t) i].category;
        const auto path = category.isEmpty() ? juce::String() : category + "/";

        // The slash that ends both strings keeps "Drum/" from matching items in "Drums".
        if (! path.startsWith (prefix))
            continue;

        const auto rest = path.substring (prefix.length());

        if (rest.isEmpty())
            direct.push_back (i);
        else
            subfolders.insert (rest.upToFirstOccurrenceOf ("/", false, false));
    }

    const auto addSubMenu = [&] (const juce::String& folder)
    {
        StylizedMenu sub;
        addLevel (sub, items, current, prefix + folder + "/");
        menu.addSubMenu (folder, sub);
    };

    // Factory content leads the top level.
    if (prefix.isEmpty() && subfolders.erase ("Factory") > 0)
        addSubMenu ("Factory");

    for (const auto& folder : subfolders)
        addSubMenu (folder);

    for (int i : direct)
    {
        const auto& item = items[(size_t) i];
        // The id holds the index into the whole vector, not the position in this level, so a pick
        // from any depth leads straight back to its item.
        menu.addItem (100 + i, item.displayName, true,
                      item.file.getFullPathName().equalsIgnoreCase (current.getFullPathName()));
    }
}
} // namespace

LibraryItemSelector::LibraryItemSelector (const juce::String& name)
{
    setName (name);
}

void LibraryItemSelector::setText (const juce::String& newText, bool isMarked)
{
    if (newText == text && isMarked == marked)
        return;

    text = newText;
    marked = isMarked;
    repaint();
}

LibraryItemSelector::Layout LibraryItemSelector::getLayout() const
{
    const int W = getWidth(), H = getHeight();
    // At 200 by 24 with a button and not compact, b is 24, the field is 200 - 24 - 4 - 3 = 169
    // wide and the button starts at 176. When the width is below b, the button box is centred on
    // the strip that is left.
    const int b = juce::jmin (compact ? 18 : 24, H);
    const int F = showButton ? juce::jmax (W - b - (compact ? 0 : 4) - 3, 0) : W;
    const int side = juce::jmin (W, b);

    return { nalvoui::stepperFieldLayout ({ 0, 0, F, H }, compact),
             { W - side + (side - b) / 2, (H - b) / 2, b, b } };
}

void LibraryItemSelector::paint (juce::Graphics& g)
{
    const auto layout = getLayout();
    const bool enabled = isEnabled();

    nalvoui::drawStepperField (this, g, layout.field, marked ? text + "*" : text, juce::Font (12.0f, juce::Font::plain),
                               enabled, false);

    if (showButton)
        nalvoui::drawIcon (this, g, layout.button, nalvoui::saveIcon, { marked, enabled, false, false });
}

void LibraryItemSelector::mouseDown (const juce::MouseEvent& e)
{
    const auto layout = getLayout();
    const auto position = e.getPosition();
    dragSteps = 0;
    nameArmed = layout.field.text.contains (position);

    if (e.mods.isRightButtonDown())
    {
        // Without this, releasing the button after a right press would open the menu a second
        // time.
        nameArmed = false;
        openMenu (e);
        return;
    }

    if (layout.field.leftArrow.contains (position))
        step (-1);
    else if (layout.field.rightArrow.contains (position))
        step (1);
    else if (showButton && layout.button.contains (position) && onButtonClicked)
        onButtonClicked();
}

void LibraryItemSelector::mouseDrag (const juce::MouseEvent& e)
{
    if (! nameArmed || ! e.mods.isLeftButtonDown())
        return;

    // Right and up count forward; the offset is rounded as a whole (not each end on its own),
    // and integer division truncates toward zero.
    const auto offset = (e.position - e.mouseDownPosition).roundToInt();
    // 40 pixels right and 5 up give 45 / 18 = 2 steps. Moving back to 20 right and level gives 1,
    // which the loop reports as a single -1.
    const int steps = (offset.x - offset.y) / 18;
    juce::Component::SafePointer<LibraryItemSelector> safeThis (this);

    // One call per step, so a fast drag reports every item it passes.
    while (safeThis != nullptr && steps != dragSteps)
    {
        const int direction = steps > dragSteps ? 1 : -1;
        // Counted before the callback, since the component may be gone once step returns.
        dragSteps += direction;
        step (direction);
    }
}

void LibraryItemSelector::mouseUp (const juce::MouseEvent& e)
{
    const bool open = nameArmed && ! e.mouseWasDraggedSinceMouseDown();
    nameArmed = false;

    if (open)
        openMenu (e);
}

void LibraryItemSelector::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Momentum events after the fingers lift would keep stepping, and a purely horizontal movement
    // has no direction to report.
    if (wheel.isInertial || wheel.deltaY == 0.0f)
        return;

    step (wheel.deltaY > 0.0f ? 1 : -1);
}

void LibraryItemSelector::step (int direction)
{
    if (onStep)
        onStep (direction);
}

void LibraryItemSelector::openMenu (const juce::MouseEvent& e)
{
    juce::Component::SafePointer<LibraryItemSelector> safeThis (this);
    menuAnchor = e.getScreenPosition();

    if (onMenuRequested)
        onMenuRequested();

    // The anchor is a member, so it is reset only if the owner's callback left this component
    // alive.
    if (safeThis != nullptr)
        menuAnchor.reset();
}

StylizedMenu LibraryItemSelector::buildLibraryMenu (std::vector<LibraryItem>& items, const juce::File& current,
                                                    bool canSave, bool canImport, bool canInit, LibraryContent content)
{
    // Material and shape folders are where those kinds live, not levels the user chose.
    if (content != LibraryContent::presets)
        for (auto& item : items)
            item.category = withoutContentFolders (item.category);

    StylizedMenu menu;
    menu.addItem (1, "Save...", canSave);
    menu.addItem (2, "Import...", canImport);
    menu.addSeparator();

    if (canInit)
    {
        menu.addItem (3, "INIT MATERIAL STUDY");
        menu.addSeparator();
    }

    addLevel (menu, items, current, {});
    return menu;
}

void LibraryItemSelector::showLibraryMenu (std::vector<LibraryItem> items, const juce::File& current,
                                           std::function<void (juce::File)> onPick, std::function<void()> onSave,
                                           std::function<void()> onImport, std::function<void()> onInit,
                                           LibraryContent content)
{
    // Built before the moves below, because it tests the callbacks for emptiness and edits the
    // items' categories in place. The order of the items stays the same, so the ids match the
    // vector moved into the callback.
    auto menu = buildLibraryMenu (items, current, onSave != nullptr, onImport != nullptr, onInit != nullptr, content);

    // The callback owns copies, so the owner may rebuild its listing while the menu is open.
    MenuCallbacks callbacks { std::move (onPick), std::move (onSave), std::move (onImport), std::move (onInit) };
    juce::Component::SafePointer<LibraryItemSelector> safeThis (this);

    menu.showMenuAsync (StylizedMenu::optionsFor (this, menuAnchor),
                        [safeThis, items = std::move (items), callbacks = std::move (callbacks)] (int result)
                        { applyLibraryMenuResult (safeThis, items, callbacks, result); });
}

void LibraryItemSelector::applyLibraryMenuResult (juce::Component::SafePointer<LibraryItemSelector> selector,
                                                  const std::vector<LibraryItem>& items,
                                                  const MenuCallbacks& callbacks, int result)
{
    if (selector == nullptr)
        return;

    const auto run = [] (const std::function<void()>& f)
    {
        if (f)
            f();
    };

    // A dismissed menu reports 0, which matches no branch. An item id is checked against the
    // copied vector before it is used as an index.
    if (result == 1)
        run (callbacks.onSave);
    else if (result == 2)
        run (callbacks.onImport);
    else if (result == 3)
        run (callbacks.onInit);
    else if (result >= 100 && result - 100 < (int) items.size() && callbacks.onPick)
        callbacks.onPick (items[(size_t) (result - 100)].file);
}
} // namespace nalvo
