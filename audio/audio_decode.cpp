// Decoding of Ogg Vorbis and WAV assets into 48 kHz stereo float frames, the
// numbered variants of a sound key, and the sample cache the voices share.
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <SDL.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "engine/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform.h"
// Last: the decoder's header defines short macros that break later headers.
#include <stb_vorbis.h>
// In a unity batch the files after this one would see them too.
#undef L
#undef C
#undef R

namespace {

// One sound key with its numbered variants. members[0] is the key itself, so count is at least 1
// once _audio_soundset_get has built the set.
struct soundset_t {
    const char *members[AUDIO_SET_MAX];
    uint8_t count;
    // Index of the variant chosen last. It starts at 0, so the first pick from a set with variants
    // is never the plain key.
    uint8_t last;
};

// Main thread only.
std::unordered_map<const char *, soundset_t> _audio_soundsets;
// A fixed start value: the same series of picks comes out in every run.
uint32_t _audio_rand_state = 0x9e3779b9u;
// Under the sample-cache lock.
std::unordered_map<const char *, audio_pcm_t *> _audio_pcm_cache;

// Decoded with all their variants by _audio_caches_reload, so their first play finds the samples
// in the cache. The literals must pass through intern_get first, because the caches compare
// pointers.
const char *const _audio_prewarm_keys[] = {
    "base:sounds/place", "base:sounds/pickup", "base:sounds/use",      "base:sounds/walk",
    "base:sounds/jump",  "base:sounds/land",   "base:sounds/falling",  "base:sounds/ui/click",
    "base:sounds/ui/open", "base:sounds/ui/close", "base:sounds/ui/drop"};

// Sample rates a sound file may give; beyond them a few header bytes would
// ask for a long conversion of next to nothing.
bool _audio_rate_ok(int64_t rate)
{
    // The 64-bit parameter takes the unsigned Vorbis rate without a sign change; a rate that
    // passes also fits the int used for conversion.
    if (rate >= 1000 && rate <= 384000)
        return true;
    logger_log(LOG_WARN, AUDIO_TAG, "Unsupported sample rate %lld Hz", (long long)rate);
    return false;
}

// Source bytes of any SDL format to 48 kHz stereo float through SDL's stream.
bool _audio_convert(SDL_AudioFormat format, uint32_t channels, int rate, const uint8_t *bytes, uint64_t size,
                    float **out, uint32_t *out_frames)
{
    // Bytes of one source frame over all channels: 16-bit stereo gives 16 / 8 * 2 = 4.
    uint32_t frame_bytes = (uint32_t)SDL_AUDIO_BITSIZE(format) / 8u * channels;
    if (frame_bytes == 0 || size == 0 || !_audio_rate_ok((int64_t)rate))
        return false;
    // The header chooses the rate: the converted length is bounded before any work.
    uint64_t src_frames = size / frame_bytes;
    if (src_frames == 0)
        return false;
    // Rounded up so that a started output frame counts: one frame at 44100 Hz gives (48000 +
    // 44099) / 44100 = 2.
    uint64_t estimate = (src_frames * (uint64_t)AUDIO_RATE + (uint64_t)rate - 1) / (uint64_t)rate;
    // The factor 8 matches the highest accepted rate: at 384000 Hz eight source frames make one
    // output frame, so no source within the output cap is refused for its own length.
    if (src_frames > AUDIO_DECODE_FRAMES_MAX * 8 || estimate > AUDIO_DECODE_FRAMES_MAX) {
        logger_log(LOG_WARN, AUDIO_TAG, "Decoded sound too long (%llu frames), refused", (unsigned long long)estimate);
        return false;
    }
    SDL_AudioStream *stream = SDL_NewAudioStream(format, (Uint8)channels, rate, AUDIO_F32SYS, 2, AUDIO_RATE);
    if (!stream)
        return false;
    bool ok = true;
    // SDL takes the length as an int, so the data goes in by pieces of 16 MiB; decoded Vorbis
    // floats can exceed what an int holds.
    const uint64_t piece = 1u << 24;
    for (uint64_t at = 0; ok && at < size; at += piece) {
        uint64_t n = size - at < piece ? size - at : piece;
        ok = SDL_AudioStreamPut(stream, bytes + at, (int)n) == 0;
    }
    // SDL2's resampling stream keeps the last source frames back even through
    // a flush: silence behind the sound pushes them out, and the output is cut
    // to the converted length of the real frames.
    if (ok && rate != AUDIO_RATE) {
        uint8_t pad[4096];
        uint8_t silence[2] = {0, 0};
        // Unsigned formats rest at mid-scale, not at zero. For 16 bits only the high byte is 0x80,
        // and the byte order decides which of the two that is. Zero bytes would be a loud step
        // right behind the sound.
        if (format == AUDIO_U8)
            silence[0] = silence[1] = 0x80;
        else if (format == AUDIO_U16LSB)
            silence[1] = 0x80;
        else if (format == AUDIO_U16MSB)
            silence[0] = 0x80;
        for (size_t i = 0; i < sizeof pad; i++)
            pad[i] = silence[i & 1];
        // A tenth of a second plus 1024 frames of source: at 44100 Hz 4410 + 1024 = 5434 frames,
        // or 21736 bytes in 16-bit stereo.
        uint64_t pad_bytes = (uint64_t)frame_bytes * (uint64_t)(rate / 10 + 1024);
        for (uint64_t done = 0; ok && done < pad_bytes; done += sizeof pad)
            ok = SDL_AudioStreamPut(stream, pad, (int)(pad_bytes - done < sizeof pad ? pad_bytes - done : sizeof pad)) == 0;
    }
    ok = ok && SDL_AudioStreamFlush(stream) == 0;
    int available = ok ? SDL_AudioStreamAvailable(stream) : 0;
    // An output frame is 8 bytes, two floats. This cuts off the silence added above, which would
    // otherwise be heard as a gap at each turn of a loop.
    if ((uint64_t)available / 8 > estimate)
        available = (int)(estimate * 8);
    if (available < 8 || (uint64_t)available / 8 > AUDIO_DECODE_FRAMES_MAX) {
        SDL_FreeAudioStream(stream);
        return false;
    }
    // On success this buffer passes to the caller, who releases it with mem_free.
    float *samples = (float *)mem_alloc((size_t)available);
    if (!samples) {
        SDL_FreeAudioStream(stream);
        return false;
    }
    int got = SDL_AudioStreamGet(stream, samples, available);
    SDL_FreeAudioStream(stream);
    // Covers a negative error result as well as less than one whole frame.
    if (got < 8) {
        mem_free(samples);
        return false;
    }
    *out = samples;
    *out_frames = (uint32_t)(got / 8);
    return true;
}

// Decodes at the file's own rate and channel count first, then hands the buffer over as it is or
// converts it into a second one. Every exit has to close the decoder, and a failing one must free
// the buffer too.
bool _audio_decode_vorbis(const uint8_t *bytes, uint64_t size, float **out, uint32_t *out_frames)
{
    // stb_vorbis takes the size as an int.
    if (size > INT_MAX)
        return false;
    int error = 0;
    stb_vorbis *v = stb_vorbis_open_memory(bytes, (int)size, &error, nullptr);
    if (!v) {
        logger_log(LOG_WARN, AUDIO_TAG, "stb_vorbis open failed (error %d)", error);
        return false;
    }
    stb_vorbis_info info = stb_vorbis_get_info(v);
    uint64_t length = stb_vorbis_stream_length_in_samples(v);
    if (info.channels <= 0 || length == 0 || info.sample_rate == 0) {
        stb_vorbis_close(v);
        return false;
    }
    uint64_t channels = (uint64_t)info.channels;
    uint64_t rate = info.sample_rate;
    if (!_audio_rate_ok((int64_t)rate)) {
        stb_vorbis_close(v);
        return false;
    }
    // Length, channels and rate come from the file: size the work in 64 bits
    // and refuse a sound longer than the cap once converted.
    if (length > AUDIO_DECODE_FRAMES_MAX * 8 || length * AUDIO_RATE / rate > AUDIO_DECODE_FRAMES_MAX ||
        channels > 8) {
        logger_log(LOG_WARN, AUDIO_TAG, "Decoded sound too long (%llu frames, %llu channels), refused",
                   (unsigned long long)length, (unsigned long long)channels);
        stb_vorbis_close(v);
        return false;
    }
    // The buffer grows with what really decodes, so a header that claims a
    // long stream costs nothing until the data is there.
    uint64_t capacity = length < (uint64_t)AUDIO_RATE ? length : (uint64_t)AUDIO_RATE;
    float *buffer = (float *)mem_alloc((size_t)(capacity * channels * sizeof(float)));
    if (!buffer) {
        stb_vorbis_close(v);
        return false;
    }
    uint64_t read = 0; // samples per channel
    while (read < length) {
        if (read == capacity) {
            // Doubles but stops at the claimed length: for 200000 samples the capacity goes 48000,
            // 96000, 192000, 200000.
            uint64_t grown = capacity * 2 < length ? capacity * 2 : length;
            float *bigger = (float *)mem_realloc(buffer, (size_t)(grown * channels * sizeof(float)));
            // A failed realloc leaves the old block allocated, so its pointer is kept apart until
            // success and freed here.
            if (!bigger) {
                mem_free(buffer);
                stb_vorbis_close(v);
                return false;
            }
            buffer = bigger;
            capacity = grown;
        }
        uint64_t room = (capacity - read) * channels;
        int ask = room > (uint64_t)INT_MAX ? INT_MAX : (int)room;
        // The request is counted in floats over all channels, but the result in samples per
        // channel; hence room is multiplied by channels while read grows by n alone.
        int n = stb_vorbis_get_samples_float_interleaved(v, info.channels, buffer + read * channels, ask);
        // A stream that ends before its claimed length is no failure: what was decoded up to here
        // is kept.
        if (n <= 0)
            break;
        read += (uint64_t)n;
    }
    stb_vorbis_close(v);
    if (read == 0) {
        mem_free(buffer);
        return false;
    }
    // Already in the output format, so ownership of buffer moves to the caller without a copy.
    if (rate == AUDIO_RATE && channels == 2) {
        *out = buffer;
        *out_frames = (uint32_t)read;
        return true;
    }
    bool ok = _audio_convert(AUDIO_F32SYS, (uint32_t)channels, (int)rate, (const uint8_t *)buffer,
                             read * channels * sizeof(float), out, out_frames);
    // The conversion wrote into its own allocation, so the source buffer goes whether or not it
    // succeeded.
    mem_free(buffer);
    return ok;
}

// SDL sizes its buffers from the chunk headers: a chunk that claims more than
// the file holds would have it ask for gigabytes on a few hundred bytes.
bool _audio_wav_chunks_fit(const uint8_t *bytes, uint64_t size)
{
    if (size < 12 || memcmp(bytes + 8, "WAVE", 4) != 0)
        return true; // SDL refuses it with its own reason
    uint64_t at = 12;
    while (at + 8 <= size) {
        // Chunk sizes are little-endian; putting the bytes together by hand works on any host and
        // at any alignment.
        const uint32_t n = (uint32_t)bytes[at + 4] | (uint32_t)bytes[at + 5] << 8 | (uint32_t)bytes[at + 6] << 16 |
                           (uint32_t)bytes[at + 7] << 24;
        // The loop condition guarantees at + 8 <= size, so the subtraction cannot wrap.
        if ((uint64_t)n > size - at - 8)
            return false;
        // Chunks start at even offsets, so an odd size is followed by a pad byte: a 5-byte chunk
        // at 12 leads to 12 + 8 + 5 + 1 = 26. If the pad byte is missing at the end, the position
        // passes size and the loop ends.
        at += 8 + (uint64_t)n + (n & 1u);
    }
    return true;
}

bool _audio_decode_wav(const uint8_t *bytes, uint64_t size, float **out, uint32_t *out_frames)
{
    if (size > INT_MAX)
        return false;
    if (!_audio_wav_chunks_fit(bytes, size)) {
        logger_log(LOG_WARN, AUDIO_TAG, "WAV load failed: a chunk runs past the end of the file");
        return false;
    }
    SDL_RWops *rw = SDL_RWFromConstMem(bytes, (int)size);
    if (!rw) {
        logger_log(LOG_WARN, AUDIO_TAG, "WAV load failed: %s", SDL_GetError());
        return false;
    }
    SDL_AudioSpec spec{};
    Uint8 *data = nullptr;
    Uint32 length = 0;
    // The 1 makes SDL close rw itself, on failure too, so no path here frees it.
    if (!SDL_LoadWAV_RW(rw, 1, &spec, &data, &length)) {
        logger_log(LOG_WARN, AUDIO_TAG, "WAV load failed: %s", SDL_GetError());
        return false;
    }
    bool ok = _audio_convert(spec.format, spec.channels, spec.freq, data, length, out, out_frames);
    SDL_FreeWAV(data);
    return ok;
}

} // namespace

