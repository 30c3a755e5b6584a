#include "engine/GrainEngine.h"

namespace nalvo
{
void GrainEngine::prepare (double newSampleRate)
{
    sampleRate = std::max (newSampleRate, 1.0);
    reset();
}

void GrainEngine::reset()
{
}

void GrainEngine::releaseRetired()
{
}
} // namespace nalvo
