#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace nalvo
{
class NalvoAudioProcessorEditor;

/** The drop target of the editor's native window, for files and text dragged from other programs.

    On Linux the framework's X11 peer is the window's drag-and-drop target and hands what a drag
    offers to `juce::FileDragAndDropTarget` and `juce::TextDragAndDropTarget`; this class is the
    layer over those two interfaces. It keeps the audio files of the drag in progress, reports
    whether a drop would be taken (copy) or refused (none), and leaves every decision about
    layers to the editor: `updateDropHighlight`, `clearDropHighlight`, `layerAtPosition` and
    `loadFilesStartingAtMaterial`.

    The editor owns it, attaches it once its window exists and detaches it when it goes.
    Message thread only. */
class NativeExternalDropTarget : public juce::FileDragAndDropTarget,
                                 public juce::TextDragAndDropTarget
{
public:
    enum Effect
    {
        effectNone = 0,
        effectCopy = 1
    };

    /** What a drag offers: its file list and its text, either of which may be empty. */
    struct DragData
    {
        juce::StringArray paths;
        juce::String text;
    };

    ~NativeExternalDropTarget() override;

    /** A target bound to the editor's native window, or null while the editor has none yet. */
    static std::unique_ptr<NativeExternalDropTarget> attach (NalvoAudioProcessorEditor& editor);
    /** Unbinds the target from its window and deletes it. */
    static void detach (std::unique_ptr<NativeExternalDropTarget>& target);

    /** The offered paths: the file list, then the files the text names; the first of each path stays. */
    static juce::StringArray collectFiles (const DragData& data);
    /** The existing audio files among the collected paths. */
    static juce::Array<juce::File> filterFiles (const DragData& data);

    int dragEnter (const DragData& data, juce::Point<int> editorPosition);
    /** Uses the files read on entry; the data are not read again. */
    int dragOver (juce::Point<int> editorPosition);
    void dragLeave();
    /** Reads the data afresh and loads them from the layer under the position. */
    int drop (const DragData& data, juce::Point<int> editorPosition);

    /** A point in physical screen pixels in the editor's coordinates. */
    juce::Point<int> toEditorPosition (juce::Point<int> physicalScreenPosition) const;

    const juce::Array<juce::File>& getFiles() const noexcept { return files; }
    void* getWindow() const noexcept { return window; }
    bool isRegistered() const noexcept { return registered; }

    // The framework's callbacks, with positions in the editor's coordinates.
    bool isInterestedInFileDrag (const juce::StringArray&) override { return true; }
    void fileDragEnter (const juce::StringArray& paths, int x, int y) override { dragEnter ({ paths, {} }, { x, y }); }
    void fileDragMove (const juce::StringArray&, int x, int y) override { dragOver ({ x, y }); }
    void fileDragExit (const juce::StringArray&) override { dragLeave(); }
    void filesDropped (const juce::StringArray& paths, int x, int y) override { drop ({ paths, {} }, { x, y }); }

    bool isInterestedInTextDrag (const juce::String&) override { return true; }
    void textDragEnter (const juce::String& text, int x, int y) override { dragEnter ({ {}, text }, { x, y }); }
    void textDragMove (const juce::String&, int x, int y) override { dragOver ({ x, y }); }
    void textDragExit (const juce::String&) override { dragLeave(); }
    void textDropped (const juce::String& text, int x, int y) override { drop ({ {}, text }, { x, y }); }

private:
    NativeExternalDropTarget (NalvoAudioProcessorEditor& editor, void* window);

    juce::Array<juce::File> files;
    NalvoAudioProcessorEditor* editor = nullptr;
    void* window = nullptr;
    bool registered = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NativeExternalDropTarget)
};
} // namespace nalvo