// Chooses the decoder by the first four bytes, not by a file name. The outputs are cleared first
// and the decoders write them only on success, so a failure past the argument check leaves NULL
// and 0. On success the caller owns the samples and frees them with mem_free.
bool audio_decode(const uint8_t *bytes, uint64_t size, float **out_samples, uint32_t *out_frames)
{
    if (!bytes || size < 4 || !out_samples || !out_frames)
        return false;
    *out_samples = nullptr;
    *out_frames = 0;
    if (memcmp(bytes, "OggS", 4) == 0)
        return _audio_decode_vorbis(bytes, size, out_samples, out_frames);
    if (memcmp(bytes, "RIFF", 4) == 0)
        return _audio_decode_wav(bytes, size, out_samples, out_frames);
    logger_log(LOG_WARN, AUDIO_TAG, "Unknown audio container (not ogg/wav)");
    return false;
}

// --- Sound sets ------------------------------------------------------------------

static soundset_t *_audio_soundset_get(const char *key)
{
    // The map compares pointers, not text, so key must be interned; an equal string at another
    // address would build a second set.
    auto found = _audio_soundsets.find(key);
    if (found != _audio_soundsets.end())
        return &found->second;
    soundset_t set{};
    // Entered without asking whether the asset exists; a missing one shows up later, in
    // _audio_pcm_ensure.
    set.members[set.count++] = key;
    char name[ASSETS_KEY_MAX + 16];
    // Variants count from 2 without a gap: "base:sounds/walk" is followed by "base:sounds/walk2",
    // then "base:sounds/walk3". The first missing number ends the search, so walk4 is not found
    // without walk3.
    for (unsigned n = 2; set.count < AUDIO_SET_MAX; n++) {
        snprintf(name, sizeof name, "%s%u", key, n);
        const char *member = intern_get(name);
        uint64_t size = 0;
        if (!member || !assets_binary_get(member, ASSETS_TYPE_AUDIO, &size))
            break;
        set.members[set.count++] = member;
    }
    if (set.count > 1)
        logger_log(LOG_DEBUG, AUDIO_TAG, "Sound '%s' has %u variants", key, (unsigned)set.count);
    // Later insertions do not move elements of an unordered_map, so the pointer holds until the
    // sets are cleared.
    return &_audio_soundsets.emplace(key, set).first->second;
}

