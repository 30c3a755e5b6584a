// The one gate every stored state passes: refuse structural damage, migrate old schemas and
// rewrite everything else into the canonical tree.
#include "state/PresetValidation.h"

#include <cmath>
#include <map>
#include <set>

#include "modulation/ModulationModel.h"
#include "plugin/params/ParameterIds.h"

namespace nalvo
{
namespace ids = StateTreeIds;
namespace mids = MaterialTreeIds;
namespace messages = PresetValidationMessages;

juce::String PresetValidationMessages::unsupportedVersion()
{
    return "Unsupported preset version. This beta requires schema " + juce::String (presetSchemaVersion) + ".";
}

namespace
{
    // Schema 16 is below the accepted range and gets through only because migrateSchema16 relabels
    // it before the version is checked. Schemas from 17 on are read directly.
    constexpr int legacyFragmentSchema = 16;
    constexpr int oldestReadSchema = 17;

    // Sets the message and returns the invalid tree by which callers recognise a refusal.
    juce::ValueTree refuse (juce::String& error, const juce::String& message)
    {
        error = message;
        return {};
    }

    bool readWholeNumber (const juce::var& value, double& out)
    {
        // 3.0 passes and 3.5 does not. The output may be written even when the result is false, so
        // callers must test the result before using the number.
        return parseFiniteNumber (value, out) && out == std::floor (out);
    }

    /** Schema 16 had no unified-fragment switch; it is off for those states. */
    juce::ValueTree migrateSchema16 (const juce::ValueTree& state)
    {
        // Copied because editing the handle would change the caller's tree.
        auto copy = state.createCopy();
        auto node = copy.getChildWithProperty (ids::id, params::ids::fragment_unified);
        if (! node.isValid())
        {
            node = juce::ValueTree (ids::param);
            node.setProperty (ids::id, params::ids::fragment_unified, nullptr);
            copy.appendChild (node, nullptr);
        }

        // Only a missing or blank value becomes 0; a value that is already stored is kept.
        if (! node.hasProperty (ids::value) || node.getProperty (ids::value).toString().trim().isEmpty())
            node.setProperty (ids::value, 0, nullptr);

        copy.setProperty (ids::version, presetSchemaVersion, nullptr);
        return copy;
    }

    using ValueMap = std::map<juce::String, double>;

    // Runs for every accepted schema and tells old states by which ids are absent, not by their
    // version. It has to run before defaults are filled in, since afterwards nothing would be
    // absent.
    void migrateParameterValues (ValueMap& values)
    {
        namespace pid = params::ids;
        const auto has = [&] (const char* id) { return values.count (id) != 0; };
        // Looks before reading, because operator[] on a map inserts a zero for an absent id, and
        // later absence tests would then take it as stored.
        const auto valueOr = [&] (const char* id, double fallback) { return has (id) ? values[id] : fallback; };

        if (! has (pid::fx_filter_model))
            values[pid::fx_filter_model] = 1.0;

        if (! has (pid::fx_compressor_model))
        {
            // Before the compressor model existed the compressor had no auto gain, and its limit
            // switch did what the output limiter does now.
            values[pid::fx_compressor_auto_gain] = 0.0;

            // A stored output limiter setting wins. Otherwise, with the old limiter and its limit
            // switch both on and a threshold of -6, the output limiter is switched on with a
            // ceiling of -6 and the old limiter is switched off. Without a threshold the ceiling
            // is -1.
            if (! has (pid::output_limiter_enabled) && has (pid::fx_limiter_limit) && values[pid::fx_limiter_limit] > 0.5
                && valueOr (pid::fx_limiter_enabled, 0.0) > 0.5)
            {
                values[pid::output_limiter_enabled] = 1.0;
                values[pid::output_limiter_ceiling] = valueOr (pid::fx_limiter_threshold, -1.0);
                values[pid::fx_limiter_enabled] = 0.0;
            }
        }

        // Must follow the test above, which relies on this id still being absent in old states.
        values[pid::fx_compressor_model] = 0.0;

        const auto band1Id = params::eqBandFrequencyId (0);
        const auto band2Id = params::eqBandFrequencyId (1);
        const auto band3Id = params::eqBandFrequencyId (2);
        const auto stored = [&] (const juce::String& id, double fallback)
        {
            const auto found = values.find (id);
            return found != values.end() ? found->second : fallback;
        };
        // Band 2 is limited first and then bounds its neighbours, so the three always end up in
        // ascending order within 20 to 20000. Stored as 500, 300 and 200, they become 300, 300 and
        // 300.
        const auto band2 = juce::jlimit (20.0, 20000.0, stored (band2Id, 1000.0));
        const auto band1 = stored (band1Id, 80.0) < 20.0 ? 20.0 : std::min (stored (band1Id, 80.0), band2);
        const auto band3 = stored (band3Id, 8000.0) < band2 ? band2 : std::min (stored (band3Id, 8000.0), 20000.0);
        values[band1Id] = band1;
        values[band2Id] = band2;
        values[band3Id] = band3;
    }

