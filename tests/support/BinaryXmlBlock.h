#pragma once

#include <juce_core/juce_core.h>

namespace nalvo::test
{
/** The framework's binary XML block (magic, length, text, a zero byte) around any text,
    well-formed or not, as a damaged or crafted host chunk holds it. */
inline juce::MemoryBlock binaryXmlBlock (const juce::String& text)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    out.writeInt ((int) text.getNumBytesAsUTF8());
    out << text;
    out.writeByte (0);
    out.flush();
    return block;
}
} // namespace nalvo::test
