/*
 * Carries out the editor's preset, material and undo commands: each one checks its input, asks
 * through a dialog, menu or file chooser where needed, hands the work to the processor or a
 * controller, then refreshes what the editor shows. Dialogs, choosers and background loads answer
 * later, so their callbacks hold a SafePointer and do nothing once the editor is gone. Preset
 * display goes through cached name, file and modified fields that are re-read from the processor
 * when its counters move. Undo and redo first supersede running preparations and flush a pending
 * history clear, and that order must be kept.
 */
#include "ui/editor/NalvoAudioProcessorEditor.h"

#include <array>

#include "plugin/NalvoAudioProcessor.h"
#include "state/LibraryRoots.h"
#include "state/PresetSnapshots.h"
#include "ui/editor/SetupPanel.h"
#include "ui/kit/NalvoModalDialog.h"
#include "ui/kit/NalvoOverlayHost.h"

namespace nalvo
{
namespace
{
using SafeEditor = juce::Component::SafePointer<NalvoAudioProcessorEditor>;

// Gives null both when there is no performance panel yet and when its setup panel is of another
// type, so callers need just one null test before they touch the preset selector or the history
// buttons.
SetupPanel* findSetupPanel (PerformancePanel* performance)
{
    return performance != nullptr ? dynamic_cast<SetupPanel*> (&performance->getSetupPanel()) : nullptr;
}

bool isLayerIndex (int layer)
{
    // Valid indices run from 0 to numLayers - 1; a negative index is refused here as well.
    return layer >= 0 && layer < NalvoAudioProcessor::numLayers;
}

bool namesExistingFile (const juce::File& file)
{
    // A listing step or a chooser may yield an empty File, and a folder or a deleted file fails
    // existsAsFile, so callers can use this as their one test before loading.
    return file != juce::File() && file.existsAsFile();
}

/** The overwrite question for the file that will be written, named and shown by its path. */
void askBeforeOverwriting (NalvoAudioProcessorEditor& editor, const juce::String& name, const juce::File& target)
{
    // The dialog answers later, so the target is captured by value and the editor through a
    // SafePointer. Results count the buttons from 1: 1 overwrites, 2 opens the chooser on the same
    // target, and any other result leaves everything as it was.
    NalvoModalDialog::showAsync (editor, "Save Preset", "Overwrite \"" + name + "\"?\n" + target.getFullPathName(),
                                 { "Overwrite", "Save As", "Cancel" }, [safeThis = SafeEditor (&editor), target] (int result)
                                 {
                                     if (safeThis == nullptr)
                                         return;

                                     // Passing the already resolved target means that
                                     // savePresetToFile finds no differing name to ask about, as
                                     // long as saveTargetFor leaves a resolved file unchanged;
                                     // otherwise the question would come up again.
                                     if (result == 1)
                                         safeThis->savePresetToFile (target);
                                     else if (result == 2)
                                         safeThis->openPresetSaveAsChooser (target);
                                 });
}

constexpr int chooserOpenFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;

/** The folder each kind of chooser last took a file from, for every editor of the process. */
juce::File& lastChooserFolder (LibraryContent content)
{
    // Static, so the folders outlast a closed editor but not the process. The index is clamped to
    // 0..2, so a further LibraryContent value would share the last entry until the array and the
    // limit grow together.
    static std::array<juce::File, 3> folders;
    return folders[(size_t) juce::jlimit (0, 2, (int) content)];
}

/** Where an open chooser starts: the folder last used, else the library's folder for the
    content, else the home folder (never the host's working directory). */
juce::File chooserStartFolder (const juce::File& libraryRoot, LibraryContent content)
{
    // isDirectory is asked at each opening, because a remembered folder can be deleted or
    // unmounted in the meantime; an entry never set is an empty File and falls through as well.
    if (const auto& last = lastChooserFolder (content); last.isDirectory())
        return last;

    if (const auto library = domain::getLibraryFolder (libraryRoot, content); library.isDirectory())
        return library;

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

void rememberChooserFolder (LibraryContent content, const juce::Array<juce::File>& chosen)
{
    // A cancelled chooser gives an empty list and must not wipe the remembered folder. Of several
    // files the first decides, so picking /a/x.wav and /a/y.wav stores /a.
    if (! chosen.isEmpty() && chosen.getFirst() != juce::File())
        lastChooserFolder (content) = chosen.getFirst().getParentDirectory();
}
} // namespace

//==============================================================================
// Shared steps

void NalvoAudioProcessorEditor::showMessageDialog (const juce::String& title, const juce::String& message)
{
    NalvoModalDialog::showAsync (*this, title, message, {}, {});
}

void NalvoAudioProcessorEditor::openFileChooser (const FileChooserRequest& request, ChosenFiles onChosen)
{
    // An installed launcher takes over the whole request, including the delivery of the result.
    // The editor check further down is not applied on this path, which is why each onChosen
    // callback makes its own.
    if (launchFileChooser)
    {
        launchFileChooser (request, std::move (onChosen));
        return;
    }

    // One chooser at a time: a new one replaces whatever is still open.
    fileChooser = std::make_unique<juce::FileChooser> (request.title, request.initialFile, request.patterns, true);

    // launchAsync returns at once and the dialog lives only as long as its FileChooser, so the
    // object is held in a member and not in a local.
    fileChooser->launchAsync (request.flags, [safeThis = SafeEditor (this), onChosen = std::move (onChosen)] (const juce::FileChooser& chooser)
    {
        // Cancelling also arrives here, as an empty array, so every onChosen must cope with no
        // files.
        if (safeThis != nullptr)
            onChosen (chooser.getResults());
    });
}

void NalvoAudioProcessorEditor::refreshAfterMaterialCommand()
{
    refreshMaterialSlots();
    refreshPresetPresentation();
    updateHistoryTooltips();
}

//==============================================================================
// Preset commands

void NalvoAudioProcessorEditor::showPresetMenu()
{
    // Rebuilt at each opening so that the menu also lists files added or removed outside the
    // editor since the last scan.
    presetsListing.rebuild (LibraryContent::presets);

    auto* setup = findSetupPanel (performancePanel.get());

    if (setup == nullptr)
        return;

    const SafeEditor safeThis (this);

    // The callbacks go in by position: choose a file, save, import, and load the init preset. The
    // material menu calls the same method and passes null for the last one.
    setup->presetSelector.showLibraryMenu (
        presetsListing.getItems(), presetFile,
        [safeThis] (juce::File file)
        {
            if (safeThis != nullptr)
                safeThis->loadPresetFile (file);
        },
        [safeThis]
        {
            if (safeThis != nullptr)
                safeThis->openPresetSaveChooser();
        },
        [safeThis]
        {
            if (safeThis != nullptr)
                safeThis->importPreset();
        },
        [safeThis]
        {
            if (safeThis != nullptr)
                safeThis->loadInitPreset();
        },
        LibraryContent::presets);
}

void NalvoAudioProcessorEditor::loadPresetFile (const juce::File& file)
{
    // Returns before the preset is applied. The callback has three outcomes: superseded ends
    // silently because its result no longer counts, failed shows the text and leaves the display
    // alone, and an applied load refreshes everything that shows preset or layer state.
    processor.loadPresetFileAsync (file, [safeThis = SafeEditor (this)] (NalvoAudioProcessor::PreparationResult result,
                                                                         const juce::String& text)
    {
        auto* editor = safeThis.getComponent();

        if (editor == nullptr || result == NalvoAudioProcessor::PreparationResult::superseded)
            return;

        if (result == NalvoAudioProcessor::PreparationResult::failed)
        {
            editor->showMessageDialog ("Load failed", text);
            return;
        }

        // An applied load's text is the missing-media notice, which the processor keeps for the
        // notice check.
        editor->refreshPresetPresentation();
        editor->refreshMaterialSlots();
        // refreshPresetPresentation pushes the name only when something differs from the cached
        // fields, so the explicit call makes the selector show it in every case, for example after
        // the same preset was loaded again.
        editor->refreshPresetName();
    });
}

void NalvoAudioProcessorEditor::stepPreset (int step)
{
    // Steps through the listing as it was last built, without a new scan. A file deleted since
    // then can therefore come back, and the existence test turns such a step into no action.
    const auto next = presetsListing.stepFrom (presetFile, step);

    if (namesExistingFile (next))
        loadPresetFile (next);
}

void NalvoAudioProcessorEditor::loadInitPreset()
{
    // The reset has finished when this call returns, so the refreshes follow directly instead of
    // waiting in a callback as they do for a file load.
    processor.resetToInitPreset();
    refreshPresetPresentation();
    refreshMaterialSlots();
    refreshPresetName();
}

void NalvoAudioProcessorEditor::openPresetSaveChooser()
{
    // The cases are tried in a fixed order: factory file, existing file, file with nothing to
    // overwrite, no file at all. The factory test must stay first, because a factory preset exists
    // on disk too and would otherwise get the overwrite question.
    const bool hasFile = presetFile != juce::File();

    // Factory presets are never overwritten: saving one proposes a copy in the user library.
    if (hasFile && presetFile.isAChildOf (domain::getFactoryLibraryRoot()))
    {
        // Just the file name is kept, so a factory preset from any subfolder is proposed directly
        // under the user library's root.
        openPresetSaveAsChooser (presetsListing.getRoot().getChildFile (presetFile.getFileName()));
        return;
    }

    if (hasFile && presetFile.existsAsFile() && presetName != initPresetName)
    {
        // The question shows the path saveTargetFor yields, which is the file that will really be
        // written, and not the loaded one if the two differ.
        askBeforeOverwriting (*this, presetName, PresetFileController::saveTargetFor (presetFile));
        return;
    }

    // A preset whose file is gone is saved again where it was.
    if (hasFile)
    {
        // An existing file whose preset carries the init name also ends up here, so it goes
        // through the chooser and its overwrite warning instead of the editor's own question.
        openPresetSaveAsChooser (presetFile);
        return;
    }

    const juce::String name = presetName == initPresetName ? juce::String ("new_preset") : presetName;
    const auto folder = domain::getLibraryFolder (presetsListing.getRoot(), LibraryContent::presets);
    // The name may hold characters that are not allowed in a file name, so it is made legal before
    // it becomes a path. An init preset is proposed as new_preset in the library's preset folder,
    // with the preset extension added.
    openPresetSaveAsChooser (folder.getChildFile (juce::File::createLegalFileName (name))
                                 .withFileExtension (domain::presetFileExtension));
}

void NalvoAudioProcessorEditor::openPresetSaveAsChooser (const juce::File& initialFile)
{
    // The chooser opens in the folder of the proposed file only when that folder exists.
    initialFile.getParentDirectory().createDirectory();

    const FileChooserRequest request { "Save Nalvo preset", initialFile, "*.nvpreset",
                                       juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                           | juce::FileBrowserComponent::warnAboutOverwriting };

    // This only proposes a file; nothing is written until the user confirms, and savePresetToFile
    // then decides whether a further question is needed.
    openFileChooser (request, [safeThis = SafeEditor (this)] (const juce::Array<juce::File>& chosen)
    {
        if (safeThis != nullptr && ! chosen.isEmpty() && chosen.getFirst() != juce::File())
            safeThis->savePresetToFile (chosen.getFirst());
    });
}

void NalvoAudioProcessorEditor::savePresetToFile (const juce::File& file)
{
    // The chooser asked about the name chosen; a changed extension names another file.
    if (const auto target = PresetFileController::saveTargetFor (file); target != file && target.existsAsFile())
    {
        // Ends this attempt without writing. If the user agrees, the dialog calls savePresetToFile
        // again with the resolved target; on Cancel nothing has been changed.
        askBeforeOverwriting (*this, target.getFileNameWithoutExtension(), target);
        return;
    }

    // Serves both outcomes: the error text after a failure, and after a success a notice about
    // missing media, or empty when there is nothing to report.
    juce::String message;

    if (! presetFileController.savePreset (file, message))
    {
        showMessageDialog ("Save failed", message);
        return;
    }

    // The save may have copied materials into the bank and repointed the layers to them.
    presetsListing.rebuild (LibraryContent::presets);
    // Both listings are rebuilt before the displays are refreshed, so that stepping and menus
    // already know the new preset and any copied materials.
    materialsListing.rebuild (LibraryContent::materials);
    refreshMaterialSlots();
    refreshPresetPresentation();
    refreshPresetName();

    if (message.isNotEmpty())
        showMessageDialog ("Preset saved with missing media", message);
}

void NalvoAudioProcessorEditor::importPreset()
{
    const FileChooserRequest request { "Import Preset", chooserStartFolder (presetsListing.getRoot(), LibraryContent::presets),
                                       "*.nvpreset", chooserOpenFlags };

    openFileChooser (request, [safeThis = SafeEditor (this)] (const juce::Array<juce::File>& chosen)
    {
        rememberChooserFolder (LibraryContent::presets, chosen);
        auto* editor = safeThis.getComponent();

        if (editor == nullptr || chosen.isEmpty() || ! namesExistingFile (chosen.getFirst()))
            return;

        const auto source = chosen.getFirst();
        // The destination gets a name not yet taken in the library, so an import never replaces a
        // preset of the same name there.
        const auto destination = domain::makeUniqueLibraryFile (editor->presetsListing.getRoot(), source);
        juce::String message;

        if (! editor->presetFileController.importPreset (source, destination, message))
        {
            editor->showMessageDialog ("Import failed", message);
            return;
        }

        // The import's own missing-media text is not shown: the load reports it as any load does.
        editor->presetsListing.rebuild (LibraryContent::presets);
        // Loads the library copy and not the chosen source, so the editor's current file, and with
        // it later saves and steps, points into the library.
        editor->loadPresetFile (destination);
    });
}

void NalvoAudioProcessorEditor::refreshPresetPresentation()
{
    // While neither counter moves, neither the presentation nor the state can have changed, so
    // the costly fingerprint is made only after a change.
    const auto stamp = (juce::int64) (processor.getPresentationRevision()
                                      + processor.getModulationModel().getPublicationCount());

    // The stamp is the sum of two counters, which detects every change only while both of them
    // just count up; if one could fall as the other rises, the sum might stay the same and hide a
    // change.
    if (presentationStampValid && presentationStamp == stamp)
        return;

    const auto presentation = processor.getPresetPresentation();
    // Modified is found by comparison and not by a flag set on edits, so a state that is changed
    // and then brought back to the same fingerprint counts as unmodified again.
    const bool modified = processor.createStateFingerprint() != presentation.cleanFingerprint;

    // The stamp stored is the one read before the presentation and the fingerprint, so a change
    // that arrives during this work gives a different sum at the next call and is picked up then.
    presentationStamp = stamp;
    presentationStampValid = true;

    if (modified != presetModified || presentation.file.getFullPathName() != presetFile.getFullPathName()
        || presentation.name != presetName)
    {
        // All three fields are set before refreshPresetName, which reads the name and the modified
        // mark from them.
        presetModified = modified;
        presetFile = presentation.file;
        presetName = presentation.name;
        refreshPresetName();
    }
}

void NalvoAudioProcessorEditor::refreshPresetName()
{
    if (auto* setup = findSetupPanel (performancePanel.get()))
        setup->setPresetName (presetName, presetModified);
}

//==============================================================================
// Material commands

void NalvoAudioProcessorEditor::openMaterialChooser (int layer)
{
    if (! isLayerIndex (layer))
        return;

    // Missing files are repaired before they are replaced.
    if (processor.getMaterialSlotView (layer).missing && showMissingMediaDialog)
    {
        // Reached only when a missing-media dialog is installed; without one, a layer with a
        // missing file goes on to the normal chooser.
        showMissingMediaDialog();
        return;
    }

    const FileChooserRequest request { "Load Material", chooserStartFolder (materialsListing.getRoot(), LibraryContent::materials),
                                       domain::materialFilePattern,
                                       chooserOpenFlags | juce::FileBrowserComponent::canSelectMultipleItems };

    // The layer is captured when the chooser opens, so the files go to the layer it was opened for
    // even if another one is selected meanwhile.
    openFileChooser (request, [safeThis = SafeEditor (this), layer] (const juce::Array<juce::File>& chosen)
    {
        rememberChooserFolder (LibraryContent::materials, chosen);

        if (safeThis != nullptr && ! chosen.isEmpty())
            safeThis->loadFilesStartingAtMaterial (chosen, layer);
    });
}

std::optional<LayerAction> NalvoAudioProcessorEditor::layerActionForMenuItem (int itemId)
{
    // These numbers must match the item ids given out in buildMaterialContextMenu; for example, id
    // 5 is Copy Layer in both places. Any id outside 1..7, such as 0, yields no action.
    switch (itemId)
    {
        case 1: return LayerAction::bypass;
        case 2: return LayerAction::solo;
        case 3: return LayerAction::copyMaterial;
        case 4: return LayerAction::pasteMaterial;
        case 5: return LayerAction::copyLayer;
        case 6: return LayerAction::pasteLayer;
        case 7: return LayerAction::clear;
        default: return std::nullopt;
    }
}

StylizedMenu NalvoAudioProcessorEditor::buildMaterialContextMenu (int layer) const
{
    StylizedMenu menu;

    if (! isLayerIndex (layer))
        return menu;

    // The two conditions differ on purpose of use: bypass, solo and clear need just an occupied
    // slot, while both copies need a loaded one. The paste items depend on the clipboards alone,
    // so an empty layer can be pasted into.
    const auto slot = processor.getMaterialSlot (layer);
    const auto state = processor.getPlaybackState (layer);

    menu.addItem (1, "Bypass", slot.isOccupied(), state == MaterialSlot::bypassed);
    menu.addItem (2, "Solo", slot.isOccupied(), state == MaterialSlot::solo);
    menu.addSeparator();
    menu.addItem (3, "Copy Material", slot.isLoaded(), false);
    menu.addItem (4, "Paste Material", processor.hasMaterialClipboard(), false);
    menu.addItem (5, "Copy Layer", slot.isLoaded(), false);
    menu.addItem (6, "Paste Layer", processor.hasLayerClipboard(), false);
    menu.addSeparator();
    menu.addItem (7, "Clear", slot.isOccupied(), false);
    return menu;
}

void NalvoAudioProcessorEditor::showMaterialContextMenu (int layer, juce::Component& anchor)
{
    if (! isLayerIndex (layer))
        return;

    buildMaterialContextMenu (layer).showMenuAsync (StylizedMenu::optionsFor (&anchor),
                                                    [safeThis = SafeEditor (this), layer] (int itemId)
                                                    {
                                                        // The menu is a snapshot of the slot at opening time
                                                        // and the choice comes later, so an item can be
                                                        // picked after the layer has changed; the action's
                                                        // own result then reports whether it worked.
                                                        if (safeThis == nullptr)
                                                            return;

                                                        if (const auto action = layerActionForMenuItem (itemId))
                                                            safeThis->handleLayerActionRequest (layer, *action);
                                                    });
}

void NalvoAudioProcessorEditor::showMaterialLibraryMenu (LayerId layer, LibraryItemSelector& selector)
{
    if (! layer.isValid())
        return;

    materialsListing.rebuild (LibraryContent::materials);

    const SafeEditor safeThis (this);
    const int index = layer.index;

    // Only a loaded material can be saved; without the callback the menu disables its item.
    std::function<void()> onSave;

    // An empty std::function is what tells the menu that saving is not possible, so onSave must
    // stay unset here and not become a lambda that does nothing.
    if (processor.getMaterialSlot (index).isLoaded())
        onSave = [safeThis, index]
        {
            if (safeThis != nullptr)
                safeThis->saveMaterialToLibrary (index);
        };

    selector.showLibraryMenu (
        materialsListing.getItems(), processor.getMaterialSourceFile (index),
        [safeThis, index] (juce::File file)
        {
            // A single file is wrapped in a list, so menu, chooser and stepping share one loading
            // path with the same error dialog and refresh.
            if (safeThis != nullptr)
                safeThis->loadFilesStartingAtMaterial ({ file }, index);
        },
        std::move (onSave),
        [safeThis, index]
        {
            if (safeThis != nullptr)
                safeThis->openMaterialChooser (index);
        },
        nullptr, LibraryContent::materials);
}

void NalvoAudioProcessorEditor::saveMaterialToLibrary (int layer)
{
    juce::String error;

    // Runs to its end before returning. A failure leaves the listing and the slots as they are; a
    // success rebuilds the listing so the saved material can be found by menu and stepping.
    if (! processor.saveMaterialToLibrary (layer, error))
    {
        showMessageDialog ("Save failed", error);
        return;
    }

    materialsListing.rebuild (LibraryContent::materials);
    refreshMaterialSlots();
}

void NalvoAudioProcessorEditor::handleLayerActionRequest (int layer, LayerAction action)
{
    if (! isLayerIndex (layer))
        return;

    // May finish after this method has returned, so error display and refresh belong in the
    // callback and not after the call.
    layerEditingController.performLayerActionAsync (layer, action, [safeThis = SafeEditor (this)] (bool ok, const juce::String& error)
    {
        if (safeThis == nullptr)
            return;

        // A bypass or solo of an empty layer fails without a text and shows nothing.
        if (! ok && error.isNotEmpty())
            safeThis->showMessageDialog ("Material edit failed", error);

        // Runs after a failure too, so slots, modified mark and tooltips match the processor
        // whatever the action managed to do.
        safeThis->refreshAfterMaterialCommand();
    });
}

void NalvoAudioProcessorEditor::handleLayerStripClick (int layer, juce::ModifierKeys modifiers)
{
    if (layer > 5)
        return;

    // The right button is tested before Ctrl, so Ctrl with a right click opens the menu and does
    // not solo. A plain click toggles between states through the bypass action, and Ctrl with a
    // click uses solo.
    if (modifiers.isRightButtonDown())
    {
        if (controlPanel != nullptr)
            showMaterialContextMenu (layer, *controlPanel);
        // Returns even when there was no panel to anchor the menu to, so a right click can never
        // fall through to bypass.
        return;
    }

    handleLayerActionRequest (layer, modifiers.isCtrlDown() ? LayerAction::solo : LayerAction::bypass);
}

void NalvoAudioProcessorEditor::loadFilesStartingAtMaterial (const juce::Array<juce::File>& files, int layer)
{
    if (! isLayerIndex (layer))
        return;

    // The files are taken in starting at the given layer. The call returns while they are still
    // being prepared, which is why the slots are refreshed twice: once below to show the
    // preparation and once in the callback to show the result.
    layerEditingController.loadFilesAsync (LayerId { layer }, files, [safeThis = SafeEditor (this)] (bool applied, const juce::String& text)
    {
        auto* editor = safeThis.getComponent();

        if (editor == nullptr)
            return;

        // The refresh that follows is not skipped on failure, because the layers were already
        // drawn as being prepared and must leave that look.
        if (! applied)
            editor->showMessageDialog ("Load failed", text);

        editor->refreshAfterMaterialCommand();

        if (editor->controlPanel != nullptr)
            editor->controlPanel->repaintSoloLayer();
    });

    // The layers show that they are being prepared.
    refreshMaterialSlots();
}

void NalvoAudioProcessorEditor::stepMaterial (LayerId layer, int step)
{
    if (! layer.isValid())
        return;

    // The starting point is the layer's current source file, so each layer steps through the
    // library independently of the others.
    const auto next = materialsListing.stepFrom (processor.getMaterialSourceFile (layer.index), step);

    if (namesExistingFile (next))
        loadFilesStartingAtMaterial ({ next }, layer.index);
}

//==============================================================================
// Undo history

bool NalvoAudioProcessorEditor::runHistoryStep (bool isUndo)
{
    // No late commit may land on top of the restored state.
    processor.supersedePreparations();
    // Must come before canUndo and canRedo are asked: a clear still pending would otherwise let
    // the user step into history that is due to be dropped.
    processor.flushPendingHistoryClear();

    auto& history = processor.getUndoManager();

    // False means there was nothing to step to. A step that was tried and failed still returns
    // true, after its error dialog.
    if (isUndo ? ! history.canUndo() : ! history.canRedo())
        return false;

    // The framework answers true even when a step refuses (it clears the history instead), so a
    // step counts as done only when exactly one transaction crossed to the other side.
    const auto otherSide = [&history, isUndo] { return isUndo ? history.getRedoDescriptions().size()
                                                              : history.getUndoDescriptions().size(); };
    // With one redo entry before an undo, a real step leaves two. A refused step that cleared the
    // history leaves zero, which is not 1 + 1, so it is reported although undo itself answered
    // true.
    const int before = otherSide();
    const bool stepped = isUndo ? history.undo() : history.redo();

    if (! stepped || otherSide() != before + 1)
        showMessageDialog (isUndo ? "Undo failed" : "Redo failed",
                     isUndo ? "The previous state could not be restored." : "The next state could not be restored.");

    // Refreshed after a failed step as well, since the history may have been cleared and the
    // tooltips would otherwise offer steps that no longer exist.
    refreshMaterialSlots();
    refreshPresetPresentation();
    updateHistoryTooltips();
    return true;
}

void NalvoAudioProcessorEditor::beginNamedUndoStep (const juce::String& name)
{
    processor.beginNamedUndoStep (name);
}

void NalvoAudioProcessorEditor::undo()
{
    runHistoryStep (true);
}

void NalvoAudioProcessorEditor::redo()
{
    runHistoryStep (false);
}

bool NalvoAudioProcessorEditor::keyPressed (const juce::KeyPress& key)
{
    // A dialog or the tutorial has the keys while it is open.
    if (NalvoOverlayHost::findTopOverlay (*this) != nullptr)
        return false;

    const auto modifiers = key.getModifiers();

    // Returning false passes the key on, so everything except the Ctrl shortcuts stays available
    // to other handlers.
    if (! modifiers.isCtrlDown())
        return false;

    const auto code = key.getKeyCode();

    // Both letter cases are accepted, as the key code may arrive as either. Ctrl+Z undoes, while
    // Ctrl+Shift+Z and Ctrl+Y redo.
    if (code == 'Z' || code == 'z')
    {
        if (modifiers.isShiftDown())
            redo();
        else
            undo();

        // The key counts as used even when the history is empty, so the shortcut does not reach
        // another handler in that case.
        return true;
    }

    if (code == 'Y' || code == 'y')
    {
        redo();
        return true;
    }

    return false;
}

void NalvoAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // The pending clear is flushed for every source, and the tooltips are then updated only when
    // the undo manager itself reported the change.
    processor.flushPendingHistoryClear();

    if (source == &processor.getUndoManager())
        updateHistoryTooltips();
}

void NalvoAudioProcessorEditor::updateHistoryTooltips()
{
    if (performancePanel == nullptr)
        return;

    // Flushed before the history is read, so the buttons are not enabled for steps that are about
    // to be removed.
    processor.flushPendingHistoryClear();

    auto& history = processor.getUndoManager();
    // Descriptions are fetched only for a direction that has a step; the other one gets an empty
    // text along with its disabled state.
    const bool canUndo = history.canUndo(), canRedo = history.canRedo();

    if (auto* setup = findSetupPanel (performancePanel.get()))
        setup->setHistoryState (canUndo, canRedo, canUndo ? history.getUndoDescription() : juce::String(),
                                canRedo ? history.getRedoDescription() : juce::String());
}
} // namespace nalvo
