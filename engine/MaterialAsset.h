#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "engine/ZeroCrossings.h"

namespace nalvo::domain
{
/** A decoded, peak-normalised material: always two channels, never changed after loading.
    Shared by its prepared material, the engine's layer set and every grain that plays it;
    the last reference is dropped on the message thread, never on the audio thread. */
class MaterialAsset : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MaterialAsset>;

    MaterialAsset();
    ~MaterialAsset() override;

    juce::AudioBuffer<float> buffer;
    ZeroCrossings zeroCrossings;
    double sampleRate = 44100.0;

    JUCE_DECLARE_NON_COPYABLE (MaterialAsset)
};
} // namespace nalvo::domain
