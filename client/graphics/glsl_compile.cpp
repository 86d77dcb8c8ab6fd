// Run-time GLSL: see glsl_compile.h.
#include "client/graphics/glsl_compile.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <cstring>
#include <mutex>

#include "engine/logger.h"
#include "engine/platform.h"

// Compiles one shader at a time from GLSL text to SPIR-V, using glslang's C interface. The first
// call starts the library, and shutdown stops it and clears the started flag, so a later compile
// starts it again. One mutex guards that flag and is held for a whole compile, so shutdown cannot
// pull the library away midway.
#define _GLSL_COMPILE_TAG "Graphics"

static std::mutex _glsl_lock;
static bool _glsl_started = false;

uint32_t *glsl_compile(uint32_t stage, const char *source, const char *name, size_t *out_word_count)
{
    *out_word_count = 0;
    std::lock_guard<std::mutex> guard(_glsl_lock);
    // A failed start leaves the flag false, so the next call tries again.
    if (!_glsl_started) {
        if (!glslang_initialize_process()) {
            logger_log(LOG_ERROR, _GLSL_COMPILE_TAG, "Failed to start the GLSL compiler");
            return nullptr;
        }
        _glsl_started = true;
    }
    glslang_input_t input{};
    input.language = GLSLANG_SOURCE_GLSL;
    // Any stage value other than vertex is compiled as a fragment shader.
    input.stage = stage == GLSL_STAGE_VERTEX ? GLSLANG_STAGE_VERTEX : GLSLANG_STAGE_FRAGMENT;
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_3;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_6;
    input.code = source;
    input.default_version = 450;
    input.default_profile = GLSLANG_NO_PROFILE;
    input.messages = GLSLANG_MSG_DEFAULT_BIT;
    input.resource = glslang_default_resource();
    glslang_shader_t *shader = glslang_shader_create(&input);
    if (!shader)
        return nullptr;
    // Stays null, with the word count at 0, unless every step below succeeds.
    uint32_t *words = nullptr;
    glslang_program_t *program = nullptr;
    if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
        // The log belongs to the shader object, so it must be read before the delete below.
        logger_log(LOG_ERROR, _GLSL_COMPILE_TAG, "Shader '%s' does not compile: %s", name, glslang_shader_get_info_log(shader));
    } else {
        program = glslang_program_create();
        glslang_program_add_shader(program, shader);
        if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
            logger_log(LOG_ERROR, _GLSL_COMPILE_TAG, "Shader '%s' does not link: %s", name, glslang_program_get_info_log(program));
        } else {
            glslang_program_SPIRV_generate(program, input.stage);
            size_t count = glslang_program_SPIRV_get_size(program);
            // The size is in 32-bit words, not bytes, hence the multiplication; the caller gets
            // the same word count.
            words = count ? (uint32_t *)mem_alloc(count * sizeof(uint32_t)) : nullptr;
            if (words) {
                glslang_program_SPIRV_get(program, words);
                *out_word_count = count;
            }
        }
        glslang_program_delete(program);
    }
    glslang_shader_delete(shader);
    return words;
}

void glsl_compile_shutdown(void)
{
    std::lock_guard<std::mutex> guard(_glsl_lock);
    // Finalizing is skipped if nothing was started, so repeated calls do nothing more.
    if (_glsl_started)
        glslang_finalize_process();
    _glsl_started = false;
}
