#include "modulation/ModulationModel.h"

namespace nalvo
{
ModulationModel::ModulationModel (juce::AudioProcessorValueTreeState& p, juce::UndoManager& um)
    : parameters (p), undoManager (um)
{
}
} // namespace nalvo
