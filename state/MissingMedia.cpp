// Missing media: the folder search that finds files for missing layers, and the relocation that
// loads the chosen files into those layers (optionally copying them into the bank and repairing
// the loaded preset file's references).
#include "plugin/NalvoAudioProcessor.h"

#include "state/LibraryRoots.h"
#include "state/MissingMediaSearch.h"
#include "state/PresetFileController.h"

namespace nalvo
{
namespace
{
    NalvoAudioProcessor::PreparedChange changeFromRequest (const NalvoAudioProcessor::MaterialRequest& request)
    {
        NalvoAudioProcessor::PreparedChange change;
        static_cast<NalvoAudioProcessor::MaterialRequest&> (change) = request;
        return change;
    }

    /** Runs one search; the record is finished whether the job ran, threw or was removed unrun. */
    class MediaSearchJob : public juce::ThreadPoolJob
    {
    public:
        MediaSearchJob (NalvoAudioProcessor& owner, juce::File searchFolder, std::shared_ptr<MissingMediaSearch> record)
            : juce::ThreadPoolJob ("Missing media search"), processor (owner), folder (std::move (searchFolder)),
              search (std::move (record))
        {
        }

        ~MediaSearchJob() override
        {
            if (! search->finished.load())
            {
                search->completed = false;
                search->status = "Search cancelled.";
                search->finished = true;
            }
        }

        JobStatus runJob() override
        {
            try
            {
                domain::searchFolderForMedia (*search, folder,
                                              [this] { return processor.isShuttingDown() || shouldExit(); });
            }
            catch (const std::exception&)
            {
                search->completed = false;
                search->status = "Unable to search the folder.";
            }

            search->finished = true;
            return jobHasFinished;
        }

    private:
        NalvoAudioProcessor& processor;
        juce::File folder;
        std::shared_ptr<MissingMediaSearch> search;
    };
} // namespace

void NalvoAudioProcessor::searchMissingMediaAsync (const juce::File& folder, std::shared_ptr<MissingMediaSearch> search)
{
    if (search != nullptr)
        workerPool.addJob (new MediaSearchJob (*this, folder, std::move (search)), true);
}

//==============================================================================
void NalvoAudioProcessor::relocateMissingMaterialsAsync (const RelocationList& relocation, bool copyAndRepair,
                                                         PreparationCompletion completion)
{
    const auto report = [&completion] (PreparationResult result, const juce::String& text)
    {
        if (completion)
            completion (result, text);
    };

    if (relocation.empty())
    {
        report (PreparationResult::failed, "No files selected.");
        return;
    }

    MaterialRequest request;
    juce::ValueTree recordedState;
    PresetPresentation recordedPresentation;
    bool refused = false;
    {
        const juce::ScopedLock sl (stateLock);

        // Each layer once, and only while it is still missing: anything else means the dialog's
        // picture of the layers is out of date.
        std::array<bool, numLayers> targets {};
        for (const auto& [layer, file] : relocation)
        {
            refused = layer < 0 || layer >= numLayers || targets[(size_t) layer] || ! getMaterialSlotView (layer).missing;
            if (refused)
                break;
            targets[(size_t) layer] = true;
        }

        if (! refused)
        {
            request = beginMaterialRequest (targets);
            recordedState = createStateTree();
            recordedPresentation = presetPresentation;
        }
    }

    // Reported outside the lock: the completion may call back into the processor.
    if (refused)
    {
        report (PreparationResult::superseded, {});
        return;
    }

    request.undoName = "Relocate Missing Media";
    enqueuePreparation (request,
                        [this, request, relocation, copyAndRepair] { return prepareRelocation (request, relocation, copyAndRepair); },
                        [this, request, relocation, copyAndRepair, recordedState, recordedPresentation,
                         completion = std::move (completion)] (PreparationResult result, const juce::String& message)
                        {
                            finishRelocation (request, relocation, copyAndRepair, recordedState, recordedPresentation,
                                              completion, result, message);
                        });
}

NalvoAudioProcessor::PreparedChange NalvoAudioProcessor::prepareRelocation (const MaterialRequest& request,
                                                                           const RelocationList& relocation,
                                                                           bool copyAndRepair)
{
    auto change = changeFromRequest (request);

    for (const auto& [layer, file] : relocation)
    {
        if (! isRequestCurrent (request))
            return change;

        auto prepared = prepareFiles (change, juce::Array<juce::File> { file }, layer);
        if (prepared.error.isNotEmpty())
            return prepared;

        static_cast<MaterialStateSnapshot&> (change) = prepared;

        // The found file is the one the preset meant: its stored markers (positions relative to
        // the length, so valid for any length) stay, or the next save would drop them.
        change.slots[(size_t) layer].markers = request.slots[(size_t) layer].markers;

        // A superseded relocation copies nothing into the bank.
        if (! copyAndRepair || ! isRequestCurrent (request))
            continue;

        const auto copy = domain::addMaterialToLibrary (file, change.error);
        if (copy == juce::File() || copy.isDirectory())
        {
            if (change.error.isEmpty())
                change.error = "Could not add material to the bank: " + file.getFileName();
            return change;
        }

        auto& slot = change.slots[(size_t) layer];
        slot.sourceFile = std::make_shared<juce::File> (copy);
        slot.displayName = copy.getFileName();
    }

    return change;
}

void NalvoAudioProcessor::finishRelocation (const MaterialRequest& request, RelocationList relocation, bool copyAndRepair,
                                            const juce::ValueTree& recordedState, const PresetPresentation& recordedPresentation,
                                            const PreparationCompletion& completion, PreparationResult result,
                                            juce::String message)
{
    if (result == PreparationResult::applied)
    {
        const juce::ScopedLock sl (stateLock);

        if (! isRequestCurrent (request))
        {
            result = PreparationResult::superseded;
        }
        else if (copyAndRepair)
        {
            // The layers now play their bank copies: those are what the preset file is to name.
            for (auto& [layer, file] : relocation)
                file = getMaterialSourceFile (layer);

            if (! presetPresentation.file.getFullPathName().equalsIgnoreCase (recordedPresentation.file.getFullPathName()))
            {
                message = "Preset changed during recovery. Use Save As to keep the recovered files.";
            }
            else
            {
                PresetFileController controller (*this);
                controller.repairPreset (recordedPresentation.file, recordedState, relocation, message);
            }
        }

        if (result == PreparationResult::applied && message.isNotEmpty())
            setRecoveryNotice (message);
    }

    if (completion)
        completion (result, message);
}

void NalvoAudioProcessor::setRecoveryNotice (const juce::String& notice)
{
    const juce::ScopedLock sl (stateLock);
    recoveryNotice = notice;
}
} // namespace nalvo
