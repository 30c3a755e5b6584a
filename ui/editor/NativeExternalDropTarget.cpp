/*
 * Carries a drag from another program to the editor: a highlight while it hovers, a material load
 * when it is released. Entering a drag reads the offered paths into the list that later moves only
 * count, while the drop reads its own data again. Leaving and dropping both empty that list and
 * clear the highlight, so nothing of one drag reaches the next. The editor is held by a plain
 * pointer and has to outlive the target.
 */
#include "ui/editor/NativeExternalDropTarget.h"

#include "ui/editor/EditorDragAndDrop.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"

namespace nalvo
{
NativeExternalDropTarget::NativeExternalDropTarget (NalvoAudioProcessorEditor& editorToUse, void* windowToUse)
    : editor (&editorToUse), window (windowToUse)
{
}

NativeExternalDropTarget::~NativeExternalDropTarget() = default;

std::unique_ptr<NativeExternalDropTarget> NativeExternalDropTarget::attach (NalvoAudioProcessorEditor& editor)
{
    // The editor's own window when it is one, else the window that holds it.
    auto* peer = editor.getPeer();

    if (peer == nullptr || peer->getNativeHandle() == nullptr)
        return nullptr;

    // The framework's peer already receives the window's drags, so binding to it is all the
    // registration this platform needs.
    std::unique_ptr<NativeExternalDropTarget> target (new NativeExternalDropTarget (editor, peer->getNativeHandle()));
    target->registered = true;
    return target;
}

void NativeExternalDropTarget::detach (std::unique_ptr<NativeExternalDropTarget>& target)
{
    if (target == nullptr)
        return;

    target->registered = false;
    target->files.clear();
    target.reset();
}

juce::StringArray NativeExternalDropTarget::collectFiles (const DragData& data)
{
    juce::StringArray paths;

    for (const auto& path : data.paths)
        if (path.isNotEmpty())
            paths.add (path);

    if (data.text.isNotEmpty())
        paths.addArray (parseDroppedFileText (data.text));

    // The comparison respects case, so two paths that differ only in case both stay.
    paths.removeDuplicates (false);
    return paths;
}

juce::Array<juce::File> NativeExternalDropTarget::filterFiles (const DragData& data)
{
    return filterSupportedAudioFiles (collectFiles (data));
}

int NativeExternalDropTarget::dragEnter (const DragData& data, juce::Point<int> position)
{
    // The list is stored first because dragOver reports its size to the editor.
    files = filterFiles (data);
    return dragOver (position);
}

int NativeExternalDropTarget::dragOver (juce::Point<int> position)
{
    return editor->updateDropHighlight (position, files.size()) ? effectCopy : effectNone;
}

void NativeExternalDropTarget::dragLeave()
{
    files.clear();
    editor->clearDropHighlight();
}

int NativeExternalDropTarget::drop (const DragData& data, juce::Point<int> position)
{
    // What was read on entry may be stale: the drop reads the data again.
    const auto list = filterFiles (data);
    const int layer = editor->layerAtPosition (position);
    // A negative layer means that the position lies over no layer; such a drop is refused even
    // when its files are usable.
    const bool accepted = ! list.isEmpty() && layer >= 0;

    editor->clearDropHighlight();

    if (accepted)
        editor->loadFilesStartingAtMaterial (list, layer);

    files.clear();
    return accepted ? effectCopy : effectNone;
}

juce::Point<int> NativeExternalDropTarget::toEditorPosition (juce::Point<int> physicalScreenPosition) const
{
    const auto logical = juce::Desktop::getInstance().getDisplays().physicalToLogical (physicalScreenPosition.toFloat());

    if (editor == nullptr)
        return logical.roundToInt();

    // A null source component makes the framework read the point as a screen position.
    return editor->getLocalPoint (nullptr, logical).roundToInt();
}
} // namespace nalvo