    bool appendCanonicalMaterials (const juce::ValueTree& state, juce::ValueTree& root, juce::String& error)
    {
        // An entry that is still invalid marks a free slot, which is how a repeated index is
        // noticed below.
        std::array<juce::ValueTree, 6> stored;

        for (const auto& child : state.getChildWithName (mids::materials))
        {
            double index = -1.0;
            // The order matters: the index is converted for the array access only after it is
            // known to be whole and from 0 to 5. An index of 2.5 or 6, or a second 2, refuses the
            // whole state.
            if (! child.hasType (mids::material) || ! readWholeNumber (child.getProperty (mids::index), index)
                || index < 0.0 || index > 5.0 || stored[(size_t) index].isValid())
            {
                error = messages::invalidSlot;
                return false;
            }
            stored[(size_t) index] = child;
        }

        juce::ValueTree materials (mids::materials);
        // Writes all six slots in index order, whatever was stored, so equal states give equal
        // text. Without a stored list, all six come out empty.
        for (int slot = 0; slot < 6; ++slot)
        {
            const auto& child = stored[(size_t) slot];
            // A slot without a stored node reads as not loaded. Path, name, key and playback state
            // left over in an unloaded node are replaced by the empty values.
            const auto loaded = (bool) child.getProperty (mids::loaded, false);
            const auto playbackState = readStoredInt (child.getProperty (mids::playbackState), 0);

            juce::ValueTree node (mids::material);
            node.setProperty (mids::index, slot, nullptr);
            node.setProperty (mids::path, loaded ? child.getProperty (mids::path).toString() : juce::String(), nullptr);
            node.setProperty (mids::displayName,
                              loaded ? child.getProperty (mids::displayName, emptySlotDisplayName).toString()
                                     : juce::String (emptySlotDisplayName),
                              nullptr);
            node.setProperty (mids::libraryKey, loaded ? child.getProperty (mids::libraryKey).toString() : juce::String(), nullptr);
            node.setProperty (mids::loaded, loaded, nullptr);
            // States 0 to 3 are kept for a loaded slot; a stored 4 becomes 0 instead of refusing
            // the preset.
            node.setProperty (mids::playbackState, loaded && playbackState >= 0 && playbackState <= 3 ? playbackState : 0, nullptr);

            if (const auto markersNode = child.getChildWithName (mids::markers); markersNode.isValid())
            {
                domain::MaterialMarkerState markers;
                // Unlike a bad playback state, unreadable markers refuse the whole state, even on
                // a slot that is not loaded.
                if (! domain::readMaterialMarkers (markersNode, markers))
                {
                    error = messages::invalidMarkers;
                    return false;
                }

                // A stored default is no different from none: the live tree never writes one.
                if (! domain::isDefaultMarkerState (markers))
                    node.appendChild (domain::writeMaterialMarkers (markers), nullptr);
            }

            materials.appendChild (node, nullptr);
        }

        root.appendChild (materials, nullptr);
        return true;
    }

