// Renders the manual's pictures from the real editor: a fresh instance with the factory content,
// one note played so that the displays show grains, the editor painted at twice its size.
//
// Usage: nalvo_make_manual_images <factory folder> <output folder>   (needs an X display)
// Writes editor.jpg and one JPEG per section of the control panel into the output folder.
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/UserSettings.h"
#include "ui/editor/NalvoAudioProcessorEditor.h"

#include <cstdio>
#include <cstdlib>

namespace
{
bool writeJpeg (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::JPEGImageFormat jpeg;
    jpeg.setQuality (0.88f);
    return stream.openedOk() && jpeg.writeImageToStream (image, stream);
}

struct Section
{
    const char* name;
    juce::Rectangle<int> area;   // in editor coordinates at 100 %
};

// The control panel's sections in editor coordinates at 100 % (the window is 914 x 685).
const Section sections[] = {
    { "workbench", { 10, 8, 580, 205 } },
    { "modulation", { 10, 225, 580, 260 } },
    { "effects", { 10, 492, 580, 170 } },
};
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <factory folder> <output folder>\n", argv[0]);
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI framework;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto factory = cwd.getChildFile (argv[1]);
    const auto output = cwd.getChildFile (argv[2]);

    // A scratch library whose factory root is a copy of ours, and settings without the tutorial.
    juce::TemporaryFile scratchFolder;
    const auto scratch = scratchFolder.getFile();
    setenv ("NALVO_LIBRARY_ROOT", scratch.getChildFile ("library").getFullPathName().toRawUTF8(), 1);
    setenv ("NALVO_SETTINGS_FILE", scratch.getChildFile ("settings.xml").getFullPathName().toRawUTF8(), 1);
    setenv ("NALVO_LOG_DIR", scratch.getChildFile ("logs").getFullPathName().toRawUTF8(), 1);
    nalvo::UserSettings settings;
    settings.tutorialOnStartup = false;
    if (! nalvo::UserSettings::save (settings, nalvo::UserSettings::getSettingsFile())
        || ! scratch.getChildFile ("library/Factory").createDirectory()
        || ! factory.copyDirectoryTo (scratch.getChildFile ("library/Factory")))
    {
        std::fprintf (stderr, "could not set up the scratch library\n");
        return 1;
    }

    nalvo::NalvoAudioProcessor processor;
    processor.setPlayConfigDetails (0, 2, 48000.0, 512);
    processor.prepareToPlay (48000.0, 512);
    auto editor = std::make_unique<nalvo::NalvoAudioProcessorEditor> (processor);
    editor->setInterfaceScalePercent (100);
    editor->setVisible (true);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    for (int block = 0; block < 90; ++block)
    {
        processor.processBlock (buffer, midi);
        midi.clear();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (12);
    }

    const float scale = 2.0f;
    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, scale);
    bool ok = output.createDirectory() && writeJpeg (image, output.getChildFile ("editor.jpg"));
    for (const auto& section : sections)
        ok = ok && writeJpeg (image.getClippedImage (section.area.toFloat().transformedBy (juce::AffineTransform::scale (scale)).toNearestInt()),
                              output.getChildFile (juce::String (section.name) + ".jpg"));

    editor.reset();
    processor.releaseResources();
    if (! ok)
    {
        std::fprintf (stderr, "could not write the pictures into %s\n", output.getFullPathName().toRawUTF8());
        return 1;
    }
    return 0;
}
