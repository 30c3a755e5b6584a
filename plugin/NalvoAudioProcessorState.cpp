// The host state: the state tree plus what belongs to this instance rather than to a preset (its
// colour and the presentation of the loaded preset), as the framework's binary XML block.
#include "plugin/NalvoAudioProcessor.h"

#include "state/LibraryRoots.h"
#include "state/PresetValidation.h"
#include "state/UntrustedXml.h"

namespace nalvo
{
namespace
{
    constexpr const char* hostStateKind = "host-state";
    const juce::Identifier instanceAppearanceType ("instanceAppearance");
    const juce::Identifier presetPresentationType ("presetPresentation");
    const juce::Identifier colourIdProperty ("colourId");
    const juce::Identifier fileProperty ("file");
    const juce::Identifier libraryKeyProperty ("libraryKey");
    const juce::Identifier cleanFingerprintProperty ("cleanFingerprint");

    /** The block layout of the framework's copyXmlToBinary: magic, length, text, a zero byte. */
    constexpr juce::uint32 binaryXmlMagic = 0x21324356;

    /** The XML of a host chunk, read as the framework reads it, but through the guard for
        outside XML: a project file is not to be trusted. */
    std::unique_ptr<juce::XmlElement> readBinaryXml (const void* data, int size)
    {
        if (data == nullptr || size <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryXmlMagic)
            return {};

        const auto length = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
        if (length == 0 || (length & 0x80000000u) != 0)
            return {};

        const auto available = std::min ((juce::int64) size - 8, (juce::int64) length);
        if (available > maxUntrustedXmlBytes)
            return {};

        return parseUntrustedXml (juce::String::fromUTF8 (static_cast<const char*> (data) + 8, (int) available));
    }
} // namespace

void NalvoAudioProcessor::writeHostState (juce::MemoryBlock& destData)
{
    const juce::ScopedLock sl (stateLock);

    auto tree = createStateTree();
    if (! tree.isValid())
        return;

    tree.setProperty (StateTreeIds::kind, hostStateKind, nullptr);

    juce::ValueTree appearance (instanceAppearanceType);
    appearance.setProperty (StateTreeIds::version, 1, nullptr);
    appearance.setProperty (colourIdProperty, instanceColourId.load(), nullptr);
    tree.appendChild (appearance, nullptr);

    const auto& presentation = presetPresentation;
    juce::ValueTree presentationNode (presetPresentationType);
    presentationNode.setProperty (StateTreeIds::version, 1, nullptr);
    presentationNode.setProperty (fileProperty, presentation.file.getFullPathName(), nullptr);
    presentationNode.setProperty (libraryKeyProperty, domain::libraryKeyForFile (presentation.file), nullptr);
    presentationNode.setProperty (StateTreeIds::name, presentation.name, nullptr);
    presentationNode.setProperty (cleanFingerprintProperty, presentation.cleanFingerprint, nullptr);
    tree.appendChild (presentationNode, nullptr);

    if (auto xml = tree.createXml())
        copyXmlToBinary (*xml, destData);
}

void NalvoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock sl (stateLock);
    writeHostState (destData);
}

void NalvoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // What is not a binary XML block of readable XML is not ours to report: it changes nothing.
    const auto xml = readBinaryXml (data, sizeInBytes);
    if (xml == nullptr)
        return;

    juce::String error;
    if (! applyPresetState (juce::ValueTree::fromXml (*xml), {}, error))
        juce::Logger::writeToLog ("Host state restore failed: " + error);
}

void NalvoAudioProcessor::setInstanceColour (int colour)
{
    const auto value = colour >= 0 && colour <= 7 ? colour : -1;
    if (instanceColourId.exchange (value) != value)
        updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}
} // namespace nalvo
