#pragma once
/// Wider vector kernels picked at load time, so that the module runs on any
/// x86-64 and uses AVX2 or AVX-512 where the processor has them.

/// Clones a function for the listed targets, resolved when the module loads.
/// ThreadSanitizer cannot run a resolver before its runtime starts, so its
/// builds keep the default version only.
#if defined(__SANITIZE_THREAD__)
#define KORVEX_TARGET_CLONES(...)
#else
#define KORVEX_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
