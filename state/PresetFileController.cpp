/*
 * Moves presets between XML files and the processor by way of state trees. Saving, importing and
 * repairing share a pattern: check that the library is writable, build or validate a tree, adjust
 * its material references in memory, and write the file near the end. Failures return false with a
 * message before the target is replaced. The processor's sources and presentation are updated only
 * once the write has succeeded.
 */
#include "state/PresetFileController.h"

#include <algorithm>
#include <map>

#include "state/LibraryListing.h"
#include "state/LibraryRoots.h"
#include "state/MaterialReferences.h"
#include "state/PresetValidation.h"
#include "state/UntrustedXml.h"

namespace nalvo
{
namespace
{
    namespace mids = MaterialTreeIds;

    constexpr const char* presetKind = "nalvo-preset";

    /** The framework's default text form (UTF-8 declaration, "\r\n", wrapped at 60 columns),
        written to a temporary file that then replaces the target. */
    bool writeTreeFile (const juce::ValueTree& tree, const juce::File& target)
    {
        // An invalid tree yields no XML, which is reported as a failed write.
        const auto xml = tree.createXml();
        return xml != nullptr && xml->writeTo (target);
    }

    // Looks at the kind attribute alone; the root tag is left to isPresetRoot or to the validation
    // that follows.
    bool isPresetDocument (const juce::XmlElement* xml)
    {
        return xml != nullptr && xml->getStringAttribute (StateTreeIds::kind) == presetKind;
    }

    bool isPresetRoot (const juce::XmlElement* xml)
    {
        return isPresetDocument (xml) && xml->getTagName().equalsIgnoreCase (StateTreeIds::root.toString());
    }

    /** The "material" node of a layer, or an invalid tree; the index is read as stored. */
    juce::ValueTree findMaterialNode (const juce::ValueTree& state, int layer)
    {
        for (const auto& node : state.getChildWithName (mids::materials))
        {
            // The index is compared as a number without rounding, so a stored 2.5 matches no
            // layer, and text that is not a finite number is skipped.
            double index = -1.0;
            if (node.hasType (mids::material) && parseFiniteNumber (node.getProperty (mids::index), index)
                && index == (double) layer)
                return node;
        }
        return {};
    }

    // A node without the property counts as not loaded.
    bool isLoadedNode (const juce::ValueTree& node) { return (bool) node.getProperty (mids::loaded, false); }

    bool sameReference (const juce::ValueTree& a, const juce::ValueTree& b)
    {
        // Compared as text because values read from XML are strings, while live ones may be typed:
        // true and "1" both read "1". Display names and markers are left out, so a difference
        // there does not block a repair.
        for (const auto& property : { mids::path, mids::libraryKey, mids::loaded })
            if (a.getProperty (property).toString() != b.getProperty (property).toString())
                return false;
        return true;
    }

