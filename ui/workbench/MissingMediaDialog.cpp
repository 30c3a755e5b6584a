/*
 * Lists the material slots whose files are missing and lets the user replace them one by one or by
 * searching a folder. refreshRows takes a snapshot of the slots and the preset, and isStillCurrent
 * compares it with the processor before each step that acts on it. A choice runs from choose
 * through chosen to recover, which asks for confirmation and starts the relocation, and ends in
 * relocationFinished; a folder search takes a detour through timerCallback, which polls the shared
 * search object. The busy flag spans these asynchronous stretches, so that a second choice cannot
 * start and the timer does not close the dialog in between.
 */
#include "ui/workbench/MissingMediaDialog.h"

#include "plugin/NalvoAudioProcessor.h"
#include "state/LibraryRoots.h"
#include "state/MissingMediaSearch.h"
#include "ui/kit/NalvoOverlayHost.h"
#include "ui/kit/NalvoTheme.h"

namespace nalvo
{
namespace
{
// Used for the card height, the table height and the rows in resized, which therefore agree on the
// space.
constexpr int rowHeight = 36;
const juce::Colour labelColour { 0xffbebcb3 };
} // namespace

// Builds the dialog first, because its constructor takes the snapshot that is counted. Without
// missing files it is destroyed again and null is returned.
MissingMediaDialog* MissingMediaDialog::showIfMissing (juce::Component& anchor, NalvoAudioProcessor& processor)
{
    auto dialog = std::make_unique<MissingMediaDialog> (processor);
    if (dialog->getMissingCount() == 0)
        return nullptr;
    // The pending notice is taken and dropped, as the dialog now tells the user the same thing.
    juce::ignoreUnused (processor.takeMissingMediaNotice());
    auto* shown = dialog.release();
    NalvoOverlayHost::show (shown, anchor);
    return shown;
}

MissingMediaDialog::MissingMediaDialog (NalvoAudioProcessor& p) : NalvoModalDialog ("Missing files"), processor (p)
{
    for (int i = 0; i < 6; ++i)
    {
        auto& row = rows[(size_t) i];
        const auto number = juce::String (i + 1);
        row.slotLabel.setText (number, juce::dontSendNotification);
        row.pathLabel.setName ("Missing file slot " + number);
        row.relocateButton.setName ("Relocate slot " + number);
        // Slots count from 0 in the code and from 1 in the texts; choose takes -1 for the folder
        // search.
        row.relocateButton.onClick = [this, i] { choose (i); };
        addChildComponent (row.slotLabel);
        addChildComponent (row.pathLabel);
        addChildComponent (row.relocateButton);
    }

    statusLabel.setText ("Available layers still play. Missing slots keep all their settings.", juce::dontSendNotification);
    addAndMakeVisible (statusLabel);
    addAndMakeVisible (searchButton);
    addAndMakeVisible (continueButton);
    searchButton.onClick = [this] { choose (-1); };
    continueButton.onClick = [this] { closeDialog(); };

    applyLabelStyle();
    // Fills the snapshot while the dialog still has no size, so showIfMissing can count the
    // missing slots before anything is displayed.
    refreshRows();
    startTimer (100);
}

// The search object is shared with the job that was started on it, so the flag tells that job to
// stop while the object lives on for as long as the job holds it.
MissingMediaDialog::~MissingMediaDialog()
{
    stopTimer();
    if (search != nullptr)
        search->cancelRequested = true;
}

void MissingMediaDialog::applyLabelStyle()
{
    auto style = [] (juce::Label& label)
    {
        label.setFont (juce::Font (13.0f));
        label.setColour (juce::Label::textColourId, labelColour);
    };
    for (auto& row : rows)
    {
        style (row.slotLabel);
        style (row.pathLabel);
    }
    style (statusLabel);
}

// Runs after the base class, so the dialog's own font and colour are the last ones applied.
void MissingMediaDialog::lookAndFeelChanged()
{
    NalvoModalDialog::lookAndFeelChanged();
    applyLabelStyle();
}

// Counts in the snapshot rather than in the processor, so the layout matches the rows that are
// shown.
int MissingMediaDialog::getMissingCount() const
{
    int n = 0;
    for (const auto& view : rowViews)
        n += view.missing ? 1 : 0;
    return n;
}

//==============================================================================
juce::Rectangle<int> MissingMediaDialog::getCardBounds() const
{
    const int w = std::min (getWidth() - 40, 790);
    const int h = getMissingCount() * rowHeight + 226;
    return { getWidth() / 2 - w / 2, getHeight() / 2 - h / 2, w, h };
}

// Ends 134 pixels before the card's right edge, which leaves room for the 100 pixel Relocate
// buttons that resized puts beside it.
juce::Rectangle<int> MissingMediaDialog::getTableBounds() const
{
    const auto card = getCardBounds();
    return { card.getX() + 22, card.getY() + 66, std::max (0, card.getWidth() - 156), getMissingCount() * rowHeight + 44 };
}

// Stacks the missing slots without gaps for the others. With two rows the table is 116 high: 14
// for padding and 30 for the header leave 72, which is exactly two rows. If the space runs out,
// the remaining rows shrink to zero height.
void MissingMediaDialog::resized()
{
    NalvoModalDialog::resized();
    const auto card = getCardBounds();
    const auto table = getTableBounds();
    const int iw = std::max (0, table.getWidth() - 20);
    int rest = std::max (0, table.getHeight() - 14);
    const int header = std::min (rest, 30);
    int y = table.getY() + header + 7;
    rest -= header;

    for (size_t i = 0; i < rows.size(); ++i)
    {
        if (! rowViews[i].missing)
            continue;
        auto& row = rows[i];
        const int h = std::min (rest, rowHeight);
        rest -= h;
        const int sw = std::min (iw, 65);
        row.slotLabel.setBounds (table.getX() + 10, y, sw, h);
        row.relocateButton.setBounds (card.getRight() - 122, y + 3, 100, std::max (0, h - 6));
        row.pathLabel.setBounds (table.getX() + 10 + sw, y + 2, std::max (0, iw - sw), std::max (0, h - 4));
        y += h;
    }

    const int bx = card.getX() + 22;
    const int bw = std::max (0, card.getWidth() - 44);
    const int bh = std::max (0, card.getHeight() - 44);
    const int area = std::min (bh, 82);
    const int by = card.getY() + 22 + bh - area;
    const int lh = std::min (area, 44);
    statusLabel.setBounds (bx, by, bw, lh);
    const int kw = std::min (bw, 155);
    const int buttonY = by + lh + 3;
    const int buttonH = std::max (0, area - lh - 6);
    searchButton.setBounds (bx + bw - kw, buttonY, kw, buttonH);
    // The search button gets its width first and Continue takes what is left, up to 120.
    continueButton.setBounds (bx, buttonY, std::max (0, std::min (bw - kw, 120)), buttonH);
}

void MissingMediaDialog::paint (juce::Graphics& g)
{
    NalvoModalDialog::paint (g);
    const auto table = getTableBounds();
    const auto t = table.toFloat();
    g.setColour (nalvoui::background);
    g.fillRoundedRectangle (t, 2.0f);
    g.setColour (nalvoui::outline);
    g.drawRoundedRectangle (t.reduced (0.25f), 2.0f, 0.5f);

    // The header and column widths repeat the values in resized; they must change together or the
    // titles no longer sit above their columns.
    const int iw = std::max (0, table.getWidth() - 20);
    const int header = std::min (std::max (0, table.getHeight() - 14), 30);
    const int sw = std::min (iw, 65);
    g.setColour (nalvoui::accentColourFor (this, nalvoui::accent));
    g.setFont (juce::Font (13.0f));
    g.drawText ("Slot ID", juce::Rectangle<int> (table.getX() + 10, table.getY() + 7, sw, header),
                juce::Justification::centredLeft, true);
    g.drawText ("Filepath", juce::Rectangle<int> (table.getX() + 10 + sw, table.getY() + 7, iw - sw, header),
                juce::Justification::centredLeft, true);
}

//==============================================================================
void MissingMediaDialog::refreshRows()
{
    // From here on, isStillCurrent measures every change against this snapshot, so it has to be
    // renewed after a successful recovery.
    rowViews = processor.getMaterialSlotViews();
    const auto presentation = processor.getPresetPresentation();
    presetFile = presentation.file;
    presetLibraryKey = domain::libraryKeyForFile (presentation.file);
    presetName = presentation.name;

    for (size_t i = 0; i < rows.size(); ++i)
    {
        auto& row = rows[i];
        const auto& view = rowViews[i];
        row.slotLabel.setVisible (view.missing);
        row.pathLabel.setVisible (view.missing);
        row.relocateButton.setVisible (view.missing);
        const auto path = view.sourceFile.getFullPathName();
        // A slot that knows no source file shows its display name instead.
        const auto text = path.isNotEmpty() ? path : view.displayName;
        row.pathLabel.setText (text, juce::dontSendNotification);
        row.pathLabel.setTooltip (text);
    }

    // The width is still 0 during construction, when there is nothing to lay out.
    if (getWidth() > 0)
    {
        resized();
        repaint();
    }
}

// Compares the preset and the revisions of the missing slots only, so edits to layers that still
// play do not count as a change. Two unsaved presets both have an empty file and compare equal;
// then the revisions decide.
bool MissingMediaDialog::isStillCurrent() const
{
    const auto presented = processor.getPresetPresentation().file;
    if (presented != presetFile || domain::libraryKeyForFile (presented) != presetLibraryKey)
        return false;
    for (int i = 0; i < 6; ++i)
        if (rowViews[(size_t) i].missing && processor.getMaterialSlotView (i).revision != rowViews[(size_t) i].revision)
            return false;
    return true;
}

// Leaves Continue enabled, because during a search it is the way to cancel. The relocation
// disables it separately.
void MissingMediaDialog::setBusy (bool b)
{
    busy = b;
    searchButton.setEnabled (! b);
    for (auto& row : rows)
        row.relocateButton.setEnabled (! b);
}

void MissingMediaDialog::choose (int slot)
{
    if (busy || ! isStillCurrent())
        return;

    ChooserRequest request;
    if (slot >= 0 && slot < 6 && rowViews[(size_t) slot].sourceFile != juce::File())
        request.initialFile = rowViews[(size_t) slot].sourceFile;
    request.title = slot < 0 ? "Search folder for missing media" : "Relocate missing media";
    request.patterns = slot < 0 ? "*" : "*.wav;*.aif;*.aiff;*.flac;*.mp3;*.ogg";
    request.flags = juce::FileBrowserComponent::openMode
                    | (slot < 0 ? juce::FileBrowserComponent::canSelectDirectories : juce::FileBrowserComponent::canSelectFiles);

    // Set before the chooser opens and released in chosen, which also runs with an empty file when
    // the user cancels.
    setBusy (true);
    juce::Component::SafePointer<MissingMediaDialog> safeThis (this);
    auto answer = [safeThis, slot] (const juce::File& result)
    {
        if (safeThis != nullptr)
            safeThis->chosen (slot, result);
    };

    // When launchChooser is set it takes the place of the system's file chooser and gets the same
    // answer function.
    if (launchChooser)
    {
        launchChooser (request, std::move (answer));
        return;
    }
    // Held as a member because a JUCE FileChooser must stay alive until its asynchronous answer
    // has come.
    chooser = std::make_unique<juce::FileChooser> (request.title, request.initialFile, request.patterns);
    chooser->launchAsync (request.flags, [answer = std::move (answer)] (const juce::FileChooser& fc) { answer (fc.getResult()); });
}

void MissingMediaDialog::chosen (int slot, const juce::File& result)
{
    setBusy (false);
    if (result == juce::File() || ! isStillCurrent())
        return;

    if (slot >= 0)
    {
        recover ({ { slot, result } });
        return;
    }

    // A new object for each search, so an earlier, cancelled job cannot write into this one. Slots
    // that are not missing keep an empty wanted name.
    search = std::make_shared<MissingMediaSearch>();
    for (size_t i = 0; i < rowViews.size(); ++i)
        if (rowViews[i].missing)
            search->wantedNames[i] = rowViews[i].sourceFile != juce::File() ? rowViews[i].sourceFile.getFileName()
                                                                            : rowViews[i].displayName;
    statusLabel.setText ("Searching subfolders... Continue cancels the search.", juce::dontSendNotification);
    setBusy (true);
    processor.searchMissingMediaAsync (result, search);
}

// With a search running, a changed preset or slot cancels it and closes the dialog. Without one,
// the dialog closes itself only when it is idle and out of date: while busy it waits, since a
// relocation changes the very revisions that isStillCurrent compares.
void MissingMediaDialog::timerCallback()
{
    if (search != nullptr && ! isStillCurrent())
    {
        search->cancelRequested = true;
        closeDialog();
        return;
    }

    if (busy || isStillCurrent())
    {
        // The results are read only after finished is true; until then they belong to the search
        // job.
        if (search == nullptr || ! search->finished.load())
            return;
        const auto done = std::move (search);
        search = nullptr;
        setBusy (false);
        if (! isStillCurrent())
        {
            closeDialog();
            return;
        }
        statusLabel.setText (done->status, juce::dontSendNotification);
        // A search that did not run to its end only leaves its status text, and its partial finds
        // are not used.
        if (! done->completed)
            return;
        std::vector<std::pair<int, juce::File>> pairs;
        for (int i = 0; i < 6; ++i)
        {
            const auto& found = done->candidates[(size_t) i];
            // Only a single match is taken over. Two or more leave the choice to the user through
            // Relocate, and none leaves the row as it was.
            if (found.size() == 1)
                pairs.emplace_back (i, found.getFirst());
            else if (found.size() >= 2)
                rows[(size_t) i].pathLabel.setText ("Multiple matches: " + rowViews[(size_t) i].displayName + " - use Relocate",
                                                    juce::dontSendNotification);
        }
        if (! pairs.empty())
            recover (std::move (pairs));
        return;
    }

    closeDialog();
}

void MissingMediaDialog::recover (std::vector<std::pair<int, juce::File>> pairs)
{
    if (! isStillCurrent())
        return;

    juce::String question ("Use these replacement files? Folder matches use filenames; verify the paths.\n");
    for (const auto& [slot, file] : pairs)
        question << "\nSlot " << (slot + 1) << ": " << file.getFullPathName();
    question << "\n\nCopy and repair adds files to your media library and updates only the saved references. "
               "Use files only leaves the preset file unchanged.";

    // Stays busy while the question is open, so the rows that pairs refers to cannot be given
    // another choice meanwhile.
    setBusy (true);
    juce::Component::SafePointer<MissingMediaDialog> safeThis (this);
    NalvoModalDialog::showAsync (*this, "Recover media", question, { "Copy and repair", "Use files only", "Cancel" },
                                 [safeThis, pairs] (int answer)
    {
        if (safeThis == nullptr)
            return;
        auto& self = *safeThis;
        // Answers count from 1: "Copy and repair" is 1 and passes true, "Use files only" is 2 and
        // passes false. The state is checked again because the preset may have changed while the
        // question was open; then, as with Cancel, only the busy state ends.
        if ((answer == 1 || answer == 2) && self.isStillCurrent())
        {
            self.statusLabel.setText ("Preparing replacement audio...", juce::dontSendNotification);
            // Also blocks Escape and Return, as keyPressed asks for this button's state, until
            // relocationFinished enables it again.
            self.continueButton.setEnabled (false);
            self.processor.relocateMissingMaterialsAsync (pairs, answer == 1,
                                                          [safeThis] (NalvoAudioProcessor::PreparationResult result,
                                                                      const juce::String& text)
            {
                if (safeThis != nullptr)
                    safeThis->relocationFinished ((int) result, text);
            });
            return;
        }
        self.setBusy (false);
    }, true);
}

void MissingMediaDialog::relocationFinished (int result, const juce::String& text)
{
    continueButton.setEnabled (true);
    setBusy (false);

    if (result != (int) NalvoAudioProcessor::PreparationResult::applied)
    {
        // An empty text with any result other than applied is reported as another edit having
        // taken over.
        statusLabel.setText (text.isNotEmpty() ? text : juce::String ("Recovery superseded by another edit."),
                             juce::dontSendNotification);
        return;
    }

    // Takes the new revisions into the snapshot; with the old ones the next timer tick would find
    // the dialog out of date and close it.
    refreshRows();
    const int remaining = getMissingCount();
    if (remaining > 0)
        statusLabel.setText ("Selected files recovered. Relocate or search for the remaining media.", juce::dontSendNotification);

    if (text.isNotEmpty())
    {
        juce::ignoreUnused (processor.takeRecoveryNotice());
        // When nothing remains, this dialog closes just below, so the message is attached to the
        // parent instead. That is also why closing comes last: afterwards the parent could not be
        // relied on.
        if (auto* parent = getParentComponent())
            NalvoModalDialog::showAsync (remaining > 0 ? static_cast<juce::Component&> (*this) : *parent,
                                         "Files recovered; preset needs saving",
                                         text + "\nUse Save As to keep this recovered preset.", { "OK" }, nullptr);
    }

    if (remaining == 0)
        closeDialog();
}

// Escape and Return both act as Continue, but only without Shift, Ctrl or Alt. While Continue is
// disabled the key is not consumed.
bool MissingMediaDialog::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    const auto code = key.getKeyCode();
    if ((code == juce::KeyPress::escapeKey || code == juce::KeyPress::returnKey) && ! mods.isShiftDown()
        && ! mods.isCtrlDown() && ! mods.isAltDown() && continueButton.isEnabled())
    {
        closeDialog();
        return true;
    }
    return false;
}

// Cancels a running search and stops the timer before closing, so no later tick can close a second
// time. Callers return straight after it without touching the dialog's members.
void MissingMediaDialog::closeDialog()
{
    if (search != nullptr)
        search->cancelRequested = true;
    stopTimer();
    close (nullptr);
}
} // namespace nalvo
