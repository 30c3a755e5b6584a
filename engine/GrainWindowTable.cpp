#include "engine/GrainWindowTable.h"

#include <cmath>

namespace nalvo
{
GrainWindowTable::GrainWindowTable() noexcept
{
    buildGrainWindowTable (values.data());
}

void buildGrainWindowTable (float* table) noexcept
{
    constexpr int n = GrainWindowTable::numPoints;
    constexpr float twoPi = 6.28318530718f;

    std::fill (table, table + GrainWindowTable::numShapes * n, 0.0f);

    for (int i = 0; i < n; ++i)
    {
        const float x = (float) i / (float) GrainWindowTable::lastPoint;
        const float g = (x - 0.5f) / 0.2f;

        table[0 * n + i] = 1.0f;
        table[1 * n + i] = std::exp (-0.5f * g * g);
        table[2 * n + i] = 1.0f - x;
        table[3 * n + i] = 0.5f - 0.5f * std::cos (twoPi * x);
        table[4 * n + i] = 1.0f - std::abs (2.0f * x - 1.0f);
        table[5 * n + i] = x;
    }
}
} // namespace nalvo
