/*
 * Connects the selected source's shape with the shape files of the library. Picking from the menu,
 * stepping and importing all lead to recallShape, which writes a record's curve, name, grid, step
 * flag and library key into the model as one edit. Saving runs the other way: savePreset captures
 * the shape before its chooser opens, and completeSave writes that capture and then names the
 * source after the file if nothing has changed. The library key is the link between the two sides:
 * it is stored with the source and matched against the records by currentShapeKey. Menus and
 * choosers answer later, so their callbacks hold the view weakly and the source by handle.
 */
#include "ui/modulation/ShapePresets.h"

#include "state/LibraryListing.h"
#include "state/LibraryRoots.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/modulation/ShapeModulationView.h"

namespace nalvo
{
namespace shapepresets
{
    juce::String libraryKeyOf (const ShapeFileRecord& record)
    {
        // Category "shapes/Basic" and file "Saw.nvshape" give "shapes/Basic/Saw.nvshape"; an empty
        // category gives the bare file name, without a leading slash.
        return record.category.isEmpty() ? record.file.getFileName() : record.category + "/" + record.file.getFileName();
    }

    juce::String libraryKeyForSavedFile (const juce::File& file, const juce::File& libraryRoot)
    {
        // Windows paths come back with backslashes, which would not match the '/' that
        // libraryKeyOf puts between category and file name.
        const auto folder = file.getParentDirectory().getRelativePathFrom (libraryRoot).replaceCharacter ('\\', '/');
        return folder + "/" + file.getFileName();
    }

    juce::String legalFileName (const juce::String& name)
    {
        // The cut comes after the removal, so the 128 counts kept characters; an extension added
        // later is not part of it.
        return name.removeCharacters ("\"#@,;:<>*^|?\\/").substring (0, 128);
    }

    juce::File defaultSaveFolder (const juce::File& libraryRoot, bool step)
    {
        return libraryRoot.getChildFile ("shapes").getChildFile (step ? "Rhythmic" : "Basic");
    }
} // namespace shapepresets

//==============================================================================
juce::File ShapeModulationView::currentShapeKey() const
{
    if (! canEdit())
        return {};

    juce::String key;
    {
        // The lock covers just the copy of the key; the search through the records runs after it
        // is released.
        const juce::ScopedLock locked (model.getLock());
        key = model.getShapeLibraryKey (selectedSource->id);
    }

    if (key.isEmpty())
        return {};

    // Keys are compared as exact text and the first match wins. A key whose file is no longer
    // listed gives an empty file, the same answer as no key.
    for (const auto& record : library.getRecords())
        if (shapepresets::libraryKeyOf (record) == key)
            return record.file;

    return {};
}

void ShapeModulationView::showPresetMenu()
{
    if (! canEdit())
        return;

    // Has to come before the items are built and before currentShapeKey, as both read the
    // library's current records.
    library.refresh();

    std::vector<LibraryItem> items;
    items.reserve (library.getRecords().size());

    for (const auto& record : library.getRecords())
        items.push_back ({ record.file, record.name, record.category, record.isFactory });

    const auto handle = *selectedSource;
    juce::Component::SafePointer<ShapeModulationView> safe (this);

    presetSelector.showLibraryMenu (
        std::move (items), currentShapeKey(),
        [safe, handle] (juce::File file)
        {
            if (auto* view = stillEditing (safe, handle))
                view->recallShapeFile (file);
        },
        [safe, handle]
        {
            if (auto* view = stillEditing (safe, handle))
                view->savePreset();
        },
        [safe, handle]
        {
            if (auto* view = stillEditing (safe, handle))
                view->importPreset();
        },
        {}, LibraryContent::shapes);
}

void ShapeModulationView::recallShapeFile (const juce::File& file)
{
    // A file that the library does not list is ignored without a message.
    for (const auto& record : library.getRecords())
        if (record.file == file)
        {
            // A copy: recalling refreshes nothing in the library, but keep the record safe anyway.
            const auto chosen = record;
            recallShape (chosen);
            return;
        }
}

void ShapeModulationView::stepPreset (int steps)
{
    const auto& records = library.getRecords();

    if (! canEdit() || records.empty())
        return;

    const auto current = currentShapeKey();
    const auto count = (int) records.size();
    int index = -1;

    for (int i = 0; i < count && current != juce::File(); ++i)
        if (records[(size_t) i].file == current)
        {
            index = i;
            break;
        }

    // Wraps at both ends: with 5 records, index 0 and steps -1, the inner sum is -1 + 5 = 4, the
    // last record. The added count is needed because % keeps the minus sign. With no current
    // record, a positive step starts at the first and other steps at the last.
    const int next = index < 0 ? (steps > 0 ? 0 : count - 1) : (((index + steps) % count) + count) % count;
    const auto chosen = records[(size_t) next];
    recallShape (chosen);
}

void ShapeModulationView::recallShape (const ShapeFileRecord& record)
{
    if (! canEdit())
        return;

    const auto slot = selectedSource->id;
    auto curve = record.shape;

    model.beginModulatorEdit ("Recall Shape");
    model.setShape (slot, curve, record.name);
    // Read after setShape, because these settings also hold the curve and an earlier copy would
    // carry the old one. Grid and step are replaced; the source's trigger, rate, loop and phase
    // stay as they were.
    auto timing = model.getModulatorConfig (slot).shape;
    timing.grid = record.grid;
    timing.step = record.step;
    model.setShapeTiming (slot, timing);
    model.setShapeLibraryKey (slot, shapepresets::libraryKeyOf (record));
    model.endModulatorEdit();
    refreshFromModel();
}

juce::File ShapeModulationView::proposedSaveFile() const
{
    auto name = shapepresets::legalFileName (shapeName).trim();

    // A name made only of refused characters must not leave a hidden ".nvshape".
    if (name.isEmpty())
        name = "Custom";

    return shapepresets::defaultSaveFolder (library.getRoot(), settings.step).getChildFile (name + domain::shapeFileExtension);
}

void ShapeModulationView::savePreset()
{
    if (! canEdit())
        return;

    // Taken by value now, since the source can be edited or deselected while the chooser is open.
    const SaveRequest request { *selectedSource, shape, settings.grid, settings.step };
    const auto proposed = proposedSaveFile();

    // The folder is made first, so that the chooser can open at the proposed place; an existing
    // folder counts as success.
    if (proposed.getParentDirectory().createDirectory().failed())
    {
        showError ("Save Shape", "Could not create the shapes folder.");
        return;
    }

    // Held in a member because launchAsync returns at once and the chooser must live until its
    // callback has run.
    fileChooser = std::make_unique<juce::FileChooser> ("Save Shape", proposed, "*.nvshape");
    juce::Component::SafePointer<ShapeModulationView> safe (this);

    fileChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting,
                              [safe, request] (const juce::FileChooser& chooser)
                              {
                                  // Checks just that the view still exists: the file is written
                                  // even when another source is selected by now, and completeSave
                                  // tests the handle afterwards.
                                  if (auto* view = safe.getComponent())
                                      view->completeSave (chooser.getResult(), request);
                              });
}

