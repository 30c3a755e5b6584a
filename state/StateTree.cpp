// The state tree: everything that makes up one instance's sound, in the one canonical shape that
// preset files, the host state and fingerprints carry.
#include "plugin/NalvoAudioProcessor.h"

#include <cmath>

#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "state/MaterialReferences.h"
#include "state/PresetValidation.h"

namespace nalvo
{
namespace ids = StateTreeIds;

juce::ValueTree NalvoAudioProcessor::createStateTree()
{
    const juce::ScopedLock sl (stateLock);

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        flushPendingHistoryClear();
        parameters.copyState(); // brings the parameter tree up to date; the copy itself is not needed
    }

    auto tree = captureParameterList();

    // The stored frequencies are the ordered ones the EQ plays, not the raw parameter values.
    const auto eq = getEqSettings (false);
    for (int band = 0; band < 3; ++band)
    {
        auto node = tree.getChildWithProperty (ids::id, params::eqBandFrequencyId (band));
        if (node.isValid())
            node.setProperty (ids::value, (double) eq.bands[(size_t) band].frequency, nullptr);
    }

    tree.setProperty (ids::version, presetSchemaVersion, nullptr);

    juce::ValueTree materials (MaterialTreeIds::materials);
    for (int slot = 0; slot < numLayers; ++slot)
        materials.appendChild (createMaterialNode (slot, materialSlots[(size_t) slot]), nullptr);
    tree.appendChild (materials, nullptr);

    {
        const juce::ScopedLock ml (modulationModel.getLock());
        tree.appendChild (ModulationModel::normaliseState (modulationModel.getState()), nullptr);
    }

    juce::String ignored;
    return validatePresetState (tree, ignored);
}

juce::ValueTree NalvoAudioProcessor::captureParameterList() const
{
    juce::ValueTree list (ids::root);

    for (auto* p : getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        if (ranged == nullptr)
            continue;

        const auto& id = ranged->getParameterID();
        const auto* raw = parameters.getRawParameterValue (id);
        juce::ValueTree param (ids::param);
        param.setProperty (ids::id, id, nullptr);
        param.setProperty (ids::value, raw != nullptr ? (double) raw->load() : 0.0, nullptr);
        list.appendChild (param, nullptr);
    }

    return list;
}

juce::ValueTree NalvoAudioProcessor::validatePresetState (const juce::ValueTree& state, juce::String& error) const
{
    return nalvo::validatePresetState (state, parameters, error);
}

void NalvoAudioProcessor::applyParameterList (const juce::ValueTree& list, bool writeBackIntoTree)
{
    const auto wasApplying = stateRestoreActive.exchange (true);

    for (const auto& child : list)
    {
        if (! child.hasType (ids::param))
            continue;

        auto* parameter = parameters.getParameter (child.getProperty (ids::id).toString());
        const auto stored = (float) (double) child.getProperty (ids::value);
        if (parameter == nullptr || ! std::isfinite (stored))
            continue;

        const auto value = parameter->getNormalisableRange().snapToLegalValue (stored);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));

        if (writeBackIntoTree)
        {
            auto node = parameters.state.getChildWithProperty (ids::id, parameter->getParameterID());
            if (node.isValid())
                node.setProperty (ids::value, parameter->convertFrom0to1 (parameter->getValue()), nullptr);
        }
    }

    rememberAppliedParameters();
    stateRestoreActive = wasApplying;
}

void NalvoAudioProcessor::adoptParameterTree (const juce::ValueTree& list)
{
    const auto wasApplying = stateRestoreActive.exchange (true);
    parameters.replaceState (list);
    rememberAppliedParameters();
    stateRestoreActive = wasApplying;
}

void NalvoAudioProcessor::rememberAppliedParameters()
{
    // The listener ignored the applied values: the delay link remembers the applied left side and
    // the EQ store takes the applied bands in order.
    linkedDelayDivision = params::roundHalfToEvenInt (rawValue (cache::fxDelayTimeLeft, 3.0f));
    linkedDelayMs = rawValue (cache::fxDelayTimeLeftMs, 500.0f);
    syncEqFrequencies();
}
} // namespace nalvo
