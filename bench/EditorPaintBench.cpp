// The real editor over a processor that plays on its own thread at real time: six layers,
// a dense cloud and held notes. Measures a full repaint (software renderer, as the Linux window
// uses) and the message thread's CPU share while the window is shown, moving and idle.
// Needs an X display: xvfb-run -a -s "-screen 0 1920x1080x24" bench_EditorPaintBench
#include <benchmark/benchmark.h>

#include <atomic>
#include <dlfcn.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include <sys/resource.h>
#include <thread>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "plugin/NalvoAudioProcessor.h"
#include "plugin/UserSettings.h"
#include "plugin/params/ParameterIds.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"

#include "bench/ProcessorBenchRig.h"

namespace juce
{
// The framework's own step of its message loop (not in its headers): dispatches what is
// pending, else waits in poll for the next event.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using namespace nalvo;
using bench::setReal;

constexpr double rate = 48000.0;
constexpr int block = 512;

// Without a window manager (xvfb) some window properties fail; Xlib's default handler would
// end the process, where a host installs its own.
void tolerateXErrors()
{
    if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL))
        if (auto* setHandler = reinterpret_cast<void* (*) (int (*) (void*, void*))> (dlsym (x11, "XSetErrorHandler")))
            setHandler ([] (void*, void*) { return 0; });
}

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

struct LargeDisplayEditor : NalvoAudioProcessorEditor
{
    using NalvoAudioProcessorEditor::NalvoAudioProcessorEditor;
    juce::Rectangle<float> getUsableDisplayArea() const override { return { 0.0f, 0.0f, 4000.0f, 3000.0f }; }
};

/** A processor fed blocks at real time by its own thread, with the editor open on the desktop. */
struct PlayingRig
{
    PlayingRig()
    {
        const auto root = juce::File::createTempFile ("nalvo-bench");
        root.createDirectory();
        for (auto [name, child] : { std::pair { "NALVO_SETTINGS_FILE", "settings.xml" }, { "NALVO_LIBRARY_ROOT", "library" },
                                    { "NALVO_LOG_DIR", "logs" } })
            setenv (name, root.getChildFile (child).getFullPathName().toRawUTF8(), 1);

        UserSettings settings;
        settings.tutorialOnStartup = false;
        settings.checkForUpdatesOnStartup = false;
        UserSettings::save (settings, UserSettings::getSettingsFile());

        material = bench::writeTestMaterial (root.getChildFile ("material.wav"));
        processor.prepareToPlay (rate, block);
        int loaded = 0;
        for (int layer = 0; layer < 6; ++layer)
            processor.loadMaterialFilesAsync (layer, { material }, [&] (NalvoAudioProcessor::PreparationResult, const juce::String&) { ++loaded; });
        while (loaded < 6)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        setReal (processor, params::ids::scheduler_mode, 1.0f);
        setReal (processor, params::ids::fracture_density, 1.0f);
        for (int layer = 0; layer < 6; ++layer)
            setReal (processor, params::materialFragmentId (layer), 100.0f);

        editor = std::make_unique<LargeDisplayEditor> (processor);
        editor->addToDesktop (0);
        editor->setVisible (true);
        audio = std::thread ([this] { play(); });
        setNotesHeld (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
        folder = root;
    }

    ~PlayingRig()
    {
        running = false;
        audio.join();
        editor.reset();
        folder.deleteRecursively();
    }

    void play()
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        bool held = false;
        auto due = std::chrono::steady_clock::now();
        const auto period = std::chrono::microseconds ((int) (1.0e6 * block / rate));

        while (running)
        {
            if (paused)
            {
                std::this_thread::sleep_for (period);
                due = std::chrono::steady_clock::now();
                continue;
            }

            midi.clear();
            if (const bool want = notesHeld; want != held)
            {
                held = want;
                for (int note = 0; note < 16; ++note)
                    midi.addEvent (held ? juce::MidiMessage::noteOn (1, 48 + note, (juce::uint8) 100)
                                        : juce::MidiMessage::noteOff (1, 48 + note), 0);
            }
            processor.processBlock (buffer, midi);
            due += period;
            std::this_thread::sleep_until (due);
        }
    }

    void setNotesHeld (bool held) { notesHeld = held; }
    /** As a host with its transport stopped that calls no process at all. */
    void setPaused (bool p) { paused = p; }

    juce::File folder, material;
    NalvoAudioProcessor processor;
    std::unique_ptr<LargeDisplayEditor> editor;
    std::atomic<bool> running { true }, notesHeld { false }, paused { false };
    std::thread audio;
};

PlayingRig* rig = nullptr;

/** How often the calling thread has blocked so far: each wait in poll that ended is one wake-up. */
long threadWaits()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

