#include "engine/MaterialAsset.h"

namespace nalvo::domain
{
// Out of line so that the buffer and the crossing list are freed in one translation unit.
MaterialAsset::MaterialAsset() = default;
MaterialAsset::~MaterialAsset() = default;
} // namespace nalvo::domain
