/*
 * Reads or copies a file through a descriptor that is checked again after opening, not just by
 * path. Both operations get it from openRegularFile, hold it in a ScopedDescriptor so that each
 * return closes it, and loop over readSome in 64 KiB blocks. Only a read of 0 counts as success;
 * any other ending discards the partial result.
 */
#include "engine/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nalvo
{
namespace
{
    /** Bytes read at fd into destination, 0 at the end, -1 on an error. */
    ssize_t readSome (int fd, void* destination, size_t bytes)
    {
        // May return fewer bytes than asked, so callers loop until it gives 0.
        ssize_t count;
        do
            count = ::read (fd, destination, bytes);
        while (count < 0 && errno == EINTR);
        return count;
    }
} // namespace

ScopedDescriptor::~ScopedDescriptor()
{
    if (fd >= 0)
        ::close (fd);
}

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    const auto path = file.getFullPathName();
    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

int openRegularFile (const juce::String& path)
{
    struct stat info {};

    if (path.isEmpty() || ::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return -1;

    int fd;

    // O_NONBLOCK keeps this from hanging if a FIFO took the file's place after the stat.
    do
        fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);

    // The path may have been replaced between the two looks.
    if (fd >= 0 && (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode)))
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

bool readRegularFile (const juce::File& file, juce::int64 maximumBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    const ScopedDescriptor descriptor (openRegularFile (file.getFullPathName()));
    struct stat info {};

    if (descriptor.fd < 0 || ::fstat (descriptor.fd, &info) != 0 || (juce::int64) info.st_size > maximumBytes)
        return false;

    // The size only sizes the first allocation: the file may change while it is read.
    bool complete = false;
    {
        // The inner scope ends the stream before bytes is used again: its destructor trims the
        // block to the size written.
        juce::MemoryOutputStream out (bytes, false);
        out.preallocate ((size_t) info.st_size);
        char block[65536];

        for (;;)
        {
            const auto count = readSome (descriptor.fd, block, sizeof (block));

            // With a limit of 100000, reads of 65536 and 34464 pass; one byte more stops the loop
            // before that block is written.
            if (count <= 0 || out.getDataSize() + (size_t) count > (size_t) maximumBytes)
            {
                complete = count == 0;
                break;
            }

            out.write (block, (size_t) count);
        }
    }

    if (! complete)
        bytes.reset();

    return complete;
}

bool copyRegularFile (const juce::File& source, const juce::File& destination)
{
    const ScopedDescriptor descriptor (openRegularFile (source.getFullPathName()));

    // The source is opened first, so a failure there leaves the old destination intact. Deleting
    // matters because FileOutputStream appends to an existing file.
    if (descriptor.fd < 0 || ! destination.deleteFile())
        return false;

    bool copied = false;
    {
        juce::FileOutputStream out (destination);
        char block[65536];

        for (copied = out.openedOk(); copied;)
        {
            const auto count = readSome (descriptor.fd, block, sizeof (block));

            if (count <= 0)
            {
                out.flush();
                copied = count == 0 && out.getStatus().wasOk();
                break;
            }

            copied = out.write (block, (size_t) count);
        }
    }

    if (! copied)
        destination.deleteFile();

    return copied;
}
} // namespace nalvo
