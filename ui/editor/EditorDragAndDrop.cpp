/*
 * Turns a drag of file paths or text into the audio files that exist and loads them, starting at
 * the layer under the mouse. Text is first parsed into candidate paths; from there both kinds of
 * drag share one filter. While a drag moves, the file count and position set the drop marks, and
 * the drop itself clears the marks and filters again before loading. The marks are kept between
 * events so that the highlight callbacks run only when something changes.
 */
#include "ui/editor/EditorDragAndDrop.h"

#include "state/LibraryRoots.h"
#include "state/UntrustedXml.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"

namespace nalvo
{
namespace
{
bool beginsWithFileScheme (const juce::String& token)
{
    return token.startsWithIgnoreCase ("file:");
}

// Walks the tree depth first, so names come out in document order. Blank elements add nothing.
void collectFilenameElements (const juce::XmlElement& element, juce::StringArray& result)
{
    // Compared exactly: hasTagName would assert on a case mismatch.
    if (element.getTagName() == "filename")
        if (const auto text = element.getAllSubText().trim(); text.isNotEmpty())
            result.add (text);

    for (auto* child : element.getChildIterator())
        collectFilenameElements (*child, result);
}

// Runs both the XML pass and the plain text scan even when the first succeeds, so most names are
// found twice; the duplicate removal at the end merges them.
juce::StringArray parseFilenameMarkup (const juce::String& text)
{
    juce::StringArray result;

    if (const auto xml = parseUntrustedXml (text))
        collectFilenameElements (*xml, result);

    // Markup that is not well-formed XML still names its files between the tags.
    const juce::String open ("<filename>"), close ("</filename>");

    // This search is case-sensitive and wants the bare tag, so an element with attributes is found
    // only by the XML pass. An opening tag without a closing one ends the scan.
    for (int start = text.indexOf (open); start >= 0;)
    {
        const int contentStart = start + open.length();
        const int end = text.indexOf (contentStart, close);

        if (end < 0)
            break;

        if (const auto inner = text.substring (contentStart, end).trim(); inner.isNotEmpty())
            result.add (inner);

        start = text.indexOf (end + close.length(), open);
    }

    result.removeDuplicates (false);
    return result;
}

// Strips one leading quote and then one trailing quote, without comparing their kinds. A trailing
// quote with no leading one stays, since it may belong to the name.
juce::String unquote (juce::String token)
{
    token = token.trim();

    if (token.startsWithChar ('"') || token.startsWithChar ('\''))
    {
        token = token.substring (1);

        if (token.endsWithChar ('"') || token.endsWithChar ('\''))
            token = token.dropLastCharacters (1);
    }

    return token;
}
} // namespace

juce::StringArray parseDroppedFileText (const juce::String& text)
{
    // The test leaves out the closing bracket so that tags with attributes count too. If the
    // markup yields no names, the text is read as plain paths below.
    if (text.contains ("<filename"))
        if (auto named = parseFilenameMarkup (text); ! named.isEmpty())
            return named;

    juce::StringArray tokens;
    // Spaces do not split here, so a path such as C:\My Samples\a.wav stays whole. Separators
    // inside quotes do not split either, and the quotes stay on the token until unquote removes
    // them.
    tokens.addTokens (text, "\r\n\t", "\"'");

    // Several paths on one line are told apart only by their separators or their scheme. The
    // line breaks split here too, so that a token never spans lines.
    juce::StringArray spaced;
    spaced.addTokens (text, " \r\n\t", "\"'");

    // A path with a space also adds its pieces: C:\My Samples\a.wav gives C:\My and Samples\a.wav.
    // The filter drops them later, the first for lacking an extension and the second for being
    // relative.
    for (const auto& token : spaced)
        if (! tokens.contains (token)
            && (token.containsChar ('\\') || token.containsChar ('/') || beginsWithFileScheme (token)))
            tokens.add (token);

    juce::StringArray result;

    for (const auto& raw : tokens)
    {
        const auto token = unquote (raw);

        if (token.isEmpty())
            continue;

        if (beginsWithFileScheme (token))
        {
            const juce::URL url (token);

            if (url.getScheme() == "file")
            {
                // Later checks work on plain paths, so the address is replaced by its local path,
                // with escapes such as %20 turned back into characters.
                result.add (url.getLocalFile().getFullPathName());
                continue;
            }
        }

        result.add (token);
    }

    result.removeDuplicates (false);
    return result;
}

// Both searches give -1 when nothing is found. In C:\a.b\kick the last dot is at 4 and the last
// separator at 6, so the dot belongs to a folder and the file has no extension.
bool isSupportedAudioFile (const juce::String& path)
{
    const int dot = path.lastIndexOfChar ('.');
    const int separator = juce::jmax (path.lastIndexOfChar ('\\'), path.lastIndexOfChar ('/'));

    if (dot < 0 || dot < separator)
        return false;

    const auto extension = path.substring (dot + 1);

    for (const auto& allowed : juce::StringArray::fromTokens (domain::materialFileExtensions, ";", {}))
        if (extension.equalsIgnoreCase (allowed))
            return true;

    return false;
}

// The name tests come before the disk lookup, which keeps relative paths out of juce::File and
// spares needless disk access; this runs on every drag move. Repeated paths are kept.
juce::Array<juce::File> filterSupportedAudioFiles (const juce::StringArray& paths)
{
    juce::Array<juce::File> files;

    for (const auto& path : paths)
    {
        // A relative path names no file the editor could find.
        if (path.isEmpty() || ! isSupportedAudioFile (path) || ! juce::File::isAbsolutePath (path))
            continue;

        if (const juce::File file (path); file.existsAsFile())
            files.add (file);
    }

    return files;
}

juce::Array<juce::File> filesFromDroppedText (const juce::String& text)
{
    return filterSupportedAudioFiles (parseDroppedFileText (text));
}

//==============================================================================
// Drag and drop into the editor

int NalvoAudioProcessorEditor::layerAtPosition (juce::Point<int> position) const
{
    // The workbench takes drops anywhere on it, for the layer it shows.
    if (controlPanel != nullptr && controlPanel->isVisible())
        if (const int layer = controlPanel->findDropLayerAt (position); layer >= 0)
            return layer;

    // Reached also when a visible workbench reports no layer at this point. A negative result
    // means no layer, which callers must test for.
    if (performancePanel != nullptr && selectorLayerAt)
        return selectorLayerAt (position);

    return -1;
}

// Example: three files over layer 4 mark layers 4, 5 and 0. Seven files mark all six once. With no
// layer or no files the marks stay empty, so moving off a target also removes the old highlight.
bool NalvoAudioProcessorEditor::updateDropHighlight (juce::Point<int> position, int fileCount)
{
    const int layer = layerAtPosition (position);
    const bool wouldLoad = layer >= 0 && fileCount >= 1;

    // The layers a load from there fills, wrapping after the sixth.
    std::array<bool, 6> marks {};

    if (wouldLoad)
        for (int i = 0; i < juce::jmin (fileCount, 6); ++i)
            marks[(size_t) ((layer + i) % 6)] = true;

    if (marks != selectorDropMarks)
    {
        selectorDropMarks = marks;

        if (showSelectorDropMarks)
            showSelectorDropMarks (selectorDropMarks);
    }

    // The workbench lights up when the layer it shows is among those to be filled, even if the
    // mouse is over the selector. The range test protects the array index.
    const int shown = controlPanel != nullptr ? controlPanel->getSelectedLayer() : -1;
    const bool workbenchMark = shown >= 0 && shown < 6 && marks[(size_t) shown];

    if (workbenchMark != workbenchDropMark)
    {
        workbenchDropMark = workbenchMark;

        if (showWorkbenchDropMark)
            showWorkbenchDropMark (workbenchDropMark);
    }

    return wouldLoad;
}

void NalvoAudioProcessorEditor::clearDropHighlight()
{
    if (std::any_of (selectorDropMarks.begin(), selectorDropMarks.end(), [] (bool mark) { return mark; }))
    {
        selectorDropMarks = {};

        if (showSelectorDropMarks)
            showSelectorDropMarks (selectorDropMarks);
    }

    if (workbenchDropMark)
    {
        workbenchDropMark = false;

        if (showWorkbenchDropMark)
            showWorkbenchDropMark (false);
    }
}

// The layer is worked out afresh from the drop position, not taken from the marks, so clearing
// them first loses nothing. Without a layer or files, nothing is loaded.
void NalvoAudioProcessorEditor::loadDroppedFiles (const juce::Array<juce::File>& files, juce::Point<int> position)
{
    clearDropHighlight();

    if (const int layer = layerAtPosition (position); layer >= 0 && ! files.isEmpty())
        loadFilesStartingAtMaterial (files, layer);
}

// One usable file is enough to accept a mixed list, and the position plays no part yet. The log
// gives the unfiltered item count and no names.
bool NalvoAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    const bool accepted = ! filterSupportedAudioFiles (files).isEmpty();
    juce::Logger::writeToLog (juce::String ("File drag ") + (accepted ? "accepted" : "ignored")
                              + " items=" + juce::String (files.size()));
    return accepted;
}

