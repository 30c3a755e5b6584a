#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

namespace nalvo::test
{
/** Makes a FIFO at file; true when it was made. */
inline bool makeFifo (const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0;
}

/** Runs call and reports whether it opened the FIFO's read end. Opening a FIFO to read blocks until
    a writer comes, so a second thread keeps opening the write end without blocking (which succeeds
    only while a reader has it open) and closes it at once: a call that opens the FIFO sees an empty
    stream and fails its test instead of hanging it. */
inline bool callOpensFifo (const juce::File& fifo, const std::function<void()>& call)
{
    std::atomic<bool> finished { false };
    std::atomic<bool> opened { false };

    std::thread releaser ([&] {
        while (! finished)
        {
            const auto writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
            {
                opened = true;
                ::close (writer);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    call();
    finished = true;
    releaser.join();
    return opened;
}
} // namespace nalvo::test
