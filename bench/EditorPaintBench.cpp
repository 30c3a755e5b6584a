// The real editor over a processor that plays on its own thread at real time: six layers,
// a dense cloud and held notes. Measures a full repaint (software renderer, as the Linux window
// uses) and the message thread's CPU share while the window is shown, moving and idle, on the
// display as xvfb gives it (no refresh rate, so the window system falls back to 100 Hz) and
// set to a 60 Hz mode as a usual screen reports.
// Needs an X display: xvfb-run -a -s "-screen 0 1920x1080x24" bench_EditorPaintBench
#include <benchmark/benchmark.h>

#include <atomic>
#include <dlfcn.h>
#include <chrono>
#include <cmath>
#include <cstring>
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

/** What the calling thread has used so far: its waits (each wait in poll that ended is one
    wake-up) and its CPU seconds in user and kernel mode. */
struct ThreadUsage
{
    long waits = 0;
    double userSeconds = 0.0, systemSeconds = 0.0;

    static ThreadUsage now()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        const auto seconds = [] (timeval t) { return (double) t.tv_sec + 1.0e-6 * (double) t.tv_usec; };
        return { usage.ru_nvcsw, seconds (usage.ru_utime), seconds (usage.ru_stime) };
    }
};

double minimum (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

bool setDisplayRefresh (bool sixtyHertz);

/** Puts the window at an interface scale, on the desktop or off it, on the display as xvfb
    gives it or at 60 Hz; only what differs changes, so that the repetitions of one benchmark
    find the editor as the previous one left it. */
void arrange (float interfaceScale, bool onDesktop, bool sixtyHertz = false)
{
    auto& editor = *rig->editor;

    // The window's peer reads the display's rate when it is made.
    if (setDisplayRefresh (sixtyHertz) && editor.isOnDesktop())
        editor.removeFromDesktop();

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
    second of its own that a host does not have.) Not inlined, so that a profiler can tell the
    measured loop from the settling before it (valgrind --toggle-collect='*runMessageLoopFor*'). */
[[gnu::noinline]] void runMessageLoopFor (double milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue (false);
}

// The message thread's CPU time over wall time while the shown window runs its frame refresh.
// With pollingLoop the framework's runDispatchLoopUntil runs instead, whose own wake-ups count.
void messageThreadLoad (benchmark::State& state, bool moving, bool pollingLoop, bool sixtyHertz = false)
{
    auto& editor = *rig->editor;
    arrange (1.0f, true, sixtyHertz);

    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        sixtyHertz && (display == nullptr || std::abs (display->verticalFrequencyHz.value_or (0.0) - 60.0) > 0.5))
    {
        state.SkipWithError ("the display did not take a 60 Hz mode (needs RandR, as Xvfb has)");
        return;
    }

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
        const auto usageBefore = ThreadUsage::now();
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
        const auto usage = ThreadUsage::now();
        state.counters["wakeups_per_s"] = (double) (usage.waits - usageBefore.waits) / seconds;
        // At rest most of the time goes to the kernel, in each wake-up's poll, read and futex
        // calls. The split is sampled at the scheduler's tick: read it over the repetitions.
        state.counters["user_percent"] = 100.0 * (usage.userSeconds - usageBefore.userSeconds) / seconds;
        state.counters["kernel_percent"] = 100.0 * (usage.systemSeconds - usageBefore.systemSeconds) / seconds;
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
void BM_MessageThreadMovingOn60HzDisplay (benchmark::State& s) { messageThreadLoad (s, true, false, true); }
void BM_MessageThreadIdleOn60HzDisplay (benchmark::State& s) { messageThreadLoad (s, false, false, true); }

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
BENCHMARK (BM_MessageThreadMovingOn60HzDisplay)->UseManualTime()->Iterations (1)->Repetitions (5)->ComputeStatistics ("min", minimum)->Unit (benchmark::kSecond);
BENCHMARK (BM_MessageThreadIdleOn60HzDisplay)->UseManualTime()->Iterations (1)->Repetitions (5)->ComputeStatistics ("min", minimum)->Unit (benchmark::kSecond);
} // namespace