void ShapeModulationView::completeSave (const juce::File& chosen, const SaveRequest& request)
{
    // A cancelled chooser answers with an empty file.
    if (chosen == juce::File())
        return;

    // Appended rather than replaced, so that a name holding a dot keeps all of its text.
    const auto file = chosen.hasFileExtension (domain::shapeFileExtension)
                        ? chosen
                        : chosen.getSiblingFile (chosen.getFileName() + domain::shapeFileExtension);
    // "Pad 1.5" is written as "Pad 1.5.nvshape" and names the shape "Pad 1.5", as just the last
    // extension is dropped.
    const auto name = file.getFileNameWithoutExtension();
    juce::String message;

    if (! library.saveShape (file, request.curve, name, message, request.grid, request.step))
    {
        showError ("Save Shape", message);
        return;
    }

    // From here on an early return skips the naming alone; the file has already been written.
    if (! selectedSource.has_value() || *selectedSource != request.handle || ! model.isValid (request.handle))
        return;

    // The shape takes the file's name only while it is still the shape that was written.
    const auto stored = model.getModulatorConfig (request.handle.id).shape;

    if (stored.curve != request.curve || stored.grid != request.grid || stored.step != request.step)
        return;

    auto curve = request.curve;
    model.beginModulatorEdit ("Name Shape");
    model.setShape (request.handle.id, curve, name);
    model.setShapeLibraryKey (request.handle.id, shapepresets::libraryKeyForSavedFile (file, library.getRoot()));
    model.endModulatorEdit();
    refreshFromModel();
}

void ShapeModulationView::importPreset()
{
    if (! canEdit())
        return;

    const auto handle = *selectedSource;
    fileChooser = std::make_unique<juce::FileChooser> ("Import Shape", juce::File(), "*.nvshape");
    juce::Component::SafePointer<ShapeModulationView> safe (this);

    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [safe, handle] (const juce::FileChooser& chooser)
                              {
                                  if (auto* view = safe.getComponent())
                                      view->completeImport (chooser.getResult(), handle);
                              });
}

void ShapeModulationView::completeImport (const juce::File& chosen, ModulatorHandle handle)
{
    if (chosen == juce::File() || chosen.isDirectory())
        return;

    juce::File copy;
    juce::String message;

    // The import fills in copy, the file inside the library, which is the one recalled below in
    // place of the chosen file.
    if (! library.importShape (chosen, copy, message))
    {
        showError ("Import Shape", message);
        return;
    }

    // If the selection moved on while the chooser was open, the imported file stays in the library
    // and no source is changed.
    if (stillEditing (this, handle) != nullptr)
        recallShapeFile (copy);
}
} // namespace nalvo
