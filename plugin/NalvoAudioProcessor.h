#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "engine/GrainEngine.h"
#include "engine/fx/CompressorUnit.h"
#include "engine/fx/DelayUnit.h"
#include "engine/fx/EqUnit.h"
#include "engine/fx/FilterUnit.h"
#include "engine/fx/OutputLimiter.h"
#include "engine/fx/SpaceUnit.h"
#include "modulation/ModulationModel.h"
#include "plugin/ParameterCache.h"
#include "state/MaterialSlot.h"
#include "state/PresetSnapshots.h"

namespace nalvo::params
{
struct ParameterRange;
}

namespace nalvo
{
struct MissingMediaSearch;

/** The instrument's host-facing audio processor. */
class NalvoAudioProcessor : public juce::AudioProcessor,
                            public juce::AudioProcessorValueTreeState::Listener,
                            private juce::Timer,
                            private juce::AsyncUpdater
{
public:
    static constexpr int numLayers = 6;
    static constexpr int numFxValues = 42;
    static constexpr int frameSize = GrainEngine::fxFrameSize;

    NalvoAudioProcessor();
    ~NalvoAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Nalvo"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    void reset() override;
    juce::AudioProcessorParameter* getBypassParameter() const override { return nullptr; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    // Hosts' conformance checks reject a program without a name.
    const juce::String getProgramName (int) override { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    //==============================================================================
    juce::AudioProcessorValueTreeState& getParameterState() noexcept { return parameters; }
    ModulationModel& getModulationModel() noexcept { return modulationModel; }
    GrainEngine& getEngine() noexcept { return engine; }

    /** Sets `meteringActive` and zeroes all six meters; called by the editor. */
    void setMeteringActive (bool shouldBeActive);
    bool isMeteringActive() const noexcept { return meteringActive.load (std::memory_order_relaxed); }

    /** Read-and-clear meter reads for the editor (atomic exchange with 0). */
    float takeOutputPeak (int channel) noexcept { return outputPeak[(size_t) channel].exchange (0.0f); }
    float takeOutputGainReduction() noexcept { return outputGainReduction.exchange (0.0f); }
    float takeCompressorGainReduction() noexcept { return compressorGainReduction.exchange (0.0f); }
    float takeCompressorMeter (int channel) noexcept { return compressorMeter[(size_t) channel].exchange (0.0f); }

    /** Raises a meter to max(stored, value) without a lock. */
    static void raiseMeter (std::atomic<float>& meter, float value) noexcept;

    /** The band settings from the parameters, or from the current chunk's modulated values. */
    EqSettings getEqSettings (bool useModulated) const noexcept;
    EngineParameterSnapshot buildEngineSnapshot (double tempo) const noexcept;
    /** The running tails of the engine, the delay and the space, in seconds. */
    struct RunningTails
    {
        double engine = 0.0, delay = 0.0, space = 0.0;
    };
    double computeTailSeconds (double tempo, const RunningTails& running) const noexcept;

    void syncEqFrequencies();
    void pushEqFrequencyOrder();
    void pushDelayLink();

    //==============================================================================
    // Material slots and their edits

    /** How a prepared change ended. */
    enum class PreparationResult : int
    {
        applied = 0,
        failed = 1,      // the change carried an error; nothing changed
        superseded = 2   // a newer request took one of its slots, or shutdown began; nothing changed
    };

    using PreparationCompletion = std::function<void (PreparationResult, const juce::String&)>;

    /** One change of the material slots, from its begin (under the state lock) to its commit. */
    struct MaterialRequest : MaterialStateSnapshot
    {
        /** The generation each included slot had when the request began. */
        std::array<std::uint64_t, numLayers> generations {};
        juce::String undoName;
        /** A full preset or host state; invalid for material edits. */
        juce::ValueTree stateTree;
        juce::File file;
        std::optional<PresetPresentation> presentation;
        int instanceColour = 0;
        bool hasInstanceColour = false;
        bool newTransaction = true;
        bool recordPresetUndo = false;
    };

    /** A request with its prepared slots, waiting for its commit. */
    struct PreparedChange : MaterialRequest
    {
        juce::String error;
        PreparationCompletion completion;
        /** A non-fatal report, such as the unavailable media of a preset. */
        juce::String notice;
    };

    /** Builds a change on the worker thread; it owns copies of the request and its inputs. */
    using PrepareFunction = std::function<PreparedChange()>;

    class MaterialUndoAction;

    // Slots and views; any thread, each under the state lock.
    MaterialSlot getMaterialSlot (int index) const;
    MaterialSlotView getMaterialSlotView (int index) const;
    std::array<MaterialSlotView, numLayers> getMaterialSlotViews() const;
    juce::File getMaterialSourceFile (int index) const;
    /** The slot's playback state when it is occupied, else 0. */
    int getPlaybackState (int index) const;
    bool hasMaterialClipboard() const;
    bool hasLayerClipboard() const;
    void resetMaterialClipboard();
    void resetLayerClipboard();
    /** The current raw values of the layer's 14 parameters (start .. fragment). */
    std::array<float, numLayerParameters> captureLayerParameters (int layer) const;
    /** Sets the layer's 14 parameters, notifying the host. */
    void setLayerParameters (int layer, const std::array<float, numLayerParameters>& values);
    bool isShuttingDown() const noexcept { return shuttingDown.load(); }
    /** Moves on every request begin, commit, supersede, engine publish and source repoint. */
    std::uint64_t getMaterialStateRevision() const noexcept { return materialStateRevision.load(); }
    /** Moves on every engine publish, source repoint, presentation change and parameter change. */
    std::uint64_t getPresentationRevision() const noexcept { return presentationRevision.load(); }
    /** What the engine is given for six slots: materials of loaded slots, audible flags, markers. */
    static EngineLayerSet makeEngineLayerSet (const std::array<MaterialSlot, numLayers>& slots);

    // Preparation pipeline.
    MaterialRequest beginMaterialRequest (const std::array<bool, numLayers>& targets);
    /** Prepares on the worker pool; commits later on the message thread, then calls completion there. */
    void enqueuePreparation (const MaterialRequest& request, PrepareFunction prepare, PreparationCompletion completion);
    /** Prepares and commits on the calling thread, never waiting for the worker; true when
        applied. The caller should not hold the state lock: decoding under it would block readers. */
    bool runPreparation (const MaterialRequest& request, PrepareFunction prepare, juce::String& message);
    bool isRequestCurrent (const MaterialRequest& request) const;
    /** File k goes to slot (first + k) mod 6; at most six files. Worker thread. */
    PreparedChange prepareFiles (const MaterialRequest& request, const juce::Array<juce::File>& files, int firstSlot);
    PreparationResult commitPreparedChange (PreparedChange& change);
    /** Commits the finished preparations now when an update is pending (message thread). */
    void commitFinishedPreparations();
    /** Makes every request under way obsolete. */
    void supersedePreparations();
    MaterialStateSnapshot captureMaterialState (const MaterialStateSnapshot& request) const;
    void applyMaterialState (const MaterialStateSnapshot& snapshot, bool supersedeFirst);

    // Undo history: cleared on the message thread only.
    void clearUndoHistory();
    void flushPendingHistoryClear();
    bool isHistoryClearPending() const;
    /** Performs a pending history clear first. */
    juce::UndoManager& getUndoManager();
    /** Writes pending parameter values into the parameter tree, so they join the open step. */
    void flushParameterValues();
    /** Message thread: a pending history clear, the pending values into the step before, then a
        new step under this name that the edits of the gesture that follows join. */
    void beginNamedUndoStep (const juce::String& name);

    // Edits; message thread.
    void loadMaterialFilesAsync (int firstLayer, const juce::Array<juce::File>& files, PreparationCompletion completion);
    bool changeMaterialState (int layer, int playbackState, juce::String& error);
    bool copyMaterial (int layer, juce::String& error);
    bool pasteMaterial (int layer, juce::String& error);
    bool copyLayer (int layer, juce::String& error);
    bool pasteLayer (int layer, juce::String& error);
    bool clearMaterial (int layer, juce::String& error);
    bool editMaterialMarkers (int layer, const domain::MaterialMarkerState& markers,
                              const std::shared_ptr<const PreparedMaterial>& material, bool newTransaction);
    bool saveMaterialToLibrary (int layer, juce::String& error);
    /** Repoints every slot and clipboard that uses `from` to `to`; records no undo step. */
    void replaceMaterialSource (const juce::File& from, const juce::File& to);

    /** The three candidates ordered and clamped: 20 <= band 1 <= band 2 <= band 3 <= 20000. */
    static std::array<float, 3> orderBandFrequencies (float c1, float c2, float c3) noexcept;

    std::array<float, 3> getEqBandFrequencies() const noexcept;
    int getLinkedDelayDivision() const noexcept { return linkedDelayDivision.load (std::memory_order_relaxed); }
    float getLinkedDelayMs() const noexcept { return linkedDelayMs.load (std::memory_order_relaxed); }
    bool isEngineBypassed() const noexcept { return engineBypassed; }
    /** The order the effect units run in now (audio thread state; read it between blocks). */
    std::array<int, 5> getAppliedFxOrder() const noexcept { return appliedFxOrder; }
    double getProcessorSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }

    /** Set while a prepared state is written into the parameters; changes are then ignored. */
    std::atomic<bool> stateRestoreActive { false };
    /** −1 none, else 0..7. */
    std::atomic<int> instanceColourId { -1 };

    //==============================================================================
    // Preset state and host state

    /** The canonical state tree of the live processor. Any thread; takes the state lock. */
    juce::ValueTree createStateTree();
    /** "PARAMETERS" without properties and one "PARAM" {id, value} per ranged parameter. */
    juce::ValueTree captureParameterList() const;
    /** The canonical form of a stored state tree, or an invalid tree and the reason. */
    juce::ValueTree validatePresetState (const juce::ValueTree& state, juce::String& error) const;

    /** Under the state lock; the name defaults to the file's name without extension, else the init name. */
    void setPresetPresentation (const juce::File& file, const juce::String& cleanFingerprint, const juce::String& name);
    PresetPresentation getPresetPresentation() const;
    /** The notice, left empty; under the state lock. */
    juce::String takeMissingMediaNotice();
    juce::String takeRecoveryNotice();

    /** The caller holds the state lock. */
    PresetStateSnapshot capturePresetSnapshot();
    /** The caller holds the state lock. */
    void applyPresetSnapshot (const PresetStateSnapshot& snapshot, bool supersedeFirst);
    /** The live state's fingerprint; empty when it cannot be made canonical. Any thread. */
    juce::String createStateFingerprint();
    /** The fingerprint of a stored tree's canonical form; empty when validation refuses it. */
    juce::String createTreeFingerprint (const juce::ValueTree& state) const;

    /** Message thread: loads a preset file as one undoable step; completion runs on the message thread. */
    void loadPresetFileAsync (const juce::File& file, PreparationCompletion completion);
    /** Validates, prepares and installs a state without an undo step; waits for the worker. */
    bool applyPresetState (const juce::ValueTree& state, const juce::File& file, juce::String& error);
    /** Worker thread (or message thread for the init preset): validates and decodes a state. */
    PreparedChange preparePreset (const MaterialRequest& request, const juce::ValueTree& state, const juce::File& file);
    /** The init preset: an undoable step on the message thread, a plain reset elsewhere. */
    void resetToInitPreset();
    /** The commit of a change that carries a state tree; the caller holds the state lock. */
    PreparationResult installPresetState (PreparedChange& change);

    /** The host state tree as a binary XML block; nothing is written when the state is not canonical. */
    void writeHostState (juce::MemoryBlock& destData);
    /** The editor's pick: outside 0..7 is none (-1); a change is announced to the host. */
    void setInstanceColour (int colour);
    int getInstanceColour() const noexcept { return instanceColourId.load(); }

    //==============================================================================
    // Missing media

    /** Layers and the files that take the place of their missing media. */
    using RelocationList = std::vector<std::pair<int, juce::File>>;

    /** Queues one folder search on the worker pool and returns at once; the job fills the record
        and finally sets its `finished` flag, also when the processor goes away first. */
    void searchMissingMediaAsync (const juce::File& folder, std::shared_ptr<MissingMediaSearch> search);
    /** Loads the files into their missing layers as one undo step; with copy-and-repair they are
        copied into the bank and the loaded preset file is repaired to refer to the copies.
        The completion runs on the message thread (or at once when the list is refused). */
    void relocateMissingMaterialsAsync (const RelocationList& relocation, bool copyAndRepair,
                                        PreparationCompletion completion);
    /** Worker thread: the relocation's change. */
    PreparedChange prepareRelocation (const MaterialRequest& request, const RelocationList& relocation, bool copyAndRepair);
    /** Message thread, after the commit: repairs the preset file when asked, then calls the completion. */
    void finishRelocation (const MaterialRequest& request, RelocationList relocation, bool copyAndRepair,
                           const juce::ValueTree& recordedState, const PresetPresentation& recordedPresentation,
                           const PreparationCompletion& completion, PreparationResult result, juce::String message);
    /** Under the state lock. */
    void setRecoveryNotice (const juce::String& notice);

    /** A slot refers to a file it could not load, or its loaded file is gone. */
    bool hasMissingMedia() const;
    bool hasMaterial (int slot) const;

    class PresetUndoAction;

private:
    /** The end of construction: the first factory preset, when there is one, replaces the init state. */
    void loadStartupPreset();

    /** Writes a parameter list into the parameters with the listener's bookkeeping held off;
        the caller holds the state lock. */
    void applyParameterList (const juce::ValueTree& list, bool writeBackIntoTree);
    /** Message thread: the parameter list becomes the parameter tree (clearing the undo history). */
    void adoptParameterTree (const juce::ValueTree& list);
    /** After a whole list was applied: the delay link's memory and the ordered EQ bands follow it. */
    void rememberAppliedParameters();

    PresetPresentation presetPresentation;
    juce::String missingMediaNotice, recoveryNotice;

private:
    /** What one processBlock call carries between its stretches. */
    struct BlockContext
    {
        std::array<int, 5> pendingOrder { 0, 1, 2, 3, 4 };
        bool anyFxTargetModulated = false;
        bool chainOrderModulated = false;
        double tempo = 120.0;
        bool metering = false;
    };

    void renderSubBlock (BlockContext&, juce::AudioBuffer<float>&, int start, int count);
    void processFilterStage (juce::AudioBuffer<float>&, int start, int count);
    void dispatchMidi (const juce::uint8* data, int size) noexcept;
    void aimOrderFade (const std::array<int, 5>& order) noexcept;
    void settleEq();

    void timerCallback() override;
    void handleAsyncUpdate() override;

    void cacheParameterPointers();
    std::atomic<float>* findRawParameter (const juce::String& id);
    float rawValue (ParamSlot slot, float fallback) const noexcept;
    void writeParameterIfDifferent (const juce::String& id, float realValue);

    //==============================================================================
    std::array<std::atomic<float>, 3> eqBandFrequencies;
    bool eqOrderPushActive = false;
    std::atomic<int> linkedDelayDivision { 3 };
    std::atomic<float> linkedDelayMs { 500.0f };
    bool delayLinkPushActive = false;

    juce::UndoManager undoManager;
    juce::AudioProcessorValueTreeState parameters;

    /** Every gesture made on the message thread ends by writing its values into the tree, so a
        later step opened before the tree's timer runs does not take them. */
    struct GestureEndFlush : juce::AudioProcessorListener
    {
        explicit GestureEndFlush (NalvoAudioProcessor& p) : processor (p) { processor.addListener (this); }
        ~GestureEndFlush() override { processor.removeListener (this); }
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override;

        NalvoAudioProcessor& processor;
    };
    GestureEndFlush gestureEndFlush { *this };
    ModulationModel modulationModel;

    std::atomic<bool> meteringActive { false };
    std::array<std::atomic<float>, 2> outputPeak {};
    std::atomic<float> outputGainReduction { 0.0f };
    std::atomic<float> compressorGainReduction { 0.0f };
    std::array<std::atomic<float>, 2> compressorMeter {};
    std::atomic<double> lastTempo { 20.0 };
    std::atomic<double> tailRemainingSeconds { 0.0 };
    std::atomic<double> sampleRate { 44100.0 };
    std::array<std::atomic<float>*, numFxValues> fxParameterPointers {};
    std::array<float, numFxValues> fxBlockValues {};
    std::array<float, numFxValues> fxModulatedValues {};
    // A modulated value is a pure function of its base and offset, and its base's place in the
    // range of its base alone: each is worked out again only when what it comes from changes bits.
    struct ModulatedValueCache
    {
        bool filled = false;
        float base = 0.0f, normalisedBase = 0.0f;   // the base's place, valid when filled
        float offset = 0.0f, value = 0.0f;           // the value of base and offset, valid when filled
    };
    static float cachedModulated (ModulatedValueCache&, float base, float offset, const params::ParameterRange&) noexcept;
    std::array<ModulatedValueCache, numFxValues> fxValueCache {};
    std::array<ModulatedValueCache, 3> filterValueCache {};   // cutoff, resonance, drive
    // The modulated EQ settings are a pure function of the EQ's entries: the entries they were
    // last made from and the settings.
    std::array<float, 14> eqCachedEntries {};
    EqSettings eqCachedSettings;
    bool eqCacheFilled = false;
    // The chain order decoded last and the index it came from.
    int decodedOrderIndex = -1;
    // The width stage's pan and its gains (a centred pan passes both sides at unity).
    float panOfGains = 0.0f, panGainLeft = 1.0f, panGainRight = 1.0f;
    std::array<int, 5> decodedOrder { 0, 1, 2, 3, 4 };

    GrainEngine engine;
    FilterUnit filterUnit;
    EqUnit eqUnit;
    juce::SmoothedValue<float> outputGainSmoother;
    juce::SmoothedValue<float> fxOrderFade { 1.0f };
    std::array<int, 5> appliedFxOrder { 0, 1, 2, 3, 4 };
    int fxOrderFadeLength = 1;
    int fxOrderFadeHold = 0;
    std::vector<std::array<float, frameSize>> frameBuffer;
    std::vector<std::array<float, 2>> widthPanBuffer;
    DelayUnit delayUnit;
    SpaceUnit spaceUnit;
    OutputLimiter outputLimiter;
    bool outputLimiterWasEnabled = false;
    CompressorUnit compressorUnit;

    ParameterCache parameterCache;
    std::array<juce::String, 3> eqFrequencyIds;
    /** The units' and engine's running tails, published by the audio thread for the host's tail query. */
    std::atomic<double> engineTailSeconds { 0.0 }, delayTailSeconds { 0.0 }, spaceTailSeconds { 0.0 };
    bool engineBypassed = false;
    //==============================================================================
    // Material slots and their edits (all guarded by stateLock)

    /** Caller holds the lock and has checked the index; applies the solo rules and publishes. */
    bool setPlaybackState (int index, int state);
    /** Caller holds the lock. */
    void publishMaterialsToEngine();
    /** The queued changes that are no longer current drop their prepared slots. */
    void releaseObsoleteQueuedChanges();

    juce::CriticalSection stateLock;
    std::array<MaterialSlot, numLayers> materialSlots;
    std::array<std::uint64_t, numLayers> slotGenerations {};
    std::array<bool, numLayers> slotBusy {};
    std::array<int, numLayers> slotRevisions {};
    std::atomic<std::uint64_t> materialStateRevision { 0 };
    std::atomic<std::uint64_t> presentationRevision { 0 };
    std::atomic<bool> shuttingDown { false };
    std::optional<MaterialSlot> materialClipboard;
    std::optional<LayerClipboard> layerClipboard;
    std::vector<PreparedChange> finishedChanges;
    bool historyClearPending = false;
    juce::ThreadPool workerPool { 1, 0, juce::Thread::Priority::low };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoAudioProcessor)
};
} // namespace nalvo
