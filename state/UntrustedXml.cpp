// A strict scan ahead of the framework's XML parser: what passes is parsed by the framework with
// the same structure the scan saw, so its recursion is bounded by the depth counted here.
#include "state/UntrustedXml.h"

#include "engine/RegularFile.h"

#include <cstring>

namespace nalvo
{
namespace
{
    using Pointer = juce::String::CharPointerType;

    bool isNameChar (juce::juce_wchar c) noexcept
    {
        // The parser's identifier characters.
        return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
    }

    bool startsWith (Pointer p, const char* prefix) noexcept
    {
        for (; *prefix != 0; ++prefix, ++p)
            if (*p != (juce::juce_wchar) (unsigned char) *prefix)
                return false;
        return true;
    }

    /** Moves past the next `terminator`; false when the text ends first. */
    bool skipPast (Pointer& p, const char* terminator) noexcept
    {
        for (; ! p.isEmpty(); ++p)
        {
            if (startsWith (p, terminator))
            {
                p += (int) std::strlen (terminator);
                return true;
            }
        }
        return false;
    }

    void skipWhitespace (Pointer& p) noexcept
    {
        while (! p.isEmpty() && juce::CharacterFunctions::isWhitespace (*p))
            ++p;
    }

    bool skipName (Pointer& p) noexcept
    {
        const auto start = p;
        while (! p.isEmpty() && isNameChar (*p))
            ++p;
        return p != start;
    }

    /** A character reference the parser turns into text: the five named ones or the number of
        a character. Any other name is looked up in the document type and may be reparsed as
        markup; a number beyond the characters would be written into the text as malformed UTF-8. */
    bool skipReference (Pointer& p) noexcept
    {
        ++p; // '&'
        for (const auto* named : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        {
            if (startsWith (p, named))
            {
                p += (int) std::strlen (named);
                return true;
            }
        }

        if (*p != '#')
            return false;

        ++p;
        const auto hex = *p == 'x' || *p == 'X';
        if (hex)
            ++p;

        std::int64_t code = 0;
        int digits = 0;
        for (; ! p.isEmpty() && *p != ';'; ++p, ++digits)
        {
            const auto digit = hex ? juce::CharacterFunctions::getHexDigitValue (*p)
                                   : (juce::CharacterFunctions::isDigit (*p) ? (int) (*p - '0') : -1);
            if (digit < 0 || digits >= 8)
                return false;
            code = code * (hex ? 16 : 10) + digit;
        }

        if (digits == 0 || *p != ';' || code < 1 || code > 0x10ffff)
            return false;

        ++p;
        return true;
    }

    /** Inside a start tag after its name: attributes, then '>' or "/>". */
    bool skipAttributes (Pointer& p, bool& selfClosing) noexcept
    {
        for (;;)
        {
            const auto hadSpace = juce::CharacterFunctions::isWhitespace (*p);
            skipWhitespace (p);

            if (*p == '>' || (*p == '/' && p[1] == '>'))
            {
                selfClosing = *p == '/';
                p += selfClosing ? 2 : 1;
                return true;
            }

            if (! hadSpace || ! skipName (p))
                return false;

            skipWhitespace (p);
            if (*p != '=')
                return false;
            ++p;
            skipWhitespace (p);

            const auto quote = *p;
            if (quote != '"' && quote != '\'')
                return false;

            for (++p; *p != quote;)
            {
                if (p.isEmpty() || *p == '<')
                    return false;

                if (*p == '&')
                {
                    if (! skipReference (p))
                        return false;
                }
                else
                {
                    ++p;
                }
            }
            ++p;
        }
    }

    /** Comments and processing instructions, which may stand anywhere outside a tag. */
    bool skipMisc (Pointer& p, bool& skipped) noexcept
    {
        skipped = true;
        if (startsWith (p, "<!--"))
            return skipPast (p, "<!--") && skipPast (p, "-->");
        if (startsWith (p, "<?"))
            return skipPast (p, "<?") && skipPast (p, "?>");
        skipped = false;
        return true;
    }
} // namespace

bool isParseableUntrustedXml (const juce::String& text)
{
    // The bytes as stored: counting characters (getNumBytesAsUTF8) already steps through them.
    const auto* raw = text.toRawUTF8();
    const auto bytes = std::strlen (raw);
    if (bytes > (size_t) maxUntrustedXmlBytes)
        return false;

    // Stepping through a malformed sequence can run past the end of the text, here and in the
    // framework's parser alike.
    if (! juce::CharPointer_UTF8::isValidString (raw, (int) bytes))
        return false;

    auto p = text.getCharPointer();
    int depth = 0;
    bool seenRoot = false;

    for (;;)
    {
        if (depth == 0)
        {
            // Before the root only whitespace, comments and processing instructions (the XML
            // declaration among them); the parser ignores whatever follows the root.
            if (seenRoot)
                return true;

            skipWhitespace (p);
            if (p.isEmpty())
                return false;
        }

        if (p.isEmpty())
            return false; // unclosed elements

        if (*p != '<')
        {
            if (depth == 0)
                return false;

            if (*p != '&')
                ++p;
            else if (! skipReference (p))
                return false;
            continue;
        }

        const auto instruction = startsWith (p, "<?");
        bool skipped = false;
        if (! skipMisc (p, skipped))
            return false;
        if (skipped)
        {
            // Inside an element the parser steps back over an instruction to read the text after
            // it, then skips the instruction again: text after one loops for ever.
            if (instruction && depth > 0)
            {
                auto next = p;
                for (bool more = true; more;)
                {
                    skipWhitespace (next);
                    if (! skipMisc (next, more))
                        return false;
                }
                if (! next.isEmpty() && *next != '<')
                    return false;
            }
            continue;
        }

        if (startsWith (p, "<![CDATA["))
        {
            if (depth == 0 || ! skipPast (p, "]]>"))
                return false;
            continue;
        }

        if (p[1] == '/')
        {
            if (depth == 0)
                return false;

            // The parser closes at the next '>' whatever the name says.
            if (! skipPast (p, ">"))
                return false;
            --depth;
            continue;
        }

        // A start tag. Anything else after '<' ("<!DOCTYPE" among it) is refused.
        ++p;
        if (! skipName (p))
            return false;

        bool selfClosing = false;
        if (! skipAttributes (p, selfClosing))
            return false;

        seenRoot = true;
        if (! selfClosing && ++depth > maxUntrustedXmlDepth)
            return false;
    }
}

std::unique_ptr<juce::XmlElement> parseUntrustedXml (const juce::String& text)
{
    if (! isParseableUntrustedXml (text))
        return {};

    return juce::parseXML (text);
}

std::unique_ptr<juce::XmlElement> parseUntrustedXml (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! readRegularFile (file, maxUntrustedXmlBytes, bytes))
        return {};

    // Decoded as the framework reads a text file: a byte-order mark picks UTF-8 or UTF-16.
    return parseUntrustedXml (juce::MemoryInputStream (bytes, false).readEntireStreamAsString());
}
} // namespace nalvo
