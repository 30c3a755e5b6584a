#pragma once

#include "plugin/params/ParameterIds.h"
#include "plugin/params/ParameterRange.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace nalvo::params
{

inline constexpr int parameterCount = 161;

// The 161 host parameters in host order. Ids, ranges, defaults and order are
// a contract with saved projects, presets and host automation.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayoutFromCatalog();

} // namespace nalvo::params
