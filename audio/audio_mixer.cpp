// Software mixer on the audio thread: resampling by rate, fades and slews,
// channel volumes, distance falloff and equal-power pan, a small Schroeder
// reverb on the sending channels, a master low-pass and the master volume.
#include <cmath>
#include <cstring>

#include "audio/audio.h"
#include "audio/audio_internal.h"

namespace {

// Fills the output buffer with interleaved stereo floats, one block of up to AUDIO_BLOCK frames at
// a time. audio_mixer_feed clears the shared scratch blocks, adds the playing voices under the
// voice lock, then runs the reverb and the low-pass in that order, so the low-pass and master
// volume shape the reverb too. Delay lines, filter memories and ramped levels carry over between
// blocks, so blocks must be mixed in order by one caller at a time.
struct mix_filter_t {
    float *buffer;
    uint32_t length;
    uint32_t position;
    float coefficient;
};

float _comb0[1426], _comb1[1781], _comb2[1973], _comb3[2098];
float _ap0[556], _ap1[225];
// Each length must match its array, since positions wrap on it. At 48 kHz the four loops die away
// together: 1426 samples last 29.7 ms, and at 0.8797 a pass it takes about 54 passes, or 1.6 s, to
// fall by 60 dB.
mix_filter_t _rv_combs[4] = {
    {_comb0, 1426, 0, 0.8797f}, {_comb1, 1781, 0, 0.8518f}, {_comb2, 1973, 0, 0.8374f}, {_comb3, 2098, 0, 0.8281f}};
mix_filter_t _rv_allpasses[2] = {{_ap0, 556, 0, 0.7f}, {_ap1, 225, 0, 0.7f}};

float _block[AUDIO_BLOCK * 2];
float _send[AUDIO_BLOCK];
float _reverb_wet = 0;
float _wet = 0;

inline float _flush(float v) { return (v > -1e-18f && v < 1e-18f) ? 0.0f : v; }

// Lands on the target itself instead of stepping past it, so an exact == shows that a ramp is
// over; _mix_voice relies on that. From 0.9 towards 1 with step 0.25 it returns 1. The step must
// not be negative.
inline float _toward(float value, float target, float step)
{
    if (value < target)
        return value + step >= target ? target : value + step;
    if (value > target)
        return value - step <= target ? target : value - step;
    return value;
}

// Side gains of a positional voice for one block.
void _pan_gains(const audio_voice_t *v, bool valid, const float *lp, const float *lr, float *gl, float *gr)
{
    const float centre = 0.70710677f;
    if (!valid) {
        *gl = *gr = centre;
        return;
    }
    float dx = v->pos[0] - lp[0], dy = v->pos[1] - lp[1], dz = v->pos[2] - lp[2];
    float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Past this test, d > ref_dist implies max_dist > ref_dist, so the division below has a
    // positive divisor. With distances 2 and 10, a voice at 6 gets (10 - 6) / 8 = 0.5.
    if (d >= v->max_dist) {
        *gl = *gr = 0;
        return;
    }
    float a = d > v->ref_dist ? (v->max_dist - d) / (v->max_dist - v->ref_dist) : 1.0f;
    // Dividing by a distance near zero would give no usable direction, so a voice this close stays
    // centred.
    if (d > 0.5f) {
        float p = (dx * lr[0] + dz * lr[2]) / d;
        if (p < -1) {
            *gl = a;
            *gr = 0;
            return;
        }
        if (p > 1)
            p = 1;
        // Turns p from -1..1 into 0 to 90 degrees, so the squares of both gains add up to a
        // squared. Straight ahead p is 0 and both sides get 0.707 of a.
        float t = (p + 1) * 0.7853982f;
        *gl = a * std::cos(t);
        *gr = a * std::sin(t);
    } else {
        *gl = *gr = a * centre;
    }
}

// Mixes one voice into the block; false when it finished. The voice's moving
// fields live in locals for the loop: the block is float too, so the compiler
// would otherwise reload them after every store.
bool _mix_voice(audio_voice_t *v, uint32_t n, float volume, bool sends, bool valid, const float *lp, const float *lr)
{
    const audio_pcm_t *pcm = v->pcm;
    // An empty sound ends here, which also keeps the later cursor % count from dividing by zero.
    if (!pcm || pcm->frames == 0)
        return false;
    const float *s = pcm->samples;
    const uint32_t count = pcm->frames;
    const bool loop = v->loop != 0;
    const bool positional = v->positional != 0;
    float gl = 0, gr = 0;
    if (positional)
        _pan_gains(v, valid, lp, lr, &gl, &gr);
    const float step = 1.0f / AUDIO_RATE;
    uint32_t cursor = v->cursor;
    float fraction = v->fraction;
    float fade = v->fade, gain = v->gain, rate = v->rate;
    const float fade_target = v->fade_target, fade_step = v->fade_rate * step;
    const float gain_target = v->gain_target, gain_step = v->gain_slew * step;
    const float rate_target = v->rate_target, rate_step = v->rate_slew * step;
    // A fade without a rate jumps to its target, while a gain or rate without a slew holds its
    // value and ignores its target.
    const bool fade_jump = v->fade_rate <= 0, gain_moves = v->gain_slew > 0, rate_moves = v->rate_slew > 0;
    float *block = _block;
    float *send = _send;
    bool alive = true;
    // Most voices hold their levels: one gain for the whole block, and at rate
    // 1 on a whole frame no interpolation either.
    const bool steady = fade_target > 0 && (fade_jump || fade == fade_target) && (!gain_moves || gain == gain_target) &&
                        (!rate_moves || rate == rate_target);
    if (steady) {
        // Uses fade_target because a jumping fade may not have arrived yet; the store after the
        // loop brings the voice into line.
        const float k = fade_target * gain * volume;
        const float kl = positional ? k * 0.5f * gl : k, kr = positional ? k * 0.5f * gr : k;
        const float ks = sends ? k * 0.5f : 0.0f;
        const bool exact = rate == 1.0f && fraction == 0.0f;
        for (uint32_t i = 0; i < n; i++) {
            // A rate above 1 can carry the cursor several frames past the end. The remainder keeps
            // a loop in step: 103 in a 100-frame sound becomes 3.
            if (cursor >= count) {
                if (!loop) {
                    alive = false;
                    break;
                }
                cursor %= count;
            }
            float left, right;
            const float *a = s + 2 * (size_t)cursor;
            if (exact) {
                left = a[0];
                right = a[1];
                cursor++;
            } else {
                // A loop blends its last frame into its first; a one-shot holds the last frame, so
                // nothing is read past the end.
                uint32_t next = cursor + 1 < count ? cursor + 1 : loop ? 0 : cursor;
                const float *b = s + 2 * (size_t)next;
                left = a[0] + (b[0] - a[0]) * fraction;
                right = a[1] + (b[1] - a[1]) * fraction;
                // With fraction 0.75 and rate 1.5 the sum is 2.25: the cursor moves 2 frames and
                // 0.25 remains.
                fraction += rate;
                uint32_t whole = (uint32_t)fraction;
                cursor += whole;
                fraction -= (float)whole;
            }
            if (positional) {
                float m = left + right;
                block[2 * i] += kl * m;
                block[2 * i + 1] += kr * m;
                send[i] += ks * m;
            } else {
                block[2 * i] += kl * left;
                block[2 * i + 1] += kr * right;
                send[i] += ks * (left + right);
            }
        }
        v->cursor = cursor;
        v->fraction = fraction;
        v->fade = fade_target;
        return alive;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (cursor >= count) {
            if (!loop) {
                alive = false;
                break;
            }
            cursor %= count;
        }
        fade = fade_jump ? fade_target : _toward(fade, fade_target, fade_step);
        // Both tests are needed: a voice fading in may start at zero, and only one whose target is
        // also zero has finished.
        if (fade <= 0 && fade_target <= 0) {
            alive = false;
            break;
        }
        if (gain_moves)
            gain = _toward(gain, gain_target, gain_step);
        if (rate_moves)
            rate = _toward(rate, rate_target, rate_step);
        uint32_t next = cursor + 1 < count ? cursor + 1 : loop ? 0 : cursor;
        const float *a = s + 2 * (size_t)cursor, *b = s + 2 * (size_t)next;
        float left = a[0] + (b[0] - a[0]) * fraction;
        float right = a[1] + (b[1] - a[1]) * fraction;
        if (positional) {
            float x = fade * gain * volume * (left + right) * 0.5f;
            block[2 * i] += x * gl;
            block[2 * i + 1] += x * gr;
            if (sends)
                send[i] += x;
        } else {
            float g = gain * fade * volume;
            block[2 * i] += g * left;
            block[2 * i + 1] += g * right;
            if (sends)
                send[i] += (left + right) * 0.5f * g;
        }
        fraction += rate;
        uint32_t whole = (uint32_t)fraction; // never negative
        cursor += whole;
        fraction -= (float)whole;
    }
    v->cursor = cursor;
    v->fraction = fraction;
    v->fade = fade;
    v->gain = gain;
    v->rate = rate;
    return alive;
}

// The filters run even while the wet level is zero, so their delay lines keep following the send.
void _reverb(uint32_t n, float target)
{
    _reverb_wet = _toward(_reverb_wet, target, 2.0f * (float)n / AUDIO_RATE);
    for (uint32_t i = 0; i < n; i++) {
        float s = _send[i], sum = 0;
        for (mix_filter_t &c : _rv_combs) {
            float y = c.buffer[c.position];
            c.buffer[c.position] = _flush(c.coefficient * y + s);
            c.position = (c.position + 1) % c.length;
            sum += y;
        }
        float u = 0.25f * sum;
        for (mix_filter_t &a : _rv_allpasses) {
            float b = a.buffer[a.position];
            float v = _flush(u + a.coefficient * b);
            a.buffer[a.position] = v;
            u = b - a.coefficient * v;
            a.position = (a.position + 1) % a.length;
        }
        float r = u * _reverb_wet * 0.35f;
        _block[2 * i] += r;
        _block[2 * i + 1] += r;
    }
}

// One pole per side, blended with the dry signal by _wet, which takes 0.3 s to go from 0 to 1.
// Master is applied last and stays out of the filter memory.
void _lowpass(uint32_t n, float target, float master)
{
    _wet = _toward(_wet, target, ((float)n / AUDIO_RATE) / 0.3f);
    float *state = g_audio.lowpass_state;
    for (uint32_t i = 0; i < 2 * n; i++) {
        float x = _block[i];
        float &y = state[i & 1];
        y = y + (x - y) * 0.075f;
        _block[i] = (y * _wet + x * (1 - _wet)) * master;
    }
}

} // namespace

