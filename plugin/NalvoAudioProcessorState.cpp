#include "plugin/NalvoAudioProcessor.h"

#include <cmath>

namespace nalvo
{
namespace
{
    const juce::Identifier kindProperty ("kind");
    const juce::Identifier modulationType ("modulation");
    constexpr const char* hostStateKind = "host-state";

    /** The parameter values of a stored tree that a parameter of ours can take, clamped to its range. */
    juce::ValueTree sanitisedParameterTree (const juce::ValueTree& stored, juce::AudioProcessorValueTreeState& parameters)
    {
        auto result = parameters.copyState();

        for (const auto& child : stored)
        {
            if (! child.hasType ("PARAM"))
                continue;

            const auto id = child.getProperty ("id").toString();
            auto* parameter = parameters.getParameter (id);
            const auto& value = child.getProperty ("value");
            if (parameter == nullptr || ! (value.isDouble() || value.isInt() || value.isInt64() || value.isString()))
                continue;

            const auto number = value.isString() ? value.toString().getDoubleValue() : (double) value;
            if (! std::isfinite (number))
                continue;

            const auto& range = parameter->getNormalisableRange();
            const auto clamped = juce::jlimit (range.start, range.end, (float) number);
            if (auto existing = result.getChildWithProperty ("id", id); existing.isValid())
                existing.setProperty ("value", clamped, nullptr);
        }

        return result;
    }
} // namespace

/** The parameter tree with the modulation setup as its "modulation" child. */
static juce::ValueTree fullState (juce::AudioProcessorValueTreeState& parameters, const ModulationModel& model)
{
    auto state = parameters.copyState();
    state.removeChild (state.getChildWithName (modulationType), nullptr);
    state.appendChild (model.getCanonicalState().createCopy(), nullptr);
    return state;
}

juce::String NalvoAudioProcessor::createStateFingerprint()
{
    auto state = fullState (parameters, modulationModel);
    state.removeProperty (kindProperty, nullptr);
    return state.toXmlString();
}

void NalvoAudioProcessor::writeHostState (juce::MemoryBlock& destData)
{
    auto state = fullState (parameters, modulationModel);
    state.setProperty (kindProperty, hostStateKind, nullptr);

    if (auto xml = state.createXml())
    {
        destData.reset();
        copyXmlToBinary (*xml, destData);
    }
}

void NalvoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    writeHostState (destData);
    const juce::ScopedLock sl (stateLock);
    lastHostChunk = destData;
}

void NalvoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything that is not our host state leaves the instance exactly as it was.
    if (data == nullptr || sizeInBytes <= 0)
        return;

    auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase ("PARAMETERS"))
        return;

    const auto stored = juce::ValueTree::fromXml (*xml);
    if (! stored.isValid() || stored.getProperty (kindProperty).toString() != hostStateKind)
        return;

    stateRestoreActive = true;
    parameters.replaceState (sanitisedParameterTree (stored, parameters));
    stateRestoreActive = false;
    // A missing or unusable "modulation" child gives the default setup.
    modulationModel.replaceState (stored.getChildWithName (modulationType));
    // Earlier edits point at nodes of the replaced trees; a restored project starts a new history.
    undoManager.clearUndoHistory();
    syncEqFrequencies();

    const juce::ScopedLock sl (stateLock);
    lastHostChunk.replaceAll (data, (size_t) sizeInBytes);
}
} // namespace nalvo
