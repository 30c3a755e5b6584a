#pragma once

#include <juce_core/juce_core.h>

namespace nalvo
{
/** Every XML text that comes from outside (host chunks, preset, shape and settings files, dropped
    text) is parsed here. The framework's parser recurses once per nesting level and expands
    document-type entities, so a crafted document can overflow the stack or reread itself without
    end. The text is scanned first and refused unless it is plain, well-formed XML (elements,
    quoted attributes, text with the standard character references, comments, CDATA sections and
    processing instructions) in valid UTF-8, no deeper than `maxUntrustedXmlDepth`, without a
    document type and at most `maxUntrustedXmlBytes` long. Everything this instrument writes passes. */
inline constexpr int maxUntrustedXmlDepth = 64;
inline constexpr juce::int64 maxUntrustedXmlBytes = 32 * 1024 * 1024;

/** True when the text is safe to hand to the framework's parser. */
bool isParseableUntrustedXml (const juce::String& text);

/** The parsed document, or null when the text is refused or does not parse. */
std::unique_ptr<juce::XmlElement> parseUntrustedXml (const juce::String& text);

/** The same for a file; anything but a regular file, or a file over the size bound, is refused
    before it is read. */
std::unique_ptr<juce::XmlElement> parseUntrustedXml (const juce::File& file);
} // namespace nalvo
