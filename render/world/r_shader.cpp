// Run-time shaders: see r_shader.h. The packaged glslang's C interface has no
// include callbacks, so the compile drives its C++ interface with the same
// settings; an includer adapts the two C-shaped callbacks below.
#include "render/world/r_shader.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/vk_context.h"
#include "engine/assets.h"
#include "engine/logger.h"
#include "engine/platform.h"

// Turns a shader asset into a Vulkan module: the source is fetched by key, glslang parses and
// links it, and the SPIR-V is copied into a block from which both the module and the vertex-input
// mask are made. While glslang parses, it calls back into the includer, which wraps records made
// by the resolver and later hands them back to be freed. The glslang process state is counted in
// one static and must be up before a compile starts.
#define _WORLD_R_SHADER_TAG "Renderer"

// A plain counter without a lock, so starts and stops must come from one thread.
static int32_t _glslang_refs = 0;

struct _include_result_t {
    const char *header_name; // as requested, not copied
    // Owned by the record and freed with it; there is no terminator, so it must be read by length.
    char *data;
    size_t length;
};

void r_shader_system_init(void)
{
    if (_glslang_refs++ == 0)
        glslang::InitializeProcess();
}

void r_shader_system_shutdown(void)
{
    // An unmatched stop must not push the count to -1, because the next start would then not see
    // zero and would skip the initialisation.
    if (_glslang_refs <= 0)
        return;
    if (--_glslang_refs == 0)
        glslang::FinalizeProcess();
}

// Looks the name up verbatim as a shader asset key.
static _include_result_t *_include_resolve(void *ctx, const char *header_name, const char *includer_name,
                                           size_t depth)
{
    (void)ctx, (void)includer_name;
    // A refusal here surfaces as the including shader's compile error.
    if (depth > R_SHADER_INCLUDE_DEPTH_MAX)
        return nullptr;
    uint64_t size = 0;
    const uint8_t *bytes = assets_binary_get(header_name, ASSETS_TYPE_SHADER, &size);
    if (!bytes || size == 0) {
        logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Shader include '%s' not found", header_name);
        return nullptr;
    }
    // The limit is inclusive, so an include of exactly 1048576 bytes still passes.
    if (size > R_SHADER_SOURCE_MAX)
        return nullptr;
    _include_result_t *result = (_include_result_t *)mem_alloc(sizeof *result);
    char *data = (char *)mem_alloc(size);
    // Tested together, so that when only one allocation succeeds the surviving block is released
    // too.
    if (!result || !data) {
        mem_free(result);
        mem_free(data);
        return nullptr;
    }
    memcpy(data, bytes, size);
    result->header_name = header_name;
    result->data = data;
    result->length = size;
    return result;
}

static void _include_free(void *ctx, _include_result_t *result)
{
    (void)ctx;
    if (!result)
        return;
    mem_free(result->data);
    mem_free(result);
}

namespace {
// The record travels through glslang as userData, which lets the release free both the wrapper and
// the record behind it.
class _includer_t : public glslang::TShader::Includer {
public:
    IncludeResult *includeSystem(const char *name, const char *includer, size_t depth) override
    {
        return wrap(_include_resolve(nullptr, name, includer, depth));
    }
    // glslang asks the local resolver first and the system one after it
    // fails; both resolve the same verbatim key, so only the second looks.
    IncludeResult *includeLocal(const char *name, const char *includer, size_t depth) override
    {
        (void)name, (void)includer, (void)depth;
        return nullptr;
    }
    void releaseInclude(IncludeResult *result) override
    {
        if (!result)
            return;
        _include_free(nullptr, (_include_result_t *)result->userData);
        delete result;
    }

private:
    static IncludeResult *wrap(_include_result_t *r)
    {
        // The wrapper points into the record instead of copying it, so the record has to live
        // until releaseInclude.
        return r ? new IncludeResult(r->header_name, r->data, r->length, r) : nullptr;
    }
};
} // namespace

// Only the last five characters decide, and case matters: "a.vert" is a vertex shader, while
// "a.VERT" and "a.vert.txt" are refused.
static bool _shader_stage_of(const char *key, EShLanguage *out)
{
    size_t n = key ? strlen(key) : 0;
    if (n <= 4)
        return false;
    if (n >= 5 && !strcmp(key + n - 5, ".vert"))
        *out = EShLangVertex;
    else if (n >= 5 && !strcmp(key + n - 5, ".frag"))
        *out = EShLangFragment;
    else
        return false;
    return true;
}

