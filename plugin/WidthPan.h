// The processor's width and pan stage over a chunk whose pan rests: the plain loop, and the
// same operations eight samples at a time where the CPU runs AVX2 (no FMA: every product and
// sum rounds as the plain loop's do, so both give the same bits).
#pragma once

#include "engine/CpuFeatures.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define NALVO_WIDTH_PAN_AVX2 1
#else
 #define NALVO_WIDTH_PAN_AVX2 0
#endif

namespace nalvo::widthPanStage
{
/** Each sample's width (limited to 0..2, narrowed by the pan) on its mid and side, then the
    pan's gains; widthPan[i][0] is sample i's width. */
inline void restingPanLoop (float* left, float* right, const std::array<float, 2>* widthPan, int n, float panLeft,
                            float panRight, float narrowing) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const auto w = widthPan[i][0] < 0.0f ? 0.0f : (2.0f < widthPan[i][0] ? 2.0f : widthPan[i][0]);
        const auto mid = (left[i] + right[i]) * 0.5f;
        const auto side = (left[i] - right[i]) * 0.5f * w * narrowing;
        left[i] = panLeft * (mid + side);
        right[i] = panRight * (mid - side);
    }
}

#if NALVO_WIDTH_PAN_AVX2
__attribute__ ((target ("avx2"))) inline void restingPanAvx2 (float* left, float* right, const std::array<float, 2>* widthPan,
                                                              int n, float panLeft, float panRight, float narrowing) noexcept
{
    static_assert (sizeof (std::array<float, 2>) == 2 * sizeof (float), "the frames are read as plain floats");
    const auto* frames = widthPan[0].data();
    const __m256 half = _mm256_set1_ps (0.5f), two = _mm256_set1_ps (2.0f), zero = _mm256_setzero_ps();
    const __m256 gainLeft = _mm256_set1_ps (panLeft), gainRight = _mm256_set1_ps (panRight);
    const __m256 narrowed = _mm256_set1_ps (narrowing);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        // The widths out of the (width, pan) pairs, in sample order.
        const __m256 a = _mm256_loadu_ps (frames + 2 * i), b = _mm256_loadu_ps (frames + 2 * i + 8);
        const __m256 pairs = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
        __m256 w = _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (pairs), _MM_SHUFFLE (3, 1, 2, 0)));
        // As the plain loop's limits: min and max return their second operand for a NaN.
        w = _mm256_max_ps (zero, _mm256_min_ps (two, w));

        const __m256 l = _mm256_loadu_ps (left + i), r = _mm256_loadu_ps (right + i);
        const __m256 mid = _mm256_mul_ps (_mm256_add_ps (l, r), half);
        const __m256 side = _mm256_mul_ps (_mm256_mul_ps (_mm256_mul_ps (_mm256_sub_ps (l, r), half), w), narrowed);
        _mm256_storeu_ps (left + i, _mm256_mul_ps (gainLeft, _mm256_add_ps (mid, side)));
        _mm256_storeu_ps (right + i, _mm256_mul_ps (gainRight, _mm256_sub_ps (mid, side)));
    }
    restingPanLoop (left + i, right + i, widthPan + i, n - i, panLeft, panRight, narrowing);
}
#endif

/** The resting pan's stage by the widest loop this CPU runs (or the plain one). */
inline void restingPan (float* left, float* right, const std::array<float, 2>* widthPan, int n, float panLeft,
                        float panRight, float narrowing, bool wide = true) noexcept
{
#if NALVO_WIDTH_PAN_AVX2
    if (wide && cpuRunsAvx2())
        return restingPanAvx2 (left, right, widthPan, n, panLeft, panRight, narrowing);
#endif
    restingPanLoop (left, right, widthPan, n, panLeft, panRight, narrowing);
}
} // namespace nalvo::widthPanStage
