#pragma once

#include <juce_core/juce_core.h>

namespace nalvo
{
// Files from outside are opened only when they are regular files, and never in a way that can
// block: a FIFO or a device named by a preset, a host chunk or a setting would block an open or a
// read for good, and with it the message thread or a host restore.

/** True when file names a regular file (following links). Never opens it. */
bool isRegularFile (const juce::File& file);

/** A read-only descriptor for path when it names a regular file, -1 otherwise. The caller
    closes it. */
int openRegularFile (const juce::String& path);

/** Closes a descriptor when it goes out of scope. */
struct ScopedDescriptor
{
    explicit ScopedDescriptor (int d) : fd (d) {}
    ~ScopedDescriptor();
    ScopedDescriptor (const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator= (const ScopedDescriptor&) = delete;
    const int fd;
};

/** The bytes of a regular file of at most maximumBytes; false for anything else or anything
    larger, leaving bytes empty. */
bool readRegularFile (const juce::File& file, juce::int64 maximumBytes, juce::MemoryBlock& bytes);

/** Copies a regular file over destination; false when source is anything else or the copy fails,
    leaving no partial destination. */
bool copyRegularFile (const juce::File& source, const juce::File& destination);
} // namespace nalvo
