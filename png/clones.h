#ifndef PNG_CLONES_H_
#define PNG_CLONES_H_

// KOCH_PNG_CLONES(isa...) before a function definition: on x86-64 the
// function is made for the baseline and for each instruction set named,
// with everything it calls inlined into each; the loader picks the best
// one the processor runs. GCC alone: clang does not take the inlining
// (flatten) together with the clones, so its builds (the fuzz targets)
// have the baseline, as KOCH_PNG_BASELINE_ONLY asks for, for a test of the
// code that the processor here would not run otherwise. ThreadSanitizer
// builds have the baseline too: the loader runs the clones' resolvers
// before the sanitizer's runtime is up, and the program crashes at start.

#if defined(__x86_64__) && !defined(__clang__) && !defined(KOCH_PNG_BASELINE_ONLY) && \
    !defined(__SANITIZE_THREAD__)
#define KOCH_PNG_CLONES(...) __attribute__((target_clones(__VA_ARGS__, "default"), flatten))
#else
#define KOCH_PNG_CLONES(...)
#endif

#endif  // PNG_CLONES_H_
