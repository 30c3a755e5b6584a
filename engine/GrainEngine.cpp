#include "engine/GrainEngine.h"

namespace nalvo
{
void GrainEngine::prepare (double newSampleRate)
{
    sampleRate = std::max (newSampleRate, 1.0);
    reset();
}

void GrainEngine::reset() {}
void GrainEngine::applyBlockSnapshot (const EngineParameterSnapshot&, const ModulatorSlotBank&) {}
void GrainEngine::noteOn (int, float, int) {}
void GrainEngine::noteOff (int, int) {}
void GrainEngine::allNotesOff (int, bool) {}

void GrainEngine::renderBlock (juce::AudioBuffer<float>& out, int start, int n, float* fxFrames, float* widthPan)
{
    if (n < 1 || start >= out.getNumSamples())
        return;
    start = std::max (start, 0);
    n = std::min (n, out.getNumSamples() - start);
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        out.clear (ch, start, n);
    for (int i = 0; i < n; ++i)
    {
        if (fxFrames != nullptr)
            std::fill (fxFrames + i * fxFrameSize, fxFrames + (i + 1) * fxFrameSize, 0.0f);
        if (widthPan != nullptr)
        {
            widthPan[2 * i] = 1.0f;
            widthPan[2 * i + 1] = 0.0f;
        }
    }
}

void GrainEngine::publishFilterTargetValues (float, float, float, bool) {}
void GrainEngine::publishFxTargetValues (const float*, const float*) {}
void GrainEngine::releaseRetired() {}
} // namespace nalvo