// X's headers define None, Bool, Status and the like as macros, so they come after everything else.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace
{
/** The X calls used here, taken from the libraries the framework loads at run time (the
    program does not link them). */
struct XCalls
{
    template <typename Fn>
    static Fn find (void* library, const char* name) { return library != nullptr ? reinterpret_cast<Fn> (dlsym (library, name)) : nullptr; }

    void* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    void* randr = dlopen ("libXrandr.so.2", RTLD_NOW | RTLD_GLOBAL);
    decltype (&XOpenDisplay) openDisplay = find<decltype (&XOpenDisplay)> (x11, "XOpenDisplay");
    decltype (&XInternAtom) internAtom = find<decltype (&XInternAtom)> (x11, "XInternAtom");
    decltype (&XChangeProperty) changeProperty = find<decltype (&XChangeProperty)> (x11, "XChangeProperty");
    decltype (&XDeleteProperty) deleteProperty = find<decltype (&XDeleteProperty)> (x11, "XDeleteProperty");
    decltype (&XSync) sync = find<decltype (&XSync)> (x11, "XSync");
    decltype (&XRRGetScreenResources) getResources = find<decltype (&XRRGetScreenResources)> (randr, "XRRGetScreenResources");
    decltype (&XRRFreeScreenResources) freeResources = find<decltype (&XRRFreeScreenResources)> (randr, "XRRFreeScreenResources");
    decltype (&XRRGetCrtcInfo) getCrtc = find<decltype (&XRRGetCrtcInfo)> (randr, "XRRGetCrtcInfo");
    decltype (&XRRFreeCrtcInfo) freeCrtc = find<decltype (&XRRFreeCrtcInfo)> (randr, "XRRFreeCrtcInfo");
    decltype (&XRRCreateMode) createMode = find<decltype (&XRRCreateMode)> (randr, "XRRCreateMode");
    decltype (&XRRAddOutputMode) addOutputMode = find<decltype (&XRRAddOutputMode)> (randr, "XRRAddOutputMode");
    decltype (&XRRSetCrtcConfig) setCrtcConfig = find<decltype (&XRRSetCrtcConfig)> (randr, "XRRSetCrtcConfig");

    bool loaded() const
    {
        return openDisplay && internAtom && changeProperty && deleteProperty && sync && getResources && freeResources
            && getCrtc && freeCrtc && createMode && addOutputMode && setCrtcConfig;
    }
};

// Xvfb's one mode has no timings, so the window system falls back to 100 Hz. A 60 Hz mode of the
// same size is added to its output and set, as a usual screen reports it. The window system asks
// RandR for the displays only where a window manager has published a work area, so the work area
// is published while the mode is set (and taken away again, or the timing-less mode would read
// as 0/0 Hz).
bool setDisplayRefresh (bool sixtyHertz)
{
    static bool current = false;
    static RRMode original = None, sixty = None;

    if (sixtyHertz == current)
        return false;

    static XCalls x;
    static Display* display = x.loaded() ? x.openDisplay (nullptr) : nullptr;

    if (display == nullptr)
        return false;

    const auto root = DefaultRootWindow (display);
    auto* resources = x.getResources (display, root);

    if (resources == nullptr || resources->ncrtc == 0 || resources->noutput == 0)
    {
        if (resources != nullptr)
            x.freeResources (resources);
        return false;
    }

    auto* crtc = x.getCrtc (display, resources, resources->crtcs[0]);

    if (original == None)
        original = crtc->mode;

    if (sixty == None)
    {
        char name[] = "nalvo-bench-60Hz";
        XRRModeInfo mode {};
        mode.width = crtc->width;
        mode.height = crtc->height;
        mode.hSyncStart = mode.width + 88;
        mode.hSyncEnd = mode.width + 132;
        mode.hTotal = mode.width + 280;
        mode.vSyncStart = mode.height + 4;
        mode.vSyncEnd = mode.height + 9;
        mode.vTotal = mode.height + 45;
        mode.dotClock = (unsigned long) mode.hTotal * mode.vTotal * 60;
        mode.name = name;
        mode.nameLength = (unsigned int) std::strlen (name);
        sixty = x.createMode (display, root, &mode);
        x.addOutputMode (display, resources->outputs[0], sixty);
    }

    const auto workArea = x.internAtom (display, "_NET_WORKAREA", False);

    if (sixtyHertz)
    {
        const long area[] { crtc->x, crtc->y, (long) crtc->width, (long) crtc->height };
        x.changeProperty (display, root, workArea, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (area), 4);
    }
    else
    {
        x.deleteProperty (display, root, workArea);
    }

    const auto status = x.setCrtcConfig (display, resources, resources->crtcs[0], CurrentTime, crtc->x, crtc->y,
                                         sixtyHertz ? sixty : original, crtc->rotation, crtc->outputs, crtc->noutput);
    x.sync (display, False);
    x.freeCrtc (crtc);
    x.freeResources (resources);

    current = sixtyHertz;
    const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).refresh();
    return status == RRSetConfigSuccess;
}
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
