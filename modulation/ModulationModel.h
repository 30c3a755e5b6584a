#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/ShapeCurve.h"
#include "engine/TripleBuffer.h"
#include "modulation/ModulationNotifications.h"
#include "modulation/ModulationRecords.h"
#include "modulation/ModulationStateFormat.h"
#include "modulation/ModulationTargetCatalog.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nalvo
{
/** The modulation setup: which modulator sits in each of the 14 slots and which routes connect
    the slots to the 114 targets.

    The live "modulation" tree is the only truth. Every edit writes it through the processor's
    undo manager, and undo and redo write it too; the model listens to the tree and mirrors each
    change at once into fixed records (one ModulatorRecord per slot, one RouteCell per possible
    route). When the outermost edit ends, the changed parts of the mirror are applied to a staging
    ModulatorSlotBank and a copy of it is handed to the audio thread through a TripleBuffer.

    Edits take the model lock and hold a ScopedCommit for their whole duration, so nested edits
    publish once. Undo and redo replay many tree changes one by one; nothing is published while
    the undo manager is replaying, and the whole replayed step reaches the audio thread as one
    bank afterwards (from the undo manager's change message, or at once when the caller holds a
    ScopedCommit around the undo or redo call).

    Message thread only, except takeNewestBank (the audio thread, the bank buffer's one reader)
    and getPublicationCount (any thread).
*/
class ModulationModel : private juce::ValueTree::Listener,
                        private juce::ChangeListener
{
public:
    /** Route change flags that travel from a cell to the notification hub. */
    static constexpr std::int32_t routeAddedOrRemoved = ModulationNotifications::Change::routeAddedOrRemoved;
    static constexpr std::int32_t routeValueChanged = ModulationNotifications::Change::routeValue;
    static constexpr std::int32_t routeUnipolarChanged = ModulationNotifications::Change::routeUnipolar;
    static constexpr std::int32_t routeInvertedChanged = ModulationNotifications::Change::routeInverted;
    static constexpr std::int32_t routeBypassedChanged = ModulationNotifications::Change::routeBypassed;

    /** Record dirty flags. */
    static constexpr std::uint32_t settingsChanged = 8;
    static constexpr std::uint32_t slotAssignedOrFreed = 32;

    /** The mirror of one slot. */
    struct ModulatorRecord
    {
        juce::ValueTree node;              // the slot's "source" node; invalid while the slot is free
        domain::ModulatorConfig config;    // the settings read from node
        std::uint32_t generation = 0;      // advanced whenever a node is assigned to the slot or taken from it
        std::uint32_t dirty = 0;           // settingsChanged | slotAssignedOrFreed; cleared by the commit
    };

    /** The mirror of one possible route [source][target]. */
    struct RouteCell
    {
        juce::ValueTree route;             // invalid when the assignment has no route
        float min = 0.0f;
        float max = 0.0f;
        std::int32_t dirty = 0;            // route flags since the last commit
        bool bypassed = false;
        bool inverted = false;
        bool unipolar = true;
        bool live = false;                 // the route existed at the last commit
        bool queued = false;               // the assignment is on the pending stack
    };

    using ParameterObserver = ModulationParameterObserver;
    using SourceIdComparator = ModulationStateFormat::SourceIdComparator;

    /** Batch guard: the outermost one publishes what changed when it ends. It holds the model
        lock for its whole life. */
    class ScopedCommit
    {
    public:
        explicit ScopedCommit (ModulationModel& model);
        ~ScopedCommit();

    private:
        ModulationModel& model;
        const juce::ScopedLock lockHolder;

        JUCE_DECLARE_NON_COPYABLE (ScopedCommit)
    };

    /** Built by the processor after its parameter tree; installs the default state and publishes
        the first bank. */
    ModulationModel (juce::AudioProcessorValueTreeState& parameters, juce::UndoManager& undoManager);
    ~ModulationModel() override;

    //==============================================================================
    // Hand-over.

    /** Audio thread: the newest published bank (the reader keeps its slot until fresher data arrives). */
    const ModulatorSlotBank& takeNewestBank() noexcept { return bankBuffer.latest(); }

    /** The hand-over the audio thread reads; the model is its only writer. */
    TripleBuffer<ModulatorSlotBank>& getBankBuffer() noexcept { return bankBuffer; }

    /** Number of banks published so far; any thread. */
    std::uint64_t getPublicationCount() const noexcept { return publicationCount.load (std::memory_order_acquire); }

    /** The model lock. Editor readers hold it while they read records and cells directly. */
    const juce::CriticalSection& getLock() const noexcept { return lock; }

    ModulationNotifications& getNotifications() noexcept { return notifications; }

    //==============================================================================
    // Target catalogue.

    static const std::array<ModulationTargetInfo, EngineMath::numTargets>& getTargetCatalogue();
    static const ModulationTargetInfo& getTargetInfo (ModulationTarget target);
    static float getMaxDepth (ModulationTarget target) noexcept;

    //==============================================================================
    // Queries. Slots 0..13 and targets 0..113; nothing here checks the bounds.

    bool canModulate (ModulationAssignment assignment) const;
    bool isValid (ModulatorHandle handle) const;
    std::optional<ModulatorHandle> getHandle (domain::ModulatorId slot) const;
    domain::ModulatorConfig getModulatorConfig (domain::ModulatorId slot) const;
    std::vector<domain::ModulatorId> getActiveModulators() const;
    juce::String getModulatorName (domain::ModulatorId slot) const;

    static std::optional<domain::ModulatorId> readSourceId (const juce::ValueTree& source);
    static std::int32_t parseModulatorKind (std::string_view text) noexcept;

    /** The mirror of an assignment and of a slot; no lock taken, the caller holds it. */
    RouteCell& cellFor (ModulationAssignment assignment) noexcept;
    const RouteCell& cellFor (ModulationAssignment assignment) const noexcept;
    const ModulatorRecord& recordFor (domain::ModulatorId slot) const noexcept;

    //==============================================================================
    // Route edits. A failed precondition changes nothing and records nothing.

    void addAssignment (ModulationAssignment assignment);
    void addAssignmentWithDefaultRange (ModulationAssignment assignment);
    void removeAssignment (ModulationAssignment assignment);
    void clearTargetModulation (ModulationTarget target, const std::vector<ModulatorHandle>& handles);
    void setAssignmentBypassed (ModulationAssignment assignment, bool bypassed);
    void centerRange (ModulationAssignment assignment);
    void setUnipolar (ModulationAssignment assignment, bool unipolar);
    void switchRange (ModulationAssignment assignment);

    /** These three join whatever undo transaction is open; the editor brackets them with
        beginAssignmentEdit and endAssignmentEdit. */
    void setAmount (ModulationAssignment assignment, float amount);
    void setRange (ModulationAssignment assignment, ModulationRange range);
    void dragRangeHandle (ModulationAssignment assignment, bool upperHandle, float position, bool inverted, bool moveOneEnd);

    /** Flush the parameter values into the parameter tree; begin also starts a named undo step. */
    void beginAssignmentEdit (const juce::String& undoName);
    void endAssignmentEdit();

    // Route queries (a missing route answers min 0, max 0, not bypassed, not inverted, unipolar).
    bool hasAssignment (ModulationAssignment assignment) const;
    bool isAssignmentBypassed (ModulationAssignment assignment) const;
    bool isInverted (ModulationAssignment assignment) const;
    bool isUnipolar (ModulationAssignment assignment) const;
    ModulationRange getRange (ModulationAssignment assignment) const;
    float getAmount (ModulationAssignment assignment) const;
    std::vector<ModulationAssignment> getAssignmentsForTarget (ModulationTarget target) const;
    std::vector<ModulationAssignment> getAssignmentsForSource (domain::ModulatorId slot) const;
    float getBaseValue (ModulationTarget target) const;
    juce::String formatModulationValue (ModulationTarget target, float value) const;

    //==============================================================================
    // Modulator edits. A failed precondition changes nothing and records nothing.

    /** Kinds 2..7 give their fixed slot; kinds 0 and 1 take the lowest free user slot. */
    std::optional<domain::ModulatorId> addModulator (int kind);
    /** The editor's menu types 0..11 (LFO, envelope, random, sample and hold, evolving shape,
        evolving random, then the six fixed kinds). */
    std::optional<domain::ModulatorId> addModulatorOfType (int type);
    void removeModulator (domain::ModulatorId slot);
    void renameModulator (domain::ModulatorId slot, const juce::String& name);
    void setModulatorBypassed (domain::ModulatorId slot, bool bypassed);
    void setRandomLinked (domain::ModulatorId slot, bool linked);

    /** These join whatever undo transaction is open. */
    void setShapeTiming (domain::ModulatorId slot, const domain::ShapeSettings& settings);
    void setRandomSettings (domain::ModulatorId slot, const domain::RandomSettings& settings);
    void setEvolutionSettings (domain::ModulatorId slot, const domain::EvolutionSettings& settings);
    /** Sanitises the curve in place; writes nothing when curve and name are unchanged. */
    void setShape (domain::ModulatorId slot, ShapeCurve& curve, const juce::String& name);
    void setShapeLibraryKey (domain::ModulatorId slot, const juce::String& key);

    void beginModulatorEdit (const juce::String& undoName);
    void endModulatorEdit();

    juce::String getShapeName (domain::ModulatorId slot) const;
    juce::String getShapeLibraryKey (domain::ModulatorId slot) const;
    bool isRandomLinked (domain::ModulatorId slot) const;

    //==============================================================================
    // Stored states. None of these records an undo step.

    static juce::ValueTree normaliseState (const juce::ValueTree& stored);
    static juce::ValueTree createDefaultSource (int slot, ModulatorKind kind);
    static int migrateSourceSlot (int storedSlot, int version) noexcept;

    /** Adopts a canonical tree (the node itself) as the live tree and rebuilds the whole mirror;
        every generation advances and one bank is published. */
    void rebuildFromState (const juce::ValueTree& canonical);
    void replaceState (const juce::ValueTree& stored);
    void resetToDefault();

    /** The live tree itself (shared, not a copy) and its canonical copy. */
    juce::ValueTree getState() const;
    juce::ValueTree getCanonicalState() const;

    //==============================================================================
    // Layer copy and paste ("layerModulation" trees).

    juce::ValueTree copyLayerModulation (int layer) const;

    /** Replaces the layer's routes by the stored ones and publishes once. Opens no undo step of
        its own: the caller keeps both trees in its own undoable step and pastes again on undo
        and redo.
        The paste's removals and insertions join the open undo step as one action that puts back
        the very route nodes it replaced (and on redo the very nodes it pasted), so the steps
        around it in the history, which refer to those nodes, still undo exactly what they did.
        A paste asked for while that step is replayed is therefore already done by the replay. */
    void pasteLayerModulation (int layer, const juce::ValueTree& stored);

private:
    //==============================================================================
    void valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier& property) override;
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    // Mirror readers (lock held, edit open).
    void readSource (domain::ModulatorId slot, const juce::ValueTree& node, bool slotAssigned, bool reloadShape);
    void readRoute (ModulationAssignment assignment, const juce::ValueTree& route, std::int32_t flags);
    void clearSlotRoutes (domain::ModulatorId slot);
    std::optional<ModulationAssignment> resolveRoute (const juce::ValueTree& node) const;
    std::optional<domain::ModulatorId> slotOfAttachedSource (const juce::ValueTree& source) const;
    bool rereadShapeOf (const juce::ValueTree& parent, const juce::ValueTree& child);
    std::optional<ModulationTarget> findTarget (const juce::ValueTree& route) const;
    juce::ValueTree findRouteNode (domain::ModulatorId slot, ModulationTarget target) const;
    static void rebuildDistribution (domain::RandomDistribution& distribution, const ShapeCurve& curve);

    // Hand-over (lock held).
    void queueAssignment (ModulationAssignment assignment, std::int32_t flags);
    void finishOutermostEdit();
    void commitToEngine();
    void applyRouteToBank (ModulationAssignment assignment);

    // Route edit steps.
    juce::ValueTree getOrCreateRoute (ModulationAssignment assignment);
    void writeRange (ModulationAssignment assignment, float lo, float hi);
    void removeRoute (ModulationAssignment assignment);
    void flushParameterValues();
    bool isInUse (domain::ModulatorId slot) const noexcept;
    bool slotHasKind (domain::ModulatorId slot, std::initializer_list<ModulatorKind> kinds) const noexcept;

    //==============================================================================
    ModulationNotifications notifications;
    juce::CriticalSection lock;
    juce::AudioProcessorValueTreeState& parameters;
    juce::UndoManager* undoManager;
    juce::ValueTree state;
    std::array<ModulatorRecord, numModulatorSlots> records;
    ModulatorSlotBank stagingBank;
    TripleBuffer<ModulatorSlotBank> bankBuffer;
    std::atomic<std::uint64_t> publicationCount { 0 };
    std::array<std::array<RouteCell, EngineMath::numTargets>, numModulatorSlots> cells;
    std::array<std::vector<ModulationAssignment>, numModulatorSlots> sourceRoutes;
    std::array<std::vector<ModulationAssignment>, EngineMath::numTargets> targetRoutes;
    std::array<juce::RangedAudioParameter*, EngineMath::numTargets> targetParameters {};
    std::vector<std::unique_ptr<ParameterObserver>> parameterObservers;
    std::vector<ModulationAssignment> pendingAssignments;
    std::unordered_map<std::string, std::int32_t> targetByParameterId;
    std::int32_t editDepth = 0;
    bool commitDeferred = false;          // an undo or redo changed the mirror; publish once it is over

    JUCE_DECLARE_NON_COPYABLE (ModulationModel)
};
} // namespace nalvo
