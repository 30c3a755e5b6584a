// Builds the factory presets and shapes through the instrument's own state, modulation and
// preset code, so that every file is exactly what the instrument itself writes.
//
// Usage: nalvo_make_factory <factory folder>
// The folder must already hold materials/*.flac (scripts/make-factory-materials.py). Every
// .nvpreset and .nvshape below it is replaced.
#include "modulation/ModulationModel.h"
#include "plugin/NalvoAudioProcessor.h"
#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"
#include "state/LibraryRoots.h"
#include "state/PresetFileController.h"
#include "state/ShapeLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace nalvo
{
namespace
{
namespace ids = params::ids;

// Stops the run with an exception that main catches and prints. noreturn lets functions with a
// result end in a call to it without a return statement.
[[noreturn]] void fail (const juce::String& message)
{
    throw std::runtime_error (message.toStdString());
}

//==============================================================================
// Shapes: a few curves the presets use and the library lists.

ShapeCurve curveOf (std::initializer_list<ShapeCurvePoint> points)
{
    ShapeCurve curve;
    // The count is cleared so that the given points replace whatever a default curve holds. The
    // list must fit the curve's point array; the longest below has five points.
    curve.count = 0;
    for (const auto& p : points)
        curve.points[(size_t) curve.count++] = p;
    curve.sanitise();
    return curve;
}

// The name serves as file name, as lookup key for shapeNamed and as the name saved in the file.
// Grid and step go to saveShape as they are; modulators take just the curve and the name.
struct FactoryShape
{
    const char* name;
    ShapeCurve curve;
    int grid;
    bool step;
};

std::vector<FactoryShape> factoryShapes()
{
    // The first value of the points climbs from 0 to 1 within each list. Names must be unique,
    // since a repeated one would overwrite the earlier file and shapeNamed would find just the
    // first.
    return {
        { "Swell", curveOf ({ { 0.0f, 0.0f, 0.3f, 0.5f }, { 0.7f, 1.0f, -0.2f, 0.5f }, { 1.0f, 0.0f, 0.0f, 0.5f } }), 16, false },
        { "Pluck Decay", curveOf ({ { 0.0f, 1.0f, -0.45f, 0.5f }, { 1.0f, 0.0f, 0.0f, 0.5f } }), 16, false },
        { "Stairs", curveOf ({ { 0.0f, 0.0f, 0.0f, 0.5f }, { 0.25f, 0.33f, 0.0f, 0.5f }, { 0.5f, 0.67f, 0.0f, 0.5f },
                               { 0.75f, 1.0f, 0.0f, 0.5f }, { 1.0f, 0.0f, 0.0f, 0.5f } }), 4, true },
        { "Wave", curveOf ({ { 0.0f, 0.5f, 0.35f, 0.5f }, { 0.5f, 0.5f, -0.35f, 0.5f }, { 1.0f, 0.5f, 0.0f, 0.5f } }), 8, false },
    };
}

const ShapeCurve& shapeNamed (const char* name)
{
    // Built on first use and kept for the whole run, so the returned reference stays valid.
    static const auto shapes = factoryShapes();
    for (const auto& s : shapes)
        if (juce::String (s.name) == name)
            return s.curve;
    fail (juce::String ("no shape ") + name);
}

//==============================================================================
// Building one preset on a fresh processor.

class PresetBuilder
{
public:
    // Borrows the processor and its modulation model, so the builder must not outlive the
    // processor. Edits go straight into that processor, and saving it afterwards captures them.
    PresetBuilder (NalvoAudioProcessor& p, const juce::File& materialsFolder)
        : processor (p), materials (materialsFolder), model (p.getModulationModel())
    {
    }

    // Takes a value in the parameter's own units and stores it through the host path, which
    // expects 0..1. For a parameter on cutoffRange, 600 Hz becomes 0.5. Returning the builder lets
    // calls be chained.
    PresetBuilder& set (const juce::String& id, float realValue)
    {
        auto* parameter = processor.getParameterState().getParameter (id);
        if (parameter == nullptr)
            fail ("unknown parameter " + id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (realValue));
        return *this;
    }

    // Loads one material into a layer, waits for the result, and then applies the layer's own
    // values. The material is a file name without the extension; the suffixes are those of
    // materialParameterSuffixes.
    PresetBuilder& layer (int index, const char* material, std::initializer_list<std::pair<const char*, float>> values = {})
    {
        const auto file = materials.getChildFile (juce::String (material) + ".flac");
        bool done = false;
        juce::String error;
        // The load finishes through a callback, so its outcome is collected in done and error. A
        // result other than applied counts as a failure even though the callback ran.
        processor.loadMaterialFilesAsync (index, { file },
                                          [&] (NalvoAudioProcessor::PreparationResult result, const juce::String& message)
                                          {
                                              done = true;
                                              if (result != NalvoAudioProcessor::PreparationResult::applied)
                                                  error = "could not load " + file.getFullPathName() + ": " + message;
                                          });
        // Runs the message loop while waiting, so that messages queued for this thread are
        // handled. 2000 turns of 5 ms limit the wait to about ten seconds.
        for (int i = 0; i < 2000 && ! done; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        if (! done || error.isNotEmpty())
            fail (error.isNotEmpty() ? error : "timed out loading " + file.getFullPathName());

        // Set after the load has finished, so these values stand over anything the load may have
        // set.
        for (const auto& [suffix, value] : values)
            set (params::materialParameterId (suffix, index), value);
        return *this;
    }

    /** The effects in the given processing order, e.g. "Space > Delay > Filter > EQ > Compressor". */
    PresetBuilder& order (const juce::String& text)
    {
        // Searches the 120 indices for the one whose text matches exactly, spaces included, so no
        // reverse encoding is needed. Space > Delay > Filter > EQ > Compressor is slots 3, 2, 0,
        // 1, 4, with digits 3, 2, 0, 0: 3 * 24 + 2 * 6 = 84.
        for (int i = 0; i < params::fxChainOrderCount; ++i)
            if (params::chainOrderText (i, 100) == text)
                return set (ids::fx_chain_order, (float) i);
        fail ("no effect order " + text);
    }

    /** Menu types: 0 LFO, 1 envelope, 2 random, 3 sample and hold, 4 evolving shape, 5 evolving random. */
    domain::ModulatorId modulator (int type, float hz, const char* shape = nullptr)
    {
        // Takes a free slot; its number is what route needs as source, so a modulator must be
        // created before it is routed.
        const auto slot = model.addModulatorOfType (type);
        if (! slot)
            fail ("no free modulator slot");

        auto config = model.getModulatorConfig (*slot);
        // The branch follows the kind the model gave the slot, not the menu number. For a random
        // kind the shape argument has no effect.
        if (config.kind == ModulatorKind::shape)
        {
            config.shape.hz = hz;
            model.setShapeTiming (*slot, config.shape);
            // Without a name the modulator keeps the curve it was created with. A named curve is
            // copied, so the shared table behind shapeNamed cannot be changed through it.
            if (shape != nullptr)
            {
                auto curve = shapeNamed (shape);
                model.setShape (*slot, curve, shape);
            }
        }
        else
        {
            config.random.hz = hz;
            // Of the random types, just menu type 2 is smoothed; sample and hold and evolving
            // random get 0.
            config.random.smooth = type == 2 ? 0.4f : 0.0f;
            model.setRandomSettings (*slot, config.random);
        }
        return *slot;
    }

    /** A route from a source slot to the target of a parameter, in fractions of its deepest range. */
    PresetBuilder& route (domain::ModulatorId source, const juce::String& parameterId, float low, float high)
    {
        // The target is looked up by parameter id, and the pairing is checked before a range is
        // stored, so a forbidden route stops the build.
        const auto target = targetOf (parameterId);
        const ModulationAssignment assignment { source, target };
        if (! model.canModulate (assignment))
            fail ("source " + juce::String (source) + " cannot modulate " + parameterId);
        // Presets give fractions so they need not know each target's units. With a deepest range
        // of 2, -0.6..0.6 would be stored as -1.2..1.2.
        const auto depth = ModulationModel::getMaxDepth (target);
        model.setRange (assignment, { low * depth, high * depth });
        return *this;
    }

private:
    static ModulationTarget targetOf (const juce::String& parameterId)
    {
        for (const auto& info : ModulationModel::getTargetCatalogue())
            if (info.parameterId == parameterId)
                return info.target;
        fail ("no modulation target " + parameterId);
    }

    NalvoAudioProcessor& processor;
    juce::File materials;
    ModulationModel& model;
};

// The fixed sources.
constexpr domain::ModulatorId macroX = 0, macroY = 1, macro1 = 2, macro2 = 3, keySource = 4, velocity = 5;
// Window shapes.
constexpr float squareWindow = 0, gaussian = 1, fallingSaw = 2, hann = 3, triangle = 4, risingSaw = 5;
// Scheduler modes.
constexpr float clockMode = 0, cloudMode = 1, chainMode = 2, weaveMode = 3;

juce::String layerId (const char* suffix, int layer) { return params::materialParameterId (suffix, layer); }

// Folder and name become the path below the presets folder and below the factory folder. build
// runs once, on a builder whose processor is new.
struct FactoryPreset
{
    const char* folder;
    const char* name;
    std::function<void (PresetBuilder&)> build;
};

// The first preset in path order below the factory root is the one a new instance starts with.
std::vector<FactoryPreset> factoryPresets()
{
    // Basics/Amber Cloud sorts first at present, so a new folder or name that sorts before it
    // changes the sound a new instance starts with. What a preset does not set stays as a new
    // processor has it.
    return {
        { "Basics", "Amber Cloud", [] (PresetBuilder& b)
          {
              b.layer (0, "Glass Tone", { { "shape", hann }, { "fragment", 220.0f }, { "magnify", 0.3f } })
                  .layer (1, "Vowel Choir", { { "shape", hann }, { "fragment", 300.0f }, { "gain", 0.7f }, { "pan", 0.2f } })
                  .set (ids::scheduler_mode, cloudMode).set (ids::fracture_density, 0.62f)
                  .set (ids::material_randomness, 0.5f).set (ids::fracture_drift, 0.15f)
                  .set (ids::fracture_fade_in, 0.05f).set (ids::fracture_fade_out, 0.3f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_size, 0.7f).set (ids::fx_space_mix, 0.3f)
                  .set (ids::output_gain, 0.5f).set (ids::output_limiter_enabled, 1);
              b.route (velocity, layerId ("gain", 0), 0.0f, 0.25f)
                  .route (macroX, ids::fracture_probe, 0.0f, 0.5f)
                  .route (macroY, ids::fracture_density, 0.0f, 0.35f);
          } },
        { "Basics", "Clock Pulse", [] (PresetBuilder& b)
          {
              b.layer (0, "Pluck Run", { { "shape", triangle }, { "fragment", 90.0f } })
                  .set (ids::scheduler_mode, clockMode).set (ids::spawn_sync_mode, 1).set (ids::spawn_sync_rate, 5)
                  .set (ids::fx_delay_enabled, 1).set (ids::fx_delay_ping_pong, 1).set (ids::fx_delay_mix, 0.3f)
                  .set (ids::fx_delay_feedback, 0.45f);
              const auto lfo = b.modulator (0, 0.25f, "Wave");
              // The probe range wraps, so an offset past the end re-enters at the start: 0.5 plus
              // 0.8 lands on 0.3.
              b.route (lfo, layerId ("probe", 0), 0.0f, 0.8f);
          } },
        { "Basics", "Single Grain", [] (PresetBuilder& b)
          {
              b.layer (0, "Metal Bell", { { "shape", gaussian }, { "fragment", 400.0f }, { "play_style", 1 } })
                  .set (ids::scheduler_single, 1).set (ids::scheduler_mode, cloudMode)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.35f);
              b.route (keySource, ids::fracture_probe, 0.0f, 0.6f);
          } },
        { "Basics", "Chain Links", [] (PresetBuilder& b)
          {
              // Filter and Compressor are switched on and the order puts them at the front. Its
              // index is 18: digits 0, 3, 0, 0, so 3 * 6.
              b.layer (0, "Drum Hits", { { "shape", fallingSaw }, { "fragment", 120.0f } })
                  .layer (1, "Pluck Run", { { "shape", fallingSaw }, { "fragment", 80.0f }, { "gain", 0.6f } })
                  .set (ids::scheduler_mode, chainMode).set (ids::scheduler_character, 0.7f)
                  .set (ids::material_randomness, 0.8f)
                  .set (ids::fx_ladder_enabled, 1).set (ids::fx_ladder_cutoff, 6000.0f).set (ids::fx_ladder_resonance, 0.3f)
                  .set (ids::fx_limiter_enabled, 1).set (ids::fx_compressor_mode, 0)
                  .order ("Filter > Compressor > EQ > Delay > Space");
              const auto random = b.modulator (2, 4.0f);
              // One source drives both pans with the same range, so the layers move together. Pan
              // spans 2 units, so an offset of 0.25 from centre gives position 0.75, a pan of 0.5.
              b.route (random, layerId ("pan", 0), -0.6f, 0.6f).route (random, layerId ("pan", 1), -0.6f, 0.6f);
          } },
        { "Basics", "Weave Loom", [] (PresetBuilder& b)
          {
              b.layer (0, "Saw Chord", { { "shape", risingSaw }, { "fragment", 260.0f } })
                  .layer (1, "Vowel Choir", { { "shape", hann }, { "fragment", 350.0f }, { "gain", 0.8f } })
                  .set (ids::scheduler_mode, weaveMode).set (ids::fracture_density, 0.7f)
                  .set (ids::fx_ladder_enabled, 1).set (ids::fx_ladder_cutoff, 900.0f).set (ids::fx_ladder_resonance, 0.35f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.3f);
              const auto envelope = b.modulator (1, 0.5f, "Pluck Decay");
              b.route (envelope, ids::fx_ladder_cutoff, 0.0f, 0.6f);
          } },
        { "Drones", "Sub Current", [] (PresetBuilder& b)
          {
              b.layer (0, "Sub Drone", { { "shape", hann }, { "fragment", 900.0f }, { "play_style", 2 } })
                  .layer (1, "Air Noise", { { "shape", gaussian }, { "fragment", 600.0f }, { "gain", 0.45f } })
                  .set (ids::drone_mode, 1).set (ids::scheduler_mode, cloudMode).set (ids::fracture_density, 0.55f)
                  .set (ids::material_randomness, 0.6f)
                  .set (ids::fx_ladder_enabled, 1).set (ids::fx_ladder_cutoff, 1400.0f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_size, 0.9f).set (ids::fx_space_mix, 0.45f)
                  .set (ids::output_gain, 0.8f);
              // 0.08 Hz is a cycle of 12.5 seconds. Both routes share the slot, so cutoff and
              // width move in step.
              const auto lfo = b.modulator (0, 0.08f, "Swell");
              b.route (lfo, ids::fx_ladder_cutoff, 0.0f, 0.35f).route (lfo, ids::fracture_width, 0.0f, 0.4f);
          } },
        { "Drones", "Glass Horizon", [] (PresetBuilder& b)
          {
              b.layer (0, "Glass Tone", { { "shape", triangle }, { "fragment", 700.0f } })
                  .layer (1, "Metal Bell", { { "shape", hann }, { "fragment", 500.0f }, { "gain", 0.6f } })
                  .set (ids::drone_mode, 1).set (ids::scheduler_mode, weaveMode).set (ids::fracture_drift, 0.4f)
                  .set (ids::fx_delay_enabled, 1).set (ids::fx_delay_mix, 0.25f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.5f)
                  .order ("Space > Delay > Filter > EQ > Compressor");
              const auto evolving = b.modulator (5, 1.0f);
              // Tune offsets count in semitones with 48 across the range: an offset of 12 on tune
              // 0 goes from position 0.5 to 0.75, which is +12.
              b.route (evolving, layerId ("tune", 0), 0.0f, 0.25f).route (evolving, layerId ("pan", 1), -0.8f, 0.8f);
          } },
        { "Textures", "Rain Dust", [] (PresetBuilder& b)
          {
              // The equaliser ids come from builders because they have no constants in ids.
              // Indices 0 and 2 are the outer bands: one is cut by 6 dB and the other raised by 4
              // dB.
              b.layer (0, "Rain Grit", { { "shape", gaussian }, { "fragment", 60.0f } })
                  .layer (1, "Air Noise", { { "shape", hann }, { "fragment", 200.0f }, { "gain", 0.5f } })
                  .set (ids::scheduler_mode, cloudMode).set (ids::fracture_density, 0.85f)
                  .set (ids::material_randomness, 0.7f)
                  .set (ids::fx_eq_enabled, 1).set (params::eqBandGainId (0), -6.0f).set (params::eqBandGainId (2), 4.0f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.35f).set (ids::output_gain, 0.6f);
              const auto sampleHold = b.modulator (3, 6.0f);
              b.route (sampleHold, layerId ("probe", 0), 0.0f, 1.0f).route (sampleHold, layerId ("probe", 1), 0.0f, 1.0f);
          } },
        { "Textures", "Frozen Air", [] (PresetBuilder& b)
          {
              b.layer (0, "Air Noise", { { "shape", hann }, { "fragment", 1500.0f }, { "play_style", 2 } })
                  .set (ids::scheduler_mode, weaveMode).set (ids::fracture_density, 0.6f)
                  .set (ids::fx_ladder_enabled, 1).set (ids::fx_ladder_mode, 1).set (ids::fx_ladder_cutoff, 1200.0f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.3f)
                  .set (ids::macro_1, 0.4f).set (ids::macro_2, 0.3f);
              // macro1 and macro2 are source numbers 2 and 3, not parameter ids; ids::macro_1 and
              // ids::macro_2 above set parameters that the preset stores.
              b.route (macro1, ids::fx_ladder_cutoff, 0.0f, 0.5f).route (macro2, ids::fx_space_mix, 0.0f, 0.6f);
          } },
        { "Textures", "Evolving Swarm", [] (PresetBuilder& b)
          {
              b.layer (0, "Metal Bell", { { "shape", triangle }, { "fragment", 150.0f } })
                  .layer (1, "Glass Tone", { { "shape", gaussian }, { "fragment", 120.0f }, { "gain", 0.7f } })
                  .set (ids::scheduler_mode, cloudMode).set (ids::fracture_density, 0.7f)
                  .set (ids::material_randomness, 0.5f).set (ids::output_gain, 0.3f).set (ids::output_limiter_enabled, 1)
                  .set (ids::fx_delay_enabled, 1).set (ids::fx_delay_mix, 0.2f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.35f)
                  .order ("Delay > Space > Filter > EQ > Compressor");
              // The modulator gets the curve and name of Stairs; its grid and step flag go into
              // the shape file but are not passed here.
              const auto evolving = b.modulator (4, 1.0f, "Stairs");
              b.route (evolving, ids::fracture_pitch, 0.0f, 0.25f).route (evolving, layerId ("gain", 0), 0.0f, 0.3f);
          } },
        { "Rhythms", "Broken Kit", [] (PresetBuilder& b)
          {
              b.layer (0, "Drum Hits", { { "shape", squareWindow }, { "fragment", 180.0f }, { "play_style", 0 } })
                  .set (ids::scheduler_mode, clockMode).set (ids::spawn_sync_mode, 1).set (ids::spawn_sync_rate, 5)
                  .set (ids::scheduler_quantize, 2)
                  .set (ids::fx_ladder_enabled, 1).set (ids::fx_filter_model, 1).set (ids::fx_ladder_drive, 2.0f)
                  .set (ids::fx_limiter_enabled, 1).set (ids::fx_delay_enabled, 1).set (ids::fx_delay_mix, 0.18f)
                  .order ("Filter > Compressor > Delay > EQ > Space");
              const auto random = b.modulator (2, 8.0f);
              b.route (random, layerId ("probe", 0), 0.0f, 1.0f).route (velocity, layerId ("gain", 0), 0.0f, 0.3f);
          } },
        { "Rhythms", "Pluck Ladder", [] (PresetBuilder& b)
          {
              b.layer (0, "Pluck Run", { { "shape", fallingSaw }, { "fragment", 140.0f } })
                  .set (ids::scheduler_mode, chainMode).set (ids::scheduler_character, 0.3f)
                  .set (ids::fx_ladder_enabled, 1).set (ids::fx_filter_model, 1).set (ids::fx_ladder_cutoff, 3500.0f)
                  .set (ids::fx_ladder_resonance, 0.5f).set (ids::fx_delay_enabled, 1).set (ids::fx_delay_ping_pong, 1);
              b.route (keySource, layerId ("probe", 0), 0.0f, 0.7f).route (velocity, ids::fx_ladder_cutoff, 0.0f, 0.3f);
          } },
        { "Voices", "Vowel Cloud", [] (PresetBuilder& b)
          {
              // Order index 26, from digits 1, 0, 1, 0: 24 + 2. Filter, Delay and Compressor hold
              // a place in it although this preset does not switch them on.
              b.layer (0, "Vowel Choir", { { "shape", hann }, { "fragment", 250.0f } })
                  .set (ids::scheduler_mode, cloudMode).set (ids::fracture_density, 0.65f).set (ids::fracture_drift, 0.25f)
                  .set (ids::fx_eq_enabled, 1).set (params::eqBandGainId (1), 3.0f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_mix, 0.35f)
                  .order ("EQ > Filter > Space > Delay > Compressor");
              // The fragment curve is logarithmic, so an offset scales the length: 0.1 up or down
              // from 250 ms gives about 499 ms or 125 ms.
              b.route (macroX, layerId ("probe", 0), 0.0f, 1.0f).route (macroY, layerId ("fragment", 0), -0.3f, 0.3f);
          } },
        { "Voices", "Choir Pad", [] (PresetBuilder& b)
          {
              b.layer (0, "Vowel Choir", { { "shape", gaussian }, { "fragment", 600.0f }, { "play_style", 2 } })
                  .layer (1, "Saw Chord", { { "shape", hann }, { "fragment", 500.0f }, { "gain", 0.5f } })
                  .set (ids::scheduler_mode, weaveMode).set (ids::fracture_density, 0.6f)
                  .set (ids::fx_space_enabled, 1).set (ids::fx_space_size, 0.85f).set (ids::fx_space_mix, 0.4f)
                  .set (ids::fx_delay_enabled, 1).set (ids::fx_delay_mix, 0.2f)
                  .order ("Space > Delay > Compressor > Filter > EQ");
              const auto envelope = b.modulator (1, 0.3f, "Swell");
              b.route (envelope, layerId ("gain", 0), 0.0f, 0.3f).route (envelope, layerId ("gain", 1), 0.0f, 0.3f);
          } },
    };
}

void removeGenerated (const juce::File& factory)
{
    // Searches all subfolders, so presets that were renamed or dropped from the list do not
    // linger. The materials have another extension and stay.
    for (const auto& file : factory.findChildFiles (juce::File::findFiles, true, "*.nvpreset;*.nvshape"))
        file.deleteFile();
}

void run (const juce::File& factory)
{
    const auto sourceMaterials = factory.getChildFile ("materials");
    // Checked before anything is deleted, so a wrong folder argument leaves its contents alone.
    if (sourceMaterials.findChildFiles (juce::File::findFiles, false, "*.flac").isEmpty())
        fail ("no materials in " + sourceMaterials.getFullPathName());

    // A scratch library whose factory root holds the materials, so that saved presets refer to
    // them by "Factory/" keys. Presets and shapes are saved into the user part of the scratch
    // library (the factory root is read-only) and then copied out.
    juce::TemporaryFile scratchFolder;
    const auto scratch = scratchFolder.getFile();
    const auto library = scratch.getChildFile ("library");
    // Points library, settings and logs at the scratch folder, so the run stays apart from the
    // user's own. Must come before getFactoryLibraryRoot and the first processor, which would
    // otherwise work with other paths.
    setenv ("NALVO_LIBRARY_ROOT", library.getFullPathName().toRawUTF8(), 1);
    setenv ("NALVO_SETTINGS_FILE", scratch.getChildFile ("settings.xml").getFullPathName().toRawUTF8(), 1);
    setenv ("NALVO_LOG_DIR", scratch.getChildFile ("logs").getFullPathName().toRawUTF8(), 1);
    const auto materials = domain::getFactoryLibraryRoot().getChildFile ("materials");
    if (! materials.createDirectory() || ! sourceMaterials.copyDirectoryTo (materials))
        fail ("could not copy the materials");

    // Comes after the materials were found and copied, so a failure up to this point keeps the old
    // files.
    removeGenerated (factory);

    ShapeLibrary shapes (library);
    for (const auto& shape : factoryShapes())
    {
        juce::String message;
        const auto target = library.getChildFile ("shapes").getChildFile (juce::String (shape.name) + ".nvshape");
        if (! shapes.saveShape (target, shape.curve, shape.name, message, shape.grid, shape.step))
            fail (message);
        const auto out = factory.getChildFile ("shapes").getChildFile (target.getFileName());
        if (! out.getParentDirectory().createDirectory() || ! target.copyFileTo (out))
            fail ("could not write " + out.getFullPathName());
        std::printf ("%s\n", out.getFullPathName().toRawUTF8());
    }

    for (const auto& preset : factoryPresets())
    {
        // A new processor for each preset, so no setting, material or modulator carries over from
        // the one before.
        NalvoAudioProcessor processor;
        // Gets the scratch copy of the materials, since files loaded from the source folder would
        // lie outside the library's factory root and miss their Factory/ keys.
        PresetBuilder builder (processor, materials);
        preset.build (builder);

        const auto relative = juce::String (preset.folder) + "/" + preset.name + ".nvpreset";
        const auto target = library.getChildFile ("presets").getChildFile (relative);
        juce::String message;
        PresetFileController presets (processor);
        // A message counts as failure even when the save succeeds, so a preset saved with a
        // warning is not shipped.
        if (! presets.savePreset (target, message) || message.isNotEmpty())
            fail (relative + ": " + message);

        // An absolute path into the scratch folder would mean nothing on another machine, so it
        // must not appear in a preset.
        if (target.loadFileAsString().contains (scratch.getFullPathName()))
            fail (relative + " names a scratch path");

        const auto out = factory.getChildFile (relative);
        if (! out.getParentDirectory().createDirectory() || ! target.copyFileTo (out))
            fail ("could not write " + out.getFullPathName());
        std::printf ("%s\n", out.getFullPathName().toRawUTF8());
    }
}
} // namespace
} // namespace nalvo

// Returns 0 when everything was written, 1 when a step failed and 2 for a wrong argument count.
int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <factory folder>\n", argv[0]);
        return 2;
    }

    // Sets up the message manager whose loop layer() runs. It is declared outside the try block so
    // that it outlives the processors made in run.
    juce::ScopedJuceInitialiser_GUI framework;
    try
    {
        // A relative argument is taken from the working directory; getChildFile returns an
        // absolute one as it is.
        nalvo::run (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "make-factory: %s\n", e.what());
        return 1;
    }
    return 0;
}