void NalvoAudioProcessorEditor::fileDragEnter (const juce::StringArray& files, int x, int y)
{
    fileDragMove (files, x, y);
}

void NalvoAudioProcessorEditor::fileDragMove (const juce::StringArray& files, int x, int y)
{
    updateDropHighlight ({ x, y }, filterSupportedAudioFiles (files).size());
}

void NalvoAudioProcessorEditor::fileDragExit (const juce::StringArray&)
{
    clearDropHighlight();
}

void NalvoAudioProcessorEditor::filesDropped (const juce::StringArray& files, int x, int y)
{
    loadDroppedFiles (filterSupportedAudioFiles (files), { x, y });
}

// Only the length of the text is logged, never its content.
bool NalvoAudioProcessorEditor::isInterestedInTextDrag (const juce::String& text)
{
    const bool accepted = ! filesFromDroppedText (text).isEmpty();
    juce::Logger::writeToLog (juce::String ("Text drag ") + (accepted ? "accepted" : "ignored")
                              + " chars=" + juce::String (text.length()));
    return accepted;
}

void NalvoAudioProcessorEditor::textDragEnter (const juce::String& text, int x, int y)
{
    textDragMove (text, x, y);
}

void NalvoAudioProcessorEditor::textDragMove (const juce::String& text, int x, int y)
{
    updateDropHighlight ({ x, y }, filesFromDroppedText (text).size());
}

void NalvoAudioProcessorEditor::textDragExit (const juce::String&)
{
    clearDropHighlight();
}

void NalvoAudioProcessorEditor::textDropped (const juce::String& text, int x, int y)
{
    loadDroppedFiles (filesFromDroppedText (text), { x, y });
}

// Once a target is held, further calls do nothing.
void NalvoAudioProcessorEditor::updateExternalDropTarget()
{
    // Until the window exists there is nothing to bind to; a later tick tries again.
    if (externalDropTarget == nullptr)
        externalDropTarget = NativeExternalDropTarget::attach (*this);
}
} // namespace nalvo