// Writes at most capacity members, the key itself first, and returns how many were written. The
// key need not be interned, and its set is built if it is new.
uint32_t _audio_soundset_members(const char *key, const char **out, uint32_t capacity)
{
    const char *interned = intern_get(key);
    if (!interned)
        return 0;
    soundset_t *set = _audio_soundset_get(interned);
    uint32_t n = 0;
    for (; n < set->count && n < capacity; n++)
        out[n] = set->members[n];
    return n;
}

static const char *_audio_variant_choose(soundset_t *set)
{
    if (set->count <= 1)
        return set->members[0];
    _audio_rand_state = _audio_rand_state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the modulo.
    uint32_t k = (_audio_rand_state >> 8) % set->count;
    // Avoids the same variant twice in a row: with three members and last = 2, a draw of 2 becomes
    // 0.
    if (k == set->last)
        k = (k + 1) % set->count;
    set->last = (uint8_t)k;
    return set->members[k];
}

// --- Sample cache ------------------------------------------------------------------

static void _audio_pcm_free(audio_pcm_t *pcm)
{
    mem_free(pcm->samples);
    mem_free(pcm);
}

// Returns the cached samples or decodes them now. The lock is not held while decoding, so others
// needing it do not wait; in return calls must not overlap, since two misses on one key would both
// decode and the second would overwrite the first entry. Failures are not remembered, and a broken
// asset is tried again at each call. The key must be interned.
audio_pcm_t *_audio_pcm_ensure(const char *key)
{
    {
        std::lock_guard<std::mutex> hold(g_audio_cache_lock);
        auto found = _audio_pcm_cache.find(key);
        if (found != _audio_pcm_cache.end())
            return found->second;
    }
    uint64_t size = 0;
    const uint8_t *bytes = assets_binary_get(key, ASSETS_TYPE_AUDIO, &size);
    if (!bytes || size == 0) {
        logger_log(LOG_DEBUG, AUDIO_TAG, "Audio asset '%s' not found", key);
        return nullptr;
    }
    float *samples = nullptr;
    uint32_t frames = 0;
    if (!audio_decode(bytes, size, &samples, &frames)) {
        logger_log(LOG_WARN, AUDIO_TAG, "Failed to decode audio asset '%s'", key);
        return nullptr;
    }
    // Zeroed memory starts refs at 0: the cache itself does not count as a user.
    audio_pcm_t *pcm = (audio_pcm_t *)mem_calloc(1, sizeof *pcm);
    if (!pcm) {
        mem_free(samples);
        return nullptr;
    }
    pcm->key = key;
    pcm->samples = samples;
    pcm->frames = frames;
    std::lock_guard<std::mutex> hold(g_audio_cache_lock);
    _audio_pcm_cache[key] = pcm;
    return pcm;
}