uint32_t *r_shader_compile(const char *key, size_t *out_word_count)
{
    *out_word_count = 0;
    EShLanguage stage;
    // Comes before any other use of the key, as a null key counts as length 0 and is turned away
    // here.
    if (!_shader_stage_of(key, &stage)) {
        logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Shader '%s' has no .vert/.frag stage suffix", key ? key : "");
        return nullptr;
    }
    uint64_t size = 0;
    const uint8_t *bytes = assets_binary_get(key, ASSETS_TYPE_SHADER, &size);
    if (!bytes || size == 0) {
        logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Shader asset '%s' not found", key);
        return nullptr;
    }
    if (size > R_SHADER_SOURCE_MAX) {
        logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Shader '%s' failed to compile: %s", key, "source larger than 1 MiB");
        return nullptr;
    }
    // One extra byte for the terminator: glslang gets no lengths below and measures the string
    // itself, so a zero byte inside the source would end it early.
    char *source = (char *)mem_alloc(size + 1);
    if (!source)
        return nullptr;
    memcpy(source, bytes, size);
    source[size] = 0;

    const EShMessages messages = (EShMessages)(EShMsgSpvRules | EShMsgVulkanRules);
    uint32_t *words = nullptr;
    {
        // The shader keeps pointers to the source and key rather than copies, so this scope must
        // close before the source is freed.
        glslang::TShader shader(stage);
        const char *strings[1] = {source};
        const char *names[1] = {key};
        shader.setStringsWithLengthsAndNames(strings, nullptr, names, 1);
        shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
        shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
        // SPIR-V 1.6 belongs to Vulkan 1.3; a device with a lower version need not accept these
        // modules.
        shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
        _includer_t includer;
        // Version 450 core is only the default for a source without a #version line, since the
        // force flag is false.
        if (!shader.parse(GetDefaultResources(), 450, ECoreProfile, false, false, messages, includer)) {
            logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Shader '%s' failed to compile: %s", key, shader.getInfoLog());
        } else {
            // Declared inside the shader's scope because a program must be destroyed before the
            // shaders linked into it.
            glslang::TProgram program;
            program.addShader(&shader);
            if (!program.link(messages)) {
                logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Shader '%s' failed to link: %s", key, program.getInfoLog());
            } else {
                std::vector<unsigned int> spirv;
                glslang::GlslangToSpv(*program.getIntermediate(stage), spirv);
                // Copied because the vector dies with this scope, while the caller keeps the words
                // and releases them with mem_free.
                words = spirv.empty() ? nullptr : (uint32_t *)mem_alloc(spirv.size() * sizeof(uint32_t));
                if (words) {
                    memcpy(words, spirv.data(), spirv.size() * sizeof(uint32_t));
                    *out_word_count = spirv.size();
                }
            }
        }
    }
    mem_free(source);
    return words;
}

// Two passes keep the result independent of the order of decorations and variables: the first
// notes each id's location, the second picks the ids that are inputs.
uint32_t r_shader_input_mask(const uint32_t *words, size_t count)
{
    // The fourth header word is the id bound, which sizes the table below; the cap keeps that
    // table at 64 KiB or less.
    if (!words || count <= 4 || words[3] < 1 || words[3] > 65536)
        return 0;
    uint32_t bound = words[3];
    std::vector<uint8_t> location(bound, 0);
    uint32_t mask = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 5; i < count;) {
            // The high half is the instruction's length in words, the low half its opcode:
            // 0x00040047 is four words of opcode 71.
            uint32_t n = words[i] >> 16, op = words[i] & 0xffffu;
            // A zero length would loop forever, and one past the end would read outside the
            // module; either ends the pass.
            if (n == 0 || i + n > count)
                break;
            // OpDecorate with the Location decoration: target id, decoration, then the location
            // number.
            if (pass == 0 && op == 71 && n >= 4 && words[i + 2] == 30) {
                uint32_t id = words[i + 1], loc = words[i + 3];
                // Stored plus one so that 0 can mean undecorated: location 0 is kept as 1 and
                // becomes bit 0 again below. Locations above 31 have no bit in the mask and are
                // left out.
                if (id < bound && loc <= 31)
                    location[id] = (uint8_t)(loc + 1);
            } else if (pass == 1 && op == 59 && n >= 4 && words[i + 3] == 1) {
                uint32_t id = words[i + 2];
                if (id < bound && location[id])
                    mask |= 1u << (location[id] - 1);
            }
            i += n;
        }
    }
    return mask;
}

VkShaderModule r_shader_module_create(vk_context_t *vk, const uint32_t *words, size_t bytes)
{
    VkShaderModule module = VK_NULL_HANDLE;
    if (vk && vk->device && words && bytes) {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // Vulkan wants the size in bytes here, not in words.
        info.codeSize = bytes;
        info.pCode = words;
        if (vkCreateShaderModule(vk->device, &info, nullptr, &module) != VK_SUCCESS)
            module = VK_NULL_HANDLE;
    }
    if (!module)
        logger_log(LOG_ERROR, _WORLD_R_SHADER_TAG, "Failed to create a shader module");
    return module;
}

VkShaderModule r_shader_load_inputs(vk_context_t *vk, const char *key, uint32_t *inputs)
{
    // Cleared first, so a failed compile leaves 0 and not the caller's old value.
    if (inputs)
        *inputs = 0;
    size_t count = 0;
    uint32_t *words = r_shader_compile(key, &count);
    if (!words)
        return VK_NULL_HANDLE;
    VkShaderModule module = r_shader_module_create(vk, words, count * sizeof(uint32_t));
    if (inputs)
        *inputs = r_shader_input_mask(words, count);
    // Vulkan does not need the code once vkCreateShaderModule has returned.
    mem_free(words);
    return module;
}

VkShaderModule r_shader_load(vk_context_t *vk, const char *key)
{
    return r_shader_load_inputs(vk, key, nullptr);
}
