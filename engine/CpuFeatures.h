#pragma once

namespace nalvo
{
/** Whether this CPU runs AVX2 (and FMA), asked once. The build's baseline is SSE2; wider
    kernels are compiled with target attributes and picked at run time by these. */
inline bool cpuRunsAvx2() noexcept
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

inline bool cpuRunsAvx2Fma() noexcept
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }();
    return supported;
#else
    return false;
#endif
}
} // namespace nalvo