// Turns pending voices into playing ones in three steps: note them under the voice lock, decode
// without it, then take it again for each voice and check that the slot still wants the result.
void _audio_pending_decode(void)
{
    struct noted_t {
        uint32_t slot;
        uint16_t generation;
        const char *key;
    } noted[AUDIO_VOICES];
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        for (uint32_t i = 0; i < AUDIO_VOICES; i++) {
            audio_voice_t *v = &g_audio.voices[i];
            if (v->state != AUDIO_PENDING)
                continue;
            // Stopped before it ever started: finished without decoding.
            if (v->stop_requested)
                v->state = AUDIO_FINISHED;
            else
                noted[count++] = {i, v->generation, v->key};
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        const char *variant = _audio_variant_choose(_audio_soundset_get(noted[i].key));
        // Nothing counts as using pcm until refs is raised below, so _audio_caches_reload must not
        // run in between, or it would free the samples.
        audio_pcm_t *pcm = _audio_pcm_ensure(variant);
        std::lock_guard<std::mutex> hold(g_audio_voice_lock);
        audio_voice_t *v = &g_audio.voices[noted[i].slot];
        // The slot may have been given to another sound during decoding. If generation 3 was noted
        // and the slot now has 4, the result is not for this voice.
        if (v->generation != noted[i].generation || v->state != AUDIO_PENDING)
            continue;
        if (pcm && !v->stop_requested) {
            v->cursor = 0;
            v->fraction = 0;
            v->pcm = pcm;
            v->state = AUDIO_PLAYING;
            // Taken inside the voice lock; code needing both must keep this order to avoid a
            // deadlock. The count rises before the voice lock is released, so no holder of that
            // lock sees the voice playing with uncounted samples.
            std::lock_guard<std::mutex> cache(g_audio_cache_lock);
            pcm->refs++;
        } else {
            v->state = AUDIO_FINISHED;
        }
    }
}