void audio_mixer_feed(uint8_t *out, uint64_t bytes)
{
    uint64_t frames = bytes / 8;
    while (frames > 0) {
        uint32_t n = frames < AUDIO_BLOCK ? (uint32_t)frames : AUDIO_BLOCK;
        memset(_block, 0, sizeof(float) * 2 * n);
        memset(_send, 0, sizeof(float) * n);
        float lowpass, master, reverb;
        {
            // Held for one block's voices only, so other threads can change them between blocks;
            // the filters below run on copied targets without the lock.
            std::lock_guard<std::mutex> hold(g_audio_voice_lock);
            bool valid = g_audio.listener_valid != 0;
            float lp[3], lr[3];
            memcpy(lp, g_audio.listener_pos, sizeof lp);
            memcpy(lr, g_audio.listener_right, sizeof lr);
            uint32_t channels = g_audio.channel_count;
            for (audio_voice_t &v : g_audio.voices) {
                if (v.state != AUDIO_PLAYING)
                    continue;
                float volume = 1;
                bool sends = false;
                if (v.channel < channels) {
                    volume = g_audio.channels[v.channel].volume;
                    sends = g_audio.channels[v.channel].send != 0;
                }
                if (!_mix_voice(&v, n, volume, sends, valid, lp, lr))
                    v.state = AUDIO_FINISHED;
            }
            lowpass = g_audio.lowpass_target;
            master = g_audio.master;
            reverb = g_audio.reverb_target;
        }
        _reverb(n, reverb);
        _lowpass(n, lowpass, master);
        memcpy(out, _block, sizeof(float) * 2 * n);
        out += sizeof(float) * 2 * n;
        frames -= n;
    }
}

// Clearing the delay lines keeps an old tail from sounding again, and zero wet levels make both
// effects ramp in anew. It takes no lock, so it must not overlap audio_mixer_feed.
void _audio_mixer_reset(void)
{
    for (mix_filter_t &c : _rv_combs) {
        memset(c.buffer, 0, sizeof(float) * c.length);
        c.position = 0;
    }
    for (mix_filter_t &a : _rv_allpasses) {
        memset(a.buffer, 0, sizeof(float) * a.length);
        a.position = 0;
    }
    _reverb_wet = _wet = 0;
    g_audio.lowpass_state[0] = g_audio.lowpass_state[1] = 0;
}
