#pragma once

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "state/MaterialSlot.h"
#include "ui/kit/ContextButton.h"
#include "ui/kit/NalvoModalDialog.h"

namespace nalvo
{
class NalvoAudioProcessor;
struct MissingMediaSearch;

/** The overlay that repairs layers whose material files are missing: a replacement file per
    layer ("Relocate"), or a search of a folder and its subfolders for files of the same names,
    then the choice of how to apply them. The folder search runs on the processor's worker and
    is polled every 100 ms. Closes itself when the preset or a missing layer changes while it is
    idle or searching. Message thread only. */
class MissingMediaDialog : public NalvoModalDialog, private juce::Timer
{
public:
    /** Shows the dialog over the anchor's editor when any layer is missing, clearing the
        processor's missing-media notice; otherwise shows nothing. Returns the shown dialog. */
    static MissingMediaDialog* showIfMissing (juce::Component& anchor, NalvoAudioProcessor& processor);

    explicit MissingMediaDialog (NalvoAudioProcessor& processor);
    ~MissingMediaDialog() override;

    struct Row
    {
        juce::Label slotLabel;
        juce::Label pathLabel;
        NalvoActionButton relocateButton { "Relocate" };
    };

    /** One chooser: what it is opened with. */
    struct ChooserRequest
    {
        juce::String title;
        juce::File initialFile;
        juce::String patterns;
        int flags = 0;
    };
    /** Shows a chooser and calls back with the chosen file or folder (empty when cancelled).
        Empty: the framework's chooser. Tests put their own here. */
    std::function<void (const ChooserRequest&, std::function<void (const juce::File&)>)> launchChooser;

    /** Slot 0..5 relocates that slot; -1 searches a folder. */
    void choose (int slot);
    void recover (std::vector<std::pair<int, juce::File>> pairs);
    void closeDialog();

    int getMissingCount() const;
    bool isBusy() const noexcept { return busy; }
    const Row& getRow (int slot) const { return rows[(size_t) slot]; }
    const juce::Label& getStatusLabel() const noexcept { return statusLabel; }
    NalvoActionButton& getSearchButton() noexcept { return searchButton; }
    NalvoActionButton& getContinueButton() noexcept { return continueButton; }
    bool hasRunningSearch() const noexcept { return search != nullptr; }

    /** The table of rows inside the card. */
    juce::Rectangle<int> getTableBounds() const;
    juce::Rectangle<int> getCardBounds() const override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;
    void lookAndFeelChanged() override;

    /** The poll of the running search and of the dialog's currency (normally every 100 ms). */
    void timerCallback() override;

private:
    void refreshRows();
    bool isStillCurrent() const;
    void setBusy (bool b);
    void chosen (int slot, const juce::File& result);
    void relocationFinished (int result, const juce::String& text);
    void applyLabelStyle();

    NalvoAudioProcessor& processor;
    juce::File presetFile;
    /** The preset's library key when the rows were read: the same path may name another preset
        once the library root moved. */
    juce::String presetLibraryKey;
    juce::String presetName;
    std::array<MaterialSlotView, 6> rowViews;
    std::array<Row, 6> rows;
    NalvoActionButton searchButton { "Search folder" };
    NalvoActionButton continueButton { "Continue" };
    juce::Label statusLabel;
    std::unique_ptr<juce::FileChooser> chooser;
    std::shared_ptr<MissingMediaSearch> search;
    bool busy = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MissingMediaDialog)
};
} // namespace nalvo