double minimum (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

/** Puts the window at an interface scale, on the desktop or off it; only what differs changes,
    so that the repetitions of one benchmark find the editor as the previous one left it. */
void arrange (float interfaceScale, bool onDesktop)
{
    auto& editor = *rig->editor;

    if (editor.isOnDesktop() != onDesktop)
    {
        if (onDesktop)
        {
            editor.addToDesktop (0);
            editor.setVisible (true);
        }
        else
        {
            editor.removeFromDesktop();
        }
    }

    if (editor.getCurrentScale() != interfaceScale)
        editor.setInterfaceScale (interfaceScale, false);
}

// One full repaint of the editor at an interface scale on a surface of a pixel scale, timed in
// the thread's CPU time (a busy machine's preemption does not count). The window is off the
// desktop meanwhile, so that its own repaints at another pixel scale do not mix in. Before each
// paint the live displays take a frame's refresh (not timed); a cold paint also finds every
// cached picture dropped, as after a theme change.
void fullRepaint (benchmark::State& state, float interfaceScale, float surfaceScale, bool cold)
{
    auto& editor = *rig->editor;
    rig->setPaused (false);
    rig->setNotesHeld (true);
    arrange (interfaceScale, false);
    juce::Image image (juce::Image::RGB, juce::roundToInt ((float) editor.getWidth() * surfaceScale),
                       juce::roundToInt ((float) editor.getHeight() * surfaceScale), true);

    for (auto _ : state)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        editor.refreshMetersAndModulation();
        editor.refreshControlPanelViews (juce::Time::getMillisecondCounterHiRes() * 0.001);
        editor.refreshPerformanceView();

        if (cold)
            editor.applyTheme (editor.getSettings().theme);

        const auto start = threadCpuSeconds();
        {
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (surfaceScale));
            editor.paintEntireComponent (g, true);
        }
        state.SetIterationTime (threadCpuSeconds() - start);
    }
}

/** Runs the message loop as a host's runs it, waiting in poll between events. (The framework's
    runDispatchLoopUntil polls and sleeps a millisecond at a time, about a thousand wake-ups a
    second of its own that a host does not have.) */
void runMessageLoopFor (double milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue (false);
}

// The message thread's CPU time over wall time while the shown window runs its frame refresh.
// With pollingLoop the framework's runDispatchLoopUntil runs instead, whose own wake-ups count.
void messageThreadLoad (benchmark::State& state, bool moving, bool pollingLoop)
{
    auto& editor = *rig->editor;
    arrange (1.0f, true);
    rig->setPaused (false);
    rig->setNotesHeld (moving);
    // Held notes fill the cloud. Idle: the notes are released, the audio stops after a second,
    // the last sprites expire and the meters fall to silence.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
    rig->setPaused (! moving);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (moving ? 10 : 6000);

    for (auto _ : state)
    {
        const int framesBefore = editor.getRefreshedFrameCount();
        const auto waitsBefore = threadWaits();
        const auto cpu = threadCpuSeconds();
        const auto wall = juce::Time::getMillisecondCounterHiRes();
        if (pollingLoop)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (2000);
        else
            runMessageLoopFor (2000.0);

        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - wall) * 0.001;
        const auto cpuShare = (threadCpuSeconds() - cpu) / seconds;
        state.SetIterationTime (cpuShare);
        state.counters["cpu_percent"] = 100.0 * cpuShare;
        state.counters["frames"] = editor.getRefreshedFrameCount() - framesBefore;
        state.counters["wakeups_per_s"] = (double) (threadWaits() - waitsBefore) / seconds;
    }
}

void BM_FullRepaint100 (benchmark::State& s) { fullRepaint (s, 1.0f, 1.0f, false); }
void BM_FullRepaint200 (benchmark::State& s) { fullRepaint (s, 2.0f, 1.0f, false); }
void BM_FullRepaint100OnDoubleSurface (benchmark::State& s) { fullRepaint (s, 1.0f, 2.0f, false); }
void BM_ColdRepaint100 (benchmark::State& s) { fullRepaint (s, 1.0f, 1.0f, true); }
void BM_ColdRepaint200 (benchmark::State& s) { fullRepaint (s, 2.0f, 1.0f, true); }
void BM_MessageThreadMoving (benchmark::State& s) { messageThreadLoad (s, true, false); }
void BM_MessageThreadIdle (benchmark::State& s) { messageThreadLoad (s, false, false); }
void BM_MessageThreadMovingPollingLoop (benchmark::State& s) { messageThreadLoad (s, true, true); }
void BM_MessageThreadIdlePollingLoop (benchmark::State& s) { messageThreadLoad (s, false, true); }

#define NALVO_REPAINT_BENCH(fn) \
    BENCHMARK (fn)->UseManualTime()->Iterations (1)->Repetitions (200)->ReportAggregatesOnly (true) \
        ->ComputeStatistics ("min", minimum)->Unit (benchmark::kMillisecond)
NALVO_REPAINT_BENCH (BM_FullRepaint100);
NALVO_REPAINT_BENCH (BM_FullRepaint200);
NALVO_REPAINT_BENCH (BM_FullRepaint100OnDoubleSurface);
NALVO_REPAINT_BENCH (BM_ColdRepaint100);
NALVO_REPAINT_BENCH (BM_ColdRepaint200);
// The "time" of these is the CPU share (1 = one core); cpu_percent says the same in percent.
BENCHMARK (BM_MessageThreadMoving)->UseManualTime()->Iterations (1)->Repetitions (5)->ComputeStatistics ("min", minimum)->Unit (benchmark::kSecond);
BENCHMARK (BM_MessageThreadIdle)->UseManualTime()->Iterations (1)->Repetitions (5)->ComputeStatistics ("min", minimum)->Unit (benchmark::kSecond);
BENCHMARK (BM_MessageThreadMovingPollingLoop)->UseManualTime()->Iterations (1)->Repetitions (5)->ComputeStatistics ("min", minimum)->Unit (benchmark::kSecond);
BENCHMARK (BM_MessageThreadIdlePollingLoop)->UseManualTime()->Iterations (1)->Repetitions (5)->ComputeStatistics ("min", minimum)->Unit (benchmark::kSecond);
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    tolerateXErrors();
    juce::ScopedJuceInitialiser_GUI juce;
    {
        PlayingRig playing;
        rig = &playing;
        benchmark::RunSpecifiedBenchmarks();
        rig = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