void _audio_caches_reload(void)
{
    // Variants are searched anew, since assets may have been added or removed.
    _audio_soundsets.clear();
    {
        std::lock_guard<std::mutex> hold(g_audio_cache_lock);
        for (auto &entry : _audio_pcm_cache) {
            audio_pcm_t *pcm = entry.second;
            // Samples still being played cannot be freed yet; they leave the cache for the retired
            // list, and _audio_retired_free releases them once refs is 0.
            if (pcm->refs > 0) {
                pcm->next = g_audio.retired;
                g_audio.retired = pcm;
            } else {
                _audio_pcm_free(pcm);
            }
        }
        _audio_pcm_cache.clear();
    }
    // Must stay outside the block above: _audio_pcm_ensure takes the same lock, and a std::mutex
    // cannot be taken twice by one thread.
    for (const char *k : _audio_prewarm_keys) {
        const char *key = intern_get(k);
        if (!key)
            continue;
        soundset_t *set = _audio_soundset_get(key);
        for (uint32_t m = 0; m < set->count; m++)
            _audio_pcm_ensure(set->members[m]);
    }
}

void _audio_retired_free(void)
{
    std::lock_guard<std::mutex> hold(g_audio_cache_lock);
    // Points at the link leading to the current entry, so the head and later entries are unlinked
    // alike. After a removal link stays, as it already leads to the next entry.
    audio_pcm_t **link = &g_audio.retired;
    while (*link) {
        audio_pcm_t *pcm = *link;
        if (pcm->refs == 0) {
            *link = pcm->next;
            _audio_pcm_free(pcm);
        } else {
            link = &pcm->next;
        }
    }
}

// Frees everything without looking at refs, so no voice may read samples any more when this is
// called. An entry is in the cache or on the retired list, not in both, so nothing is freed twice.
void _audio_caches_free(void)
{
    _audio_soundsets.clear();
    std::lock_guard<std::mutex> hold(g_audio_cache_lock);
    for (auto &entry : _audio_pcm_cache)
        _audio_pcm_free(entry.second);
    _audio_pcm_cache.clear();
    while (g_audio.retired) {
        audio_pcm_t *pcm = g_audio.retired;
        g_audio.retired = pcm->next;
        _audio_pcm_free(pcm);
    }
}
