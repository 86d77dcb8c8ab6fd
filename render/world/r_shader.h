// Run-time shaders: compiles GLSL shader assets ("ns:path.vert" / ".frag")
// to SPIR-V with glslang when a pipeline is built, resolving #include lines
// through the asset store, and tells the caller which vertex-input locations
// a vertex shader reads. Main thread; nothing is cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include <volk.h>

struct vk_context_t;

// Sources and includes are bounded so that a hostile or broken asset cannot
// grow a compile without end.
#define R_SHADER_SOURCE_MAX (1u << 20)
#define R_SHADER_INCLUDE_DEPTH_MAX 16

// Counted: the first start brings glslang's process state up, the last stop
// takes it down; extra stops do nothing.
void r_shader_system_init(void);
void r_shader_system_shutdown(void);
// The module (the caller destroys it), or NULL after one error line. With
// inputs, the vertex-input location mask is stored even when only the module
// creation failed (0 when it cannot be computed).
VkShaderModule r_shader_load_inputs(vk_context_t *vk, const char *key, uint32_t *inputs);
VkShaderModule r_shader_load(vk_context_t *vk, const char *key);
// NULL after "Failed to create a shader module" (also without a context).
VkShaderModule r_shader_module_create(vk_context_t *vk, const uint32_t *words, size_t bytes);

// Bit i set when an Input variable is decorated with Location i (0 to 31); 0
// for a malformed module.
uint32_t r_shader_input_mask(const uint32_t *words, size_t word_count);
// Compiles the asset to new SPIR-V words the caller frees with mem_free, or
// NULL after one error line.
uint32_t *r_shader_compile(const char *key, size_t *out_word_count);
