#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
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

namespace nalvo
{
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

    /** A finished preparation waiting for its commit on the message thread. */
    struct PreparedChange
    {
        int layer = 0;
        std::uint64_t generation = 0;
        std::shared_ptr<const PreparedMaterial> material;
        juce::File file;
        juce::String error;
        std::function<void (const juce::String& error)> onDone;
    };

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
    juce::UndoManager& getUndoManager() noexcept { return undoManager; }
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

    void setPresetPresentation (const juce::File& file, const juce::String& cleanFingerprint, const juce::String& name);
    PresetPresentation getPresetPresentation() const;
    juce::String createStateFingerprint();
    void writeHostState (juce::MemoryBlock& destData);

    /** Message thread: decodes the file on the worker pool and, unless a newer request took the
        layer, puts it into the layer and hands the layers to the engine. onDone receives "" on
        success, the error text on failure, and "superseded" when a newer request won. */
    void loadMaterialFile (int layer, const juce::File& file, std::function<void (const juce::String& error)> onDone);
    /** Message thread: the six slots as the engine plays them. */
    void publishMaterialsToEngine();
    /** Message thread: a copy of one slot. */
    MaterialSlot getMaterialSlot (int layer) const;

    void resetMaterialClipboard();
    void resetLayerClipboard();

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
    std::atomic<bool> shuttingDown { false };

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
    PresetPresentation presetPresentation;
    juce::String pendingNotice, pendingMissingMediaNotice;
    juce::MemoryBlock lastHostChunk;
    juce::CriticalSection stateLock;
    std::array<MaterialSlot, numLayers> materialSlots;
    std::array<std::uint64_t, numLayers> slotGenerations {};
    std::array<bool, numLayers> slotBusy {};
    std::atomic<std::uint32_t> materialRevision { 0 };
    std::optional<MaterialSlot> materialClipboard;
    std::optional<LayerClipboard> layerClipboard;
    std::vector<PreparedChange> finishedChanges;
    juce::ThreadPool workerPool { 1, 0, juce::Thread::Priority::low };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NalvoAudioProcessor)
};
} // namespace nalvo