    bool checkModulation (const juce::ValueTree& modulation, juce::String& error)
    {
        namespace mod = ModulationTreeIds;

        // No modulation is allowed; normaliseState is then handed the invalid tree.
        if (! modulation.isValid())
            return true;

        const auto version = readStoredInt (modulation.getProperty (mod::version), 1);
        if (modulation.getProperty (mod::format, "modulators").toString() != "modulators" || version < 1 || version > 3)
        {
            error = messages::invalidModulation;
            return false;
        }

        // Version 1 allows the ids 0 to 7, version 2 up to 9 and version 3 up to 13. A tree
        // without a version number is read as version 1.
        const auto slotLimit = version == 1 ? 8 : version == 2 ? 10 : 14;
        std::set<double> usedIds;
        std::set<juce::String> usedFixedKinds;

        for (const auto& source : modulation)
        {
            const auto typeText = source.getProperty (mod::type).toString();
            const auto kind = ModulationStateFormat::parseModulatorKind (typeText);
            double id = -1.0;
            const auto isUserKind = kind == (int) ModulatorKind::random || kind == (int) ModulatorKind::shape;

            // Each test guards the next: the id is cast only once it is whole and in range, and
            // recorded as used only when all else holds. Random and shape sources must land in
            // slot 6 or above after migration. The other kinds have a fixed id from version 2 on,
            // two below the kind's number, so kind 5 must have id 3.
            const auto valid = source.hasType (mod::source) && kind < numModulatorKinds
                            && readWholeNumber (source.getProperty (mod::id), id) && id >= 0.0 && id < slotLimit
                            && (version == 3 || kind <= (int) ModulatorKind::macroY)
                            && (isUserKind ? ModulationModel::migrateSourceSlot ((int) id, version) >= 6
                                           : (version == 1 || (int) id == kind - 2))
                            && usedIds.insert (id).second;
            if (! valid)
            {
                error = messages::invalidModulator;
                return false;
            }

            // Random and shape may occur several times, the other kinds once. From version 2 on, a
            // repeat already fails above through its fixed id; version 1 leaves ids free, so it is
            // caught here.
            if (! isUserKind && ! usedFixedKinds.insert (typeText).second)
            {
                error = messages::duplicateMacroAxis;
                return false;
            }

            // Starts afresh for each source: two sources may share a target, but one source may
            // not name the same target twice.
            std::set<juce::String> targets;
            for (const auto& route : source)
            {
                if (! route.hasType (mod::route))
                    continue;

                const auto target = route.getProperty (mod::target).toString();
                if (! targets.insert (target).second || ! ModulationStateFormat::findTarget (target).has_value())
                {
                    error = messages::invalidTarget + target;
                    return false;
                }
            }
        }

        return true;
    }
} // namespace

juce::ValueTree validatePresetState (const juce::ValueTree& input,
                                     const juce::AudioProcessorValueTreeState& parameters,
                                     juce::String& error)
{
    // Cleared first, so a message left from an earlier call cannot be taken for a failure of this
    // one.
    error.clear();

    auto state = input;
    if (state.hasType (ids::root) && readStoredInt (state.getProperty (ids::version), -1) == legacyFragmentSchema)
        state = migrateSchema16 (input);

    if (! state.hasType (ids::root))
        return refuse (error, messages::invalidState);

    // Read again, because the migration above has changed it. An unreadable version becomes -1 and
    // fails the range check.
    const auto version = readStoredInt (state.getProperty (ids::version), -1);
    if (version < oldestReadSchema || version > presetSchemaVersion)
        return refuse (error, messages::unsupportedVersion());

    ValueMap values;
    for (const auto& child : state)
    {
        if (! child.hasType (ids::param))
            continue;

        const auto id = child.getProperty (ids::id).toString();
        double value = 0.0;
        // An unknown id, a value that is not a finite number, or a repeated id refuses the whole
        // state. Children of other types are passed over.
        if (parameters.getParameter (id) == nullptr || ! parseFiniteNumber (child.getProperty (ids::value), value)
            || ! values.emplace (id, value).second)
            return refuse (error, messages::invalidParameter + id);
    }

    migrateParameterValues (values);

    // Built from nothing, so the kind and the host's extra nodes do not survive; preparePreset
    // reads those from its input instead.
    juce::ValueTree root (ids::root);
    root.setProperty (ids::version, presetSchemaVersion, nullptr);

    // The processor's own parameter order fixes the order of nodes, and migrated ids without a
    // parameter simply drop out.
    for (auto* p : parameters.processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        if (ranged == nullptr)
            continue;

        const auto& range = ranged->getNormalisableRange();
        const auto found = values.find (ranged->getParameterID());
        // A value outside the range is pulled in, not refused: 1.7 on a range from 0 to 1 becomes
        // 1. Limiting happens before the cast to float. A parameter absent from the state gets its
        // default.
        const auto value = found != values.end()
                             ? (float) juce::jlimit ((double) range.start, (double) range.end, found->second)
                             : ranged->convertFrom0to1 (ranged->getDefaultValue());

        juce::ValueTree param (ids::param);
        param.setProperty (ids::id, ranged->getParameterID(), nullptr);
        param.setProperty (ids::value, (double) range.snapToLegalValue (value), nullptr);
        root.appendChild (param, nullptr);
    }

    if (! appendCanonicalMaterials (state, root, error))
        return {};

    const auto modulation = state.getChildWithName (ids::modulation);
    if (! checkModulation (modulation, error))
        return {};

    // Appended last, after its check, which keeps the order parameters, materials, modulation that
    // the fingerprint text depends on.
    root.appendChild (ModulationModel::normaliseState (modulation), nullptr);
    return root;
}
} // namespace nalvo
