// Fuzz target of the sound decoder: any bytes (Ogg or WAV by their first four)
// decode without a crash, a leak or an overlong result; a decoded sound has at
// least one frame, stays within the length cap, and every sample is readable.
#include <cstdint>
#include <cstdlib>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "engine/logger.h"
#include "engine/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    float *samples = nullptr;
    uint32_t frames = 0;
    if (audio_decode(data, size, &samples, &frames)) {
        if (!samples || frames == 0 || frames > AUDIO_DECODE_FRAMES_MAX)
            abort();
        volatile float sum = 0;
        for (uint64_t i = 0; i < (uint64_t)frames * 2; i++)
            sum = sum + samples[i];
        mem_free(samples);
    } else if (samples || frames) {
        abort();
    }
    logger_emergency_flush(); // decode warnings must not pile up over a long run
    return 0;
}
