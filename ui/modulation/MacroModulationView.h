#pragma once

#include <array>
#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/EngineSnapshots.h"
#include "modulation/ModulationModel.h"
#include "ui/kit/LiveCanvas.h"
#include "ui/kit/NalvoControlKnobContinuous.h"
#include "ui/modulation/ModulationSelection.h"

namespace nalvo
{
/** What the Mod Engine panel shows for the six fixed sources: the four macro knobs tied to their
    host parameters, the macros' editable names, and along the bottom the MIDI key and velocity
    inputs. Clicking a knob, a name, the keyboard or the velocity box selects that source.

    Construction: `MacroModulationView (parameters, model, selection)`. The view does not listen
    to the selection; the panel calls `refreshSelection` when the selected source changes.
    Message thread only. */
class MacroModulationView : public juce::Component
{
public:
    static constexpr int numMacros = 4;

    /** The 128-key keyboard and the velocity box. */
    class MidiInputs : public juce::Component, public juce::SettableTooltipClient
    {
    public:
        static constexpr int velocityWidth = 46;

        MidiInputs();

        /** Called with 4 (key) for the keyboard and 5 (velocity) for the velocity box. */
        std::function<void (int)> onSelect;
        /** The selected fixed source slot, or -1. */
        int selectedSlot = -1;

        /** Frame refresh: copies and repaints when the held keys, the last note or its velocity differ. */
        void setKeyState (const KeyStateSnapshot& snapshot);
        const KeyStateSnapshot& getKeyState() const noexcept { return keys; }

        /** Where key n is drawn inside a keyboard kw wide and kh high. */
        static juce::Rectangle<float> keyBounds (int note, float keyboardWidth, float keyboardHeight) noexcept;
        static bool isBlackKey (int note) noexcept;

        void mouseDown (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;

    private:
        struct Metrics
        {
            float keyboardWidth = 0.0f, keyboardHeight = 0.0f;
            juce::Rectangle<float> box, number;   // the velocity box and its number's area
        };

        /** What the frame layer was drawn for. */
        struct LayerKey
        {
            int selectedSlot = -1;
            juce::Colour accent, text;

            bool operator== (const LayerKey& o) const noexcept
            {
                return selectedSlot == o.selectedSlot && accent == o.accent && text == o.text;
            }
            bool operator!= (const LayerKey& o) const noexcept { return ! operator== (o); }
        };

        Metrics metrics() const noexcept;
        void paintFrame (juce::Graphics&, const Metrics&, juce::Colour accent);
        void drawNumbers (const Metrics&);
        void outline (juce::Rectangle<float>, float thickness, juce::Colour);

        KeyStateSnapshot keys;
        LiveCanvas canvas;
        juce::Image frameLayer;
        LayerKey frameKey;
        std::array<juce::Image, 128> numbers;   // the velocity values as drawn in the box
        juce::Rectangle<int> numberPixels;
    };

    MacroModulationView (juce::AudioProcessorValueTreeState& parameters, ModulationModel& model,
                         ModulationSelection& selection);
    ~MacroModulationView() override;

    /** When set, a click on a source calls this instead of changing the selection. */
    std::function<void (domain::ModulatorId)> onSourceSelected;

    void selectFixedSource (int slot);
    void refreshSelection();
    void refreshMacroName (int index);
    void renameFromLabel (int index);
    /** Keeps a name editor's text upper case and at most 10 characters. */
    static void enforceNameFormat (juce::TextEditor& editor);

    MidiInputs& getInputs() noexcept { return inputs; }
    NalvoControlKnobContinuous& getKnob (int index) noexcept { return *knobs[(size_t) index]; }
    juce::Label& getNameLabel (int index) noexcept { return nameLabels[(size_t) index]; }
    bool hasAttachment (int index) const noexcept { return attachments[(size_t) index] != nullptr; }

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    MidiInputs inputs;
    ModulationModel& model;
    ModulationSelection& selection;
    std::array<std::unique_ptr<NalvoControlKnobContinuous>, numMacros> knobs;
    std::array<std::unique_ptr<juce::SliderParameterAttachment>, numMacros> attachments;
    std::array<juce::Label, numMacros> nameLabels;
    std::array<ModulationNotifications::Subscription, numMacros> nameSubscriptions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MacroModulationView)
};
} // namespace nalvo