    juce::String joinedLines (const juce::StringArray& lines) { return lines.joinIntoString ("\n"); }
} // namespace

PresetFileController::PresetFileController (NalvoAudioProcessor& owner) : processor (owner) {}

//==============================================================================
juce::File PresetFileController::saveTargetFor (const juce::File& chosen)
{
    // Another extension is replaced, not extended: "lead.v2" becomes "lead.nvpreset".
    return chosen.hasFileExtension (domain::presetFileExtension) ? chosen : chosen.withFileExtension (domain::presetFileExtension);
}

bool PresetFileController::savePreset (const juce::File& requestedTarget, juce::String& message)
{
    const auto target = saveTargetFor (requestedTarget);

    // The name is taken from the final target, so the built-in preset's name is refused in any
    // letter case and whatever extension was chosen.
    const auto name = target.getFileNameWithoutExtension();
    if (name.equalsIgnoreCase (initPresetName))
    {
        message = "The init preset is built in and cannot be overwritten.";
        return false;
    }

    if (! domain::checkLibraryWritable (target, message))
        return false;

    if (! target.getParentDirectory().createDirectory().wasOk())
    {
        message = "Could not create preset folder.";
        return false;
    }

    // The edits below go into this tree; the live sources stay as they are until the file is
    // written.
    auto tree = processor.createStateTree();
    if (! tree.isValid())
    {
        message = "Could not write preset file.";
        return false;
    }

    tree.setProperty (StateTreeIds::kind, presetKind, nullptr);
    tree.setProperty (StateTreeIds::version, presetSchemaVersion, nullptr);
    tree.setProperty (StateTreeIds::name, name, nullptr);

    // Outside materials go into the bank so that the preset refers to them by key; a source used
    // by several layers is copied once.
    std::map<juce::String, juce::File> bankFiles;
    juce::StringArray unavailable;
    const auto noteUnavailable = [&unavailable] (const juce::ValueTree& node)
    {
        // Stored indices start at zero but are shown from one, so index 2 reads "Material 3".
        unavailable.add ("Material " + juce::String (readStoredInt (node.getProperty (mids::index), 0) + 1) + ": "
                         + materialReferenceText (node));
    };

    auto materials = tree.getChildWithName (mids::materials);
    for (auto node : materials)
    {
        if (! isLoadedNode (node))
            continue;

        const auto source = resolveMaterialFile (node);
        const auto index = readStoredInt (node.getProperty (mids::index), -1);
        // The layer must be loaded in the processor and its file must exist. Otherwise the node
        // keeps its reference unchanged, the layer is listed in the message and the save goes on.
        if (! processor.getMaterialSlot (index).isLoaded() || source == juce::File() || ! source.existsAsFile())
        {
            noteUnavailable (node);
            continue;
        }

        const auto sourcePath = source.getFullPathName();
        // Keyed by full path, so a second layer with the same source reuses the first layer's bank
        // file.
        if (bankFiles.find (sourcePath) == bankFiles.end())
        {
            juce::String copyError;
            const auto bankFile = domain::addMaterialToLibrary (source, copyError);
            // A failed copy ends the save only while the source still exists. If the source
            // vanished in the meantime, the layer is treated like any other unavailable one.
            if (bankFile != juce::File() && bankFile.existsAsFile())
            {
                bankFiles[sourcePath] = bankFile;
            }
            else if (source.existsAsFile())
            {
                message = copyError;
                return false;
            }
            else
            {
                noteUnavailable (node);
                continue;
            }
        }

        const auto& bankFile = bankFiles[sourcePath];
        // The key now identifies the file, so the path is emptied and the preset no longer depends
        // on where the source lay.
        node.setProperty (mids::libraryKey, domain::libraryKeyForFile (bankFile), nullptr);
        node.setProperty (mids::path, juce::String(), nullptr);
        node.setProperty (mids::displayName, bankFile.getFileName(), nullptr);
    }

    if (! writeTreeFile (tree, target))
    {
        message = "Could not write preset file.";
        return false;
    }

    // Done after the write, so a failed save leaves the layers pointing at their original sources.
    for (const auto& [sourcePath, bankFile] : bankFiles)
        processor.replaceMaterialSource (juce::File (sourcePath), bankFile);

    // Taken from the tree as written, bank references included, and shared with the presentation
    // so that both describe the same saved state.
    lastSavedFingerprint = processor.createTreeFingerprint (tree);
    processor.setPresetPresentation (target, lastSavedFingerprint, {});

    message = unavailable.isEmpty()
                  ? juce::String()
                  : "Preset saved with unavailable media. References and layer settings were preserved:\n" + joinedLines (unavailable);
    return true;
}

//==============================================================================
bool PresetFileController::importPreset (const juce::File& source, const juce::File& destination, juce::String& message)
{
    if (! domain::checkLibraryWritable (destination, message))
        return false;

    const auto xml = parseUntrustedXml (source);
    // Both the kind and the root tag are required here, the tag in any letter case.
    if (! isPresetRoot (xml.get()))
    {
        message = "Invalid or unsupported preset file.";
        return false;
    }

    juce::String error;
    // From here on only the validated form is used, so what reaches the destination is that form
    // and not the source's own text.
    auto canonical = processor.validatePresetState (juce::ValueTree::fromXml (*xml), error);
    if (! canonical.isValid())
    {
        message = error;
        return false;
    }

    // Set after validation, on the tree to be written; the name follows the destination file, not
    // the name stored in the source.
    canonical.setProperty (StateTreeIds::kind, presetKind, nullptr);
    canonical.setProperty (StateTreeIds::name, destination.getFileNameWithoutExtension(), nullptr);

    // Nothing is copied: an imported preset keeps its references, and the notice names the absent ones.
    juce::StringArray unavailable;
    for (const auto& node : canonical.getChildWithName (mids::materials))
    {
        if (! isLoadedNode (node))
            continue;

        const auto file = resolveMaterialFile (node);
        // An absent file does not stop the import; it only adds a line to the message.
        if (file == juce::File() || ! file.existsAsFile())
            unavailable.add (materialReferenceText (node));
    }

    if (! destination.getParentDirectory().createDirectory().wasOk())
    {
        message = "Could not create the preset folder.";
        return false;
    }

    if (! writeTreeFile (canonical, destination))
    {
        message = "Could not import preset.";
        return false;
    }

    message = unavailable.isEmpty() ? juce::String() : "Preset imported with unavailable media:\n" + joinedLines (unavailable);
    return true;
}

//==============================================================================
bool PresetFileController::repairPreset (const juce::File& presetFile, const juce::ValueTree& recordedState,
                                         const NalvoAudioProcessor::RelocationList& relocated, juce::String& message)
{
    if (! domain::checkLibraryWritable (presetFile, message))
        return false;

    const auto xml = parseUntrustedXml (presetFile);
    if (! isPresetDocument (xml.get()))
    {
        message = "The original preset could not be read. Use Save As to keep the recovered version.";
        return false;
    }

    // Two trees are kept: this one, as stored, receives the new references, while the canonical
    // one serves only for the comparison with the recorded state.
    auto fileTree = juce::ValueTree::fromXml (*xml);
    juce::String error;
    const auto canonical = processor.validatePresetState (fileTree, error);
    if (! canonical.isValid())
    {
        message = error;
        return false;
    }

    // Edits stay in memory until every layer has passed, so a refusal at the third layer leaves
    // the file on disk without the first two changes.
    for (const auto& [layer, newFile] : relocated)
    {
        auto fileNode = findMaterialNode (fileTree, layer);
        const auto canonicalNode = findMaterialNode (canonical, layer);
        const auto recordedNode = findMaterialNode (recordedState, layer);

        // The file must still hold what the instrument held when the relocation began; otherwise
        // it was saved meanwhile and its references are no longer ours to change.
        if (! fileNode.isValid() || ! recordedNode.isValid() || ! canonicalNode.isValid()
            || ! sameReference (canonicalNode, recordedNode))
        {
            message = "The saved media references changed. Use Save As to keep the recovered version.";
            return false;
        }

        // The file was found earlier, so its existence is checked again before the preset is made
        // to name it.
        if (newFile == juce::File() || ! newFile.existsAsFile())
        {
            message = "A recovered file disappeared before repair.";
            return false;
        }

        const auto key = domain::libraryKeyForFile (newFile);
        fileNode.setProperty (mids::libraryKey, key, nullptr);
        // Exactly one reference is filled: a file with a library key is named by the key, one
        // without by its full path.
        fileNode.setProperty (mids::path, key.isNotEmpty() ? juce::String() : newFile.getFullPathName(), nullptr);
        fileNode.setProperty (mids::displayName, newFile.getFileName(), nullptr);
    }

    // Validated again because the references changed; the result, not the edited tree, is what
    // gets written.
    auto repaired = processor.validatePresetState (fileTree, error);
    if (! repaired.isValid())
    {
        message = error;
        return false;
    }

    repaired.setProperty (StateTreeIds::kind, presetKind, nullptr);
    // The name is carried over from the file as read, so a repair does not rename the preset.
    repaired.setProperty (StateTreeIds::name, xml->getStringAttribute (StateTreeIds::name), nullptr);

    if (! writeTreeFile (repaired, presetFile))
    {
        message = "Could not repair the preset. Recovered files remain available in this session; use Save As.";
        return false;
    }

    // The presentation takes the fingerprint of the repaired tree. The controller's last saved
    // fingerprint stays as it was, since a repair is not a save of the live state.
    processor.setPresetPresentation (presetFile, processor.createTreeFingerprint (repaired), {});
    message.clear();
    return true;
}

//==============================================================================
bool PresetFileController::loadPresetFile (const juce::File& file, juce::String& error)
{
    const auto xml = parseUntrustedXml (file);
    if (xml == nullptr)
    {
        error = "Could not read preset file.";
        return false;
    }

    const auto tree = juce::ValueTree::fromXml (*xml);
    // The root type must match exactly, unlike on import. A missing kind reads as empty text and
    // is refused too. Nothing has touched the processor up to this point.
    if (! tree.hasType (StateTreeIds::root) || tree.getProperty (StateTreeIds::kind).toString() != presetKind)
    {
        error = "Preset file is invalid.";
        return false;
    }

    return processor.applyPresetState (tree, file, error);
}

juce::File PresetFileController::findStartupPreset() const
{
    const auto root = domain::getFactoryLibraryRoot();
    juce::Array<juce::File> found;
    // The extension is matched here: the iterator's wildcard follows the file system's case rules.
    if (root.isDirectory())
        for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFiles,
                                                                juce::File::FollowSymlinks::noCycles))
            if (entry.getFile().getFileName().endsWithIgnoreCase (domain::presetFileExtension))
                found.add (entry.getFile());

    // A missing factory folder and one without presets both end here with the empty file.
    if (found.isEmpty())
        return {};

    // Directory iteration promises no order, so sorting makes the choice repeatable. Full paths
    // are compared, which lets folder names weigh before file names.
    std::stable_sort (found.begin(), found.end(), [] (const juce::File& a, const juce::File& b)
                      { return domain::naturalLess (a.getFullPathName(), b.getFullPathName()); });
    return found.getFirst();
}
} // namespace nalvo
