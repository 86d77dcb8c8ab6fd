// Run-time GLSL: compiles Vulkan GLSL source to SPIR-V words with glslang, so
// shaders ship as text. Any thread; the process-wide glslang state is started
// on first use and stopped by glsl_compile_shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    GLSL_STAGE_VERTEX = 0,
    GLSL_STAGE_FRAGMENT = 1,
};

// New SPIR-V words the caller frees with mem_free, or NULL after one error
// line with glslang's log (name says which shader).
uint32_t *glsl_compile(uint32_t stage, const char *source, const char *name, size_t *out_word_count);
void glsl_compile_shutdown(void);
