// Noise channels: every noise type is one kernel written over a lane type, run
// on one point for noise_get and on eight at a time (branch-free, AVX2 where
// the processor has it) for the batch calls; both run the same arithmetic and
// give the same values.
//
// Gradient and value noise follow Perlin's improved noise (quintic fade, the
// twelve cube-edge gradients); the OpenSimplex types sum radial kernels over a
// body-centred cubic lattice (two interleaved cubic grids) seen through a
// rotation about the main diagonal, a smaller kernel for OpenSimplex2 and a
// wider, smoother one for OpenSimplex2S; cellular noise is Worley's nearest
// feature points, one jittered point per unit cell.
#include "world/noise.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#include "engine/platform.h"

// Kernels must melt into the lane loops that call them, and no function that
// takes or returns a lane vector may remain out of line.
#define NOISE_INLINE static inline __attribute__((always_inline))

#define NOISE_BLOCK 64
// More octaves than this add nothing a float can show, and an absurd count
// from a definition must not stall a generation thread.
#define NOISE_OCTAVES_MAX 32

// Largest magnitudes the kernels reach, measured over dense samples with a
// local search for the peaks, plus a small margin; dividing by them puts each
// type in [-1, 1] (a final clamp catches the rare configuration beyond).
#define NOISE_PERLIN_PEAK 1.04f
#define NOISE_OS2_PEAK 0.0310f
#define NOISE_OS2S_PEAK 0.1120f
#define NOISE_CUBIC_PEAK 1.40f
// Feature points lie within this share of a cell from its centre, per axis, at
// jitter 1.
#define NOISE_CELL_JITTER 0.45f

// Largest second-nearest distance per distance function (Euclidean, squared,
// Manhattan, hybrid) at jitter 1, measured the same way; distances are scaled
// by 2 / this so outputs span [-1, 1].
static const float g_cell_far[4] = {1.40f, 1.90f, 2.10f, 4.00f};

// Hash primes of Teschner et al.'s spatial hashing, one per axis.
#define NOISE_PX 73856093u
#define NOISE_PY 19349663u
#define NOISE_PZ 83492791u

// ------------------------------------------------------------------ lanes
//
// Every kernel is written once over a lane type: float for one point, vf for
// eight points at a time. The helpers below give both the same spelling.

typedef float vf __attribute__((vector_size(32)));
typedef int32_t vi __attribute__((vector_size(32)));
typedef uint32_t vu __attribute__((vector_size(32)));
#define NOISE_LANES 8
#define NOISE_VECTORS (NOISE_BLOCK / NOISE_LANES)

template <class F> struct lanes_t;
template <> struct lanes_t<float> {
    typedef int32_t I;
    typedef uint32_t U;
};
template <> struct lanes_t<vf> {
    typedef vi I;
    typedef vu U;
};

template <class F> NOISE_INLINE F _splat(float c) { return F{} + c; }

static inline float _sel(bool m, float a, float b) { return m ? a : b; }
static inline uint32_t _sel(bool m, uint32_t a, uint32_t b) { return m ? a : b; }
NOISE_INLINE vf _sel(vi m, vf a, vf b) { return m ? a : b; }
NOISE_INLINE vu _sel(vi m, vu a, vu b) { return m ? a : b; }

static inline float _to_f(int32_t i) { return (float)i; }
NOISE_INLINE vf _to_f(vi i) { return __builtin_convertvector(i, vf); }
static inline uint32_t _to_u(int32_t i) { return (uint32_t)i; }
NOISE_INLINE vu _to_u(vi i) { return (vu)i; }
static inline int32_t _to_i(uint32_t u) { return (int32_t)u; }
static inline int32_t _to_i(float v) { return (int32_t)v; }
NOISE_INLINE vi _to_i(vu u) { return (vi)u; }
NOISE_INLINE vi _to_i(vf v) { return __builtin_convertvector(v, vi); }

static inline float _abs(float v) { return fabsf(v); }
NOISE_INLINE vf _abs(vf v) { return (vf)((vi)v & 0x7fffffff); }
static inline float _sqrt(float v) { return sqrtf(v); }
NOISE_INLINE vf _sqrt(vf v)
{
    vf r;
    for (int i = 0; i < NOISE_LANES; i++)
        r[i] = sqrtf(v[i]);
    return r;
}

static inline bool _any(bool m) { return m; }
// Any lane of a mask set: the two halves folded and their sign bits read, in
// plain SSE so that every copy of the kernels can take it.
NOISE_INLINE bool _any(vi m)
{
    typedef int32_t v4i __attribute__((vector_size(16)));
    v4i lo = __builtin_shufflevector(m, m, 0, 1, 2, 3), hi = __builtin_shufflevector(m, m, 4, 5, 6, 7);
    return _mm_movemask_ps((__m128)(lo | hi)) != 0;
}

template <class F> NOISE_INLINE F _min(F a, F b) { return _sel(a < b, a, b); }
template <class F> NOISE_INLINE F _max(F a, F b) { return _sel(a > b, a, b); }

// Floor that stays defined for any input: huge values are held to +-2^30 and
// NaN counts as 0 first.
static inline int32_t _floor_i(float v)
{
    v = v < -1073741824.0f ? -1073741824.0f : v;
    v = v > 1073741824.0f ? 1073741824.0f : v;
    v = v == v ? v : 0.0f;
    int32_t i = (int32_t)v;
    return i - (v < (float)i ? 1 : 0);
}
NOISE_INLINE vi _floor_i(vf v)
{
    v = _max(v, _splat<vf>(-1073741824.0f));
    v = _min(v, _splat<vf>(1073741824.0f));
    v = _sel(v == v, v, _splat<vf>(0.0f));
    vi i = __builtin_convertvector(v, vi);
    return i + (v < __builtin_convertvector(i, vf)); // the mask is -1 where truncation rounded up
}

// ------------------------------------------------------------------ helpers

template <class U> NOISE_INLINE U _mix(U h)
{
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// Premultiplied lattice coordinates (c * axis prime) combine by XOR.
template <class U> NOISE_INLINE U _hash(uint32_t seed, U xp, U yp, U zp) { return _mix<U>(xp ^ yp ^ zp ^ seed); }

template <class F> NOISE_INLINE F _lerp(F a, F b, F t) { return a + (b - a) * t; }
template <class F> NOISE_INLINE F _fade(F t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
template <class F> NOISE_INLINE F _hermite(F t) { return t * t * (3.0f - 2.0f * t); }
template <class U> NOISE_INLINE auto _unit(U h) { return _to_f(_to_i(h)) * (1.0f / 2147483648.0f); }

// Dot product with one of the twelve cube-edge gradients (four repeated to
// make sixteen), picked by the top bits of the hash.
template <class F, class U> NOISE_INLINE F _grad(U h, F x, F y, F z)
{
    U g = h >> 28;
    F u = _sel(g < 8u, x, y);
    F v = _sel(g < 4u, y, _sel((g == 12u) | (g == 14u), x, z));
    return _sel((g & 1u) != 0u, -u, u) + _sel((g & 2u) != 0u, -v, v);
}

template <class F> NOISE_INLINE F _cubic(F a, F b, F c, F d, F t)
{
    return b + 0.5f * t * (c - a + t * (2.0f * a - 5.0f * b + 4.0f * c - d + t * (3.0f * (b - c) + d - a)));
}

// ------------------------------------------------------------------ kernels

template <class F> NOISE_INLINE F _perlin(uint32_t seed, F x, F y, F z)
{
    typedef typename lanes_t<F>::U U;
    auto ix = _floor_i(x), iy = _floor_i(y), iz = _floor_i(z);
    F fx = x - _to_f(ix), fy = y - _to_f(iy), fz = z - _to_f(iz);
    U x0 = _to_u(ix) * NOISE_PX, y0 = _to_u(iy) * NOISE_PY, z0 = _to_u(iz) * NOISE_PZ;
    U x1 = x0 + NOISE_PX, y1 = y0 + NOISE_PY, z1 = z0 + NOISE_PZ;
    F gx = fx - 1.0f, gy = fy - 1.0f, gz = fz - 1.0f;
    F u = _fade(fx), v = _fade(fy), w = _fade(fz);
    F a = _lerp(_grad(_hash(seed, x0, y0, z0), fx, fy, fz), _grad(_hash(seed, x1, y0, z0), gx, fy, fz), u);
    F b = _lerp(_grad(_hash(seed, x0, y1, z0), fx, gy, fz), _grad(_hash(seed, x1, y1, z0), gx, gy, fz), u);
    F c = _lerp(_grad(_hash(seed, x0, y0, z1), fx, fy, gz), _grad(_hash(seed, x1, y0, z1), gx, fy, gz), u);
    F d = _lerp(_grad(_hash(seed, x0, y1, z1), fx, gy, gz), _grad(_hash(seed, x1, y1, z1), gx, gy, gz), u);
    return _lerp(_lerp(a, b, v), _lerp(c, d, v), w) * (1.0f / NOISE_PERLIN_PEAK);
}

template <class F> NOISE_INLINE F _value(uint32_t seed, F x, F y, F z)
{
    typedef typename lanes_t<F>::U U;
    auto ix = _floor_i(x), iy = _floor_i(y), iz = _floor_i(z);
    F u = _hermite(x - _to_f(ix)), v = _hermite(y - _to_f(iy)), w = _hermite(z - _to_f(iz));
    U x0 = _to_u(ix) * NOISE_PX, y0 = _to_u(iy) * NOISE_PY, z0 = _to_u(iz) * NOISE_PZ;
    U x1 = x0 + NOISE_PX, y1 = y0 + NOISE_PY, z1 = z0 + NOISE_PZ;
    F a = _lerp<F>(_unit(_hash(seed, x0, y0, z0)), _unit(_hash(seed, x1, y0, z0)), u);
    F b = _lerp<F>(_unit(_hash(seed, x0, y1, z0)), _unit(_hash(seed, x1, y1, z0)), u);
    F c = _lerp<F>(_unit(_hash(seed, x0, y0, z1)), _unit(_hash(seed, x1, y0, z1)), u);
    F d = _lerp<F>(_unit(_hash(seed, x0, y1, z1)), _unit(_hash(seed, x1, y1, z1)), u);
    return _lerp(_lerp(a, b, v), _lerp(c, d, v), w);
}

template <class F> NOISE_INLINE F _value_cubic(uint32_t seed, F x, F y, F z)
{
    typedef typename lanes_t<F>::U U;
    auto ix = _floor_i(x), iy = _floor_i(y), iz = _floor_i(z);
    F fx = x - _to_f(ix), fy = y - _to_f(iy), fz = z - _to_f(iz);
    U xp = _to_u(ix) * NOISE_PX - NOISE_PX, yp = _to_u(iy) * NOISE_PY - NOISE_PY, zp = _to_u(iz) * NOISE_PZ - NOISE_PZ;
    U x1 = xp + NOISE_PX, x2 = xp + 2 * NOISE_PX, x3 = xp + 3 * NOISE_PX;
    F planes[4];
    for (uint32_t k = 0; k < 4; k++) {
        U zk = zp + k * NOISE_PZ;
        F rows[4];
        for (uint32_t j = 0; j < 4; j++) {
            U yj = yp + j * NOISE_PY;
            rows[j] = _cubic<F>(_unit(_hash(seed, xp, yj, zk)), _unit(_hash(seed, x1, yj, zk)),
                                _unit(_hash(seed, x2, yj, zk)), _unit(_hash(seed, x3, yj, zk)), fx);
        }
        planes[k] = _cubic(rows[0], rows[1], rows[2], rows[3], fy);
    }
    return _cubic(planes[0], planes[1], planes[2], planes[3], fz) * (1.0f / NOISE_CUBIC_PEAK);
}

// Sum of (r2 - d^2)^4 * gradient . d over every lattice point within reach.
// Lattice points lie at the integers and at the integers plus one half; no
// reach is one cell or more, so only the corners of the cube around the point
// in each grid can count. Grid coordinates are doubled for hashing so both
// grids share one hash without meeting.
template <int WIDE, class F> NOISE_INLINE F _opensimplex(uint32_t seed, F x, F y, F z)
{
    typedef typename lanes_t<F>::U U;
    const float r2 = WIDE ? 0.75f : 0.6f;
    F sum = _splat<F>(0.0f);
#pragma GCC unroll 2
    for (int grid = 0; grid < 2; grid++) {
        F px = grid ? x - 0.5f : x, py = grid ? y - 0.5f : y, pz = grid ? z - 0.5f : z;
        auto ix = _floor_i(px), iy = _floor_i(py), iz = _floor_i(pz);
        F fx = px - _to_f(ix), fy = py - _to_f(iy), fz = pz - _to_f(iz);
        U xp = (_to_u(ix) * 2u + (uint32_t)grid) * NOISE_PX, yp = (_to_u(iy) * 2u + (uint32_t)grid) * NOISE_PY,
          zp = (_to_u(iz) * 2u + (uint32_t)grid) * NOISE_PZ;
#pragma GCC unroll 8
        for (int c = 0; c < 8; c++) {
            const int cx = c & 1, cy = (c >> 1) & 1, cz = c >> 2;
            F dx = fx - (float)cx, dy = fy - (float)cy, dz = fz - (float)cz;
            F a = r2 - (dx * dx + dy * dy + dz * dz);
            // Corners out of reach add exactly nothing, whatever the gradient
            // term makes of far-off coordinates (the sum is never -0, so
            // adding +0 leaves its bits alone); they are skipped outright,
            // per lane vector when no lane reaches them.
            auto live = a > 0.0f;
            if (!_any(live))
                continue;
            a *= a;
            U h = _hash(seed, xp + (uint32_t)cx * 2u * NOISE_PX, yp + (uint32_t)cy * 2u * NOISE_PY,
                        zp + (uint32_t)cz * 2u * NOISE_PZ);
            sum += _sel(live, a * a * _grad(h, dx, dy, dz), _splat<F>(0.0f));
        }
    }
    return sum * (1.0f / (WIDE ? NOISE_OS2S_PEAK : NOISE_OS2_PEAK));
}

// Nearest and second-nearest feature distances (in the distance function's
// own measure) and the hash of the nearest point's cell.
template <class F> struct noise_cell_hit_t {
    F f1, f2;
    typename lanes_t<F>::U cell;
};

template <int DIST, class F> NOISE_INLINE F _cell_distance(F dx, F dy, F dz)
{
    F sq = dx * dx + dy * dy + dz * dz;
    if (DIST == NOISE_DISTANCE_EUCLIDEAN || DIST == NOISE_DISTANCE_EUCLIDEAN_SQ)
        return sq; // Euclidean takes its root once, after the search
    F man = _abs(dx) + _abs(dy) + _abs(dz);
    return DIST == NOISE_DISTANCE_MANHATTAN ? man : man + sq;
}

// Euclidean distances find both nearest points among the 27 cells around the
// point's own. Manhattan and hybrid distances reach further: they search four
// cells per axis, two on the side of the cell the point is nearer to, which
// finds what a 5 x 5 x 5 search finds.
template <int DIST, class F> NOISE_INLINE noise_cell_hit_t<F> _cellular(uint32_t seed, float jitter, F x, F y, F z)
{
    typedef typename lanes_t<F>::U U;
    constexpr bool wide = DIST == NOISE_DISTANCE_MANHATTAN || DIST == NOISE_DISTANCE_HYBRID;
    constexpr int span = wide ? 4 : 3;
    auto ix = _floor_i(x), iy = _floor_i(y), iz = _floor_i(z);
    F fx = x - _to_f(ix), fy = y - _to_f(iy), fz = z - _to_f(iz);
    // First cell of the window per axis, relative to the point's own.
    F sx = _splat<F>(-1.0f), sy = _splat<F>(-1.0f), sz = _splat<F>(-1.0f);
    if constexpr (wide) {
        sx = _sel(fx < 0.5f, _splat<F>(-2.0f), sx);
        sy = _sel(fy < 0.5f, _splat<F>(-2.0f), sy);
        sz = _sel(fz < 0.5f, _splat<F>(-2.0f), sz);
    }
    const float reach = jitter * NOISE_CELL_JITTER * (2.0f / 1023.0f);
    const float base = 0.5f - jitter * NOISE_CELL_JITTER;
    U xp = _to_u(ix + _to_i(sx)) * NOISE_PX, yp = _to_u(iy + _to_i(sy)) * NOISE_PY,
      zp = _to_u(iz + _to_i(sz)) * NOISE_PZ;
    // Position of the window's first cell centre (before jitter) from the point.
    F ax = sx + base - fx, ay = sy + base - fy, az = sz + base - fz;
    F f1 = _splat<F>(1e30f), f2 = _splat<F>(1e30f);
    U cell = xp ^ xp;
#pragma GCC unroll 64
    for (int c = 0; c < span * span * span; c++) {
        const int cx = c % span, cy = (c / span) % span, cz = c / (span * span);
        U h = _hash(seed, xp + (uint32_t)cx * NOISE_PX, yp + (uint32_t)cy * NOISE_PY, zp + (uint32_t)cz * NOISE_PZ);
        // Three 10-bit fields of the hash place the point inside its cell.
        F jx = _to_f(_to_i(h & 1023u)) * reach, jy = _to_f(_to_i((h >> 10) & 1023u)) * reach,
          jz = _to_f(_to_i((h >> 20) & 1023u)) * reach;
        F dx = jx + (ax + (float)cx);
        F dy = jy + (ay + (float)cy);
        F dz = jz + (az + (float)cz);
        F d = _cell_distance<DIST>(dx, dy, dz);
        cell = _sel(d < f1, h, cell);
        f2 = _min(_max(d, f1), f2);
        f1 = _min(d, f1);
    }
    if (DIST == NOISE_DISTANCE_EUCLIDEAN) {
        f1 = _sqrt(f1);
        f2 = _sqrt(f2);
    }
    return {f1, f2, cell};
}

template <class F> NOISE_INLINE F _cell_return(noise_cellular_return_t kind, float scale, const noise_cell_hit_t<F> &hit)
{
    F a = hit.f1 * scale, b = hit.f2 * scale;
    switch (kind) {
    case NOISE_RETURN_CELL_VALUE:
        return _unit(_mix(hit.cell + 0x9e3779b9u));
    case NOISE_RETURN_DISTANCE2:
        return b - 1.0f;
    case NOISE_RETURN_DISTANCE2_ADD:
        return (a + b) * 0.5f - 1.0f;
    case NOISE_RETURN_DISTANCE2_SUB:
        return (b - a) - 1.0f;
    case NOISE_RETURN_DISTANCE2_MUL:
        return a * b * 0.5f - 1.0f;
    case NOISE_RETURN_DISTANCE2_DIV:
        return _sel(hit.f2 > 0.0f, 2.0f * hit.f1 / _max(hit.f2, _splat<F>(1e-30f)) - 1.0f, _splat<F>(-1.0f));
    default:
        return a - 1.0f;
    }
}

static inline float _cell_scale(const noise_t *n)
{
    uint32_t d = (uint32_t)n->cellular_distance_func < 4 ? (uint32_t)n->cellular_distance_func : 1;
    return 2.0f / g_cell_far[d];
}

template <class F> NOISE_INLINE F _cell_any(const noise_t *n, uint32_t seed, F x, F y, F z)
{
    float j = n->cellular_jitter_mod, s = _cell_scale(n);
    noise_cellular_return_t r = n->cellular_return_type;
    switch (n->cellular_distance_func) {
    case NOISE_DISTANCE_EUCLIDEAN: return _cell_return(r, s, _cellular<NOISE_DISTANCE_EUCLIDEAN>(seed, j, x, y, z));
    case NOISE_DISTANCE_MANHATTAN: return _cell_return(r, s, _cellular<NOISE_DISTANCE_MANHATTAN>(seed, j, x, y, z));
    case NOISE_DISTANCE_HYBRID: return _cell_return(r, s, _cellular<NOISE_DISTANCE_HYBRID>(seed, j, x, y, z));
    default: return _cell_return(r, s, _cellular<NOISE_DISTANCE_EUCLIDEAN_SQ>(seed, j, x, y, z));
    }
}

// One octave of the channel's type at one point or one lane vector.
template <class F> NOISE_INLINE F _base(const noise_t *n, uint32_t seed, const F &x, const F &y, const F &z)
{
    switch (n->noise_type) {
    case NOISE_TYPE_OPENSIMPLEX2S: return _opensimplex<1>(seed, x, y, z);
    case NOISE_TYPE_CELLULAR: return _cell_any(n, seed, x, y, z);
    case NOISE_TYPE_PERLIN: return _perlin(seed, x, y, z);
    case NOISE_TYPE_VALUE_CUBIC: return _value_cubic(seed, x, y, z);
    case NOISE_TYPE_VALUE: return _value(seed, x, y, z);
    default: return _opensimplex<0>(seed, x, y, z);
    }
}

// ------------------------------------------------------------------ fractal

static inline int32_t _octaves(const noise_t *n)
{
    int32_t o = n->octaves;
    return o < 1 ? 1 : (o > NOISE_OCTAVES_MAX ? NOISE_OCTAVES_MAX : o);
}

// First octave's amplitude: one over the sum of all octave amplitudes, so the
// layered sum stays within [-1, 1].
static float _bounding(const noise_t *n)
{
    float gain = fabsf(n->gain), amp = gain, sum = 1.0f;
    for (int32_t i = 1; i < _octaves(n); i++) {
        sum += amp;
        amp *= gain;
    }
    return 1.0f / sum;
}

template <class F> NOISE_INLINE F _ping_pong(F t)
{
    t -= _to_f(_floor_i(t * 0.5f)) * 2.0f;
    return _sel(t < 1.0f, t, 2.0f - t);
}

// One octave's value v folded into the running sum; returns the next weight
// factor (before the gain).
template <class F> NOISE_INLINE F _octave_add(const noise_t *n, F v, F amp, F *sum)
{
    const F one = _splat<F>(1.0f);
    switch (n->fractal_type) {
    case NOISE_FRACTAL_RIDGED: {
        F r = _abs(v);
        *sum += (r * -2.0f + 1.0f) * amp;
        return _lerp(one, 1.0f - r, _splat<F>(n->weighted_strength));
    }
    case NOISE_FRACTAL_PINGPONG: {
        F p = _ping_pong((v + 1.0f) * n->ping_pong_strength);
        *sum += (p - 0.5f) * 2.0f * amp;
        return _lerp(one, p, _splat<F>(n->weighted_strength));
    }
    default: {
        *sum += v * amp;
        F w = _min(v + 1.0f, _splat<F>(2.0f));
        return _lerp(one, w * 0.5f, _splat<F>(n->weighted_strength));
    }
    }
}

// Non-finite coordinates end as NaN or infinity in every kernel; they read 0.
template <class F> NOISE_INLINE F _clamp_unit(F v)
{
    v = _sel(v - v == 0.0f, v, _splat<F>(0.0f));
    return _max(_min(v, _splat<F>(1.0f)), _splat<F>(-1.0f));
}

static inline bool _layered(const noise_t *n)
{
    return n->fractal_type == NOISE_FRACTAL_FBM || n->fractal_type == NOISE_FRACTAL_RIDGED ||
           n->fractal_type == NOISE_FRACTAL_PINGPONG;
}

// Frequency, then the OpenSimplex lattice transform: a half turn about the
// main diagonal, which stands the lattice's diagonal upright.
template <class F> NOISE_INLINE void _transform(const noise_t *n, F *x, F *y, F *z)
{
    *x *= n->frequency;
    *y *= n->frequency;
    *z *= n->frequency;
    // Any type number that is not one of the other four samples as
    // OpenSimplex2, so it takes its transform too.
    bool other = n->noise_type == NOISE_TYPE_CELLULAR || n->noise_type == NOISE_TYPE_PERLIN ||
                 n->noise_type == NOISE_TYPE_VALUE_CUBIC || n->noise_type == NOISE_TYPE_VALUE;
    if (!other) {
        F r = (*x + *y + *z) * (2.0f / 3.0f);
        *x = r - *x;
        *y = r - *y;
        *z = r - *z;
    }
}

// Mask of points whose coordinates are all finite.
template <class F> NOISE_INLINE auto _finite(const F &x, const F &y, const F &z)
{
    return (x - x == 0.0f) & (y - y == 0.0f) & (z - z == 0.0f);
}

// The whole sample at offset coordinates: transform, octaves, clamp. A point
// whose coordinates stop being finite in any octave reads 0, the same in
// either lane width whatever the kernels make of it.
template <class F> NOISE_INLINE F _sample(const noise_t *n, const F &px, const F &py, const F &pz)
{
    F x = px, y = py, z = pz;
    _transform(n, &x, &y, &z);
    uint32_t seed = (uint32_t)n->seed;
    auto ok = _finite(x, y, z);
    if (!_layered(n))
        return _sel(ok, _clamp_unit(_base(n, seed, x, y, z)), _splat<F>(0.0f));
    int32_t octaves = _octaves(n);
    F amp = _splat<F>(_bounding(n)), sum = _splat<F>(0.0f);
    for (int32_t o = 0; o < octaves; o++) {
        if (o > 0)
            ok = ok & _finite(x, y, z);
        F v = _base(n, seed + (uint32_t)o, x, y, z);
        amp *= _octave_add(n, v, amp, &sum) * n->gain;
        x *= n->lacunarity;
        y *= n->lacunarity;
        z *= n->lacunarity;
    }
    return _sel(ok, _clamp_unit(sum), _splat<F>(0.0f));
}

// Eight points at a time; each kernel sees one noise type, so the type switch
// is hoisted out of the lane loop.
template <int TYPE>
NOISE_INLINE void _block_typed(const noise_t *n, const vf *x, const vf *y, const vf *z, size_t vectors, vf *out)
{
    noise_t fixed = *n;
    fixed.noise_type = (noise_type_t)TYPE;
    for (size_t i = 0; i < vectors; i++)
        out[i] = _sample(&fixed, x[i], y[i], z[i]);
}

typedef void (*noise_block_fn)(const noise_t *n, const vf *x, const vf *y, const vf *z, size_t vectors, vf *out);

// One AVX2 and one plain copy of each batch kernel, picked on first use. Not
// by the loader (target clones): a test build's shared engine would run the
// resolvers while relocating, before the sanitizer runtimes they call exist.
// The ThreadSanitizer builds keep the plain copy only.
#if defined(__SANITIZE_THREAD__)
#define _NOISE_KERNEL(name, type)                                                                         \
    static void name##_plain(const noise_t *n, const vf *x, const vf *y, const vf *z, size_t v, vf *out) \
    {                                                                                                     \
        _block_typed<type>(n, x, y, z, v, out);                                                           \
    }                                                                                                     \
    static const noise_block_fn name##_avx2 = name##_plain;
#else
#define _NOISE_KERNEL(name, type)                                                                         \
    static void name##_plain(const noise_t *n, const vf *x, const vf *y, const vf *z, size_t v, vf *out) \
    {                                                                                                     \
        _block_typed<type>(n, x, y, z, v, out);                                                           \
    }                                                                                                     \
    __attribute__((target("avx2"))) static void name##_avx2(const noise_t *n, const vf *x, const vf *y,   \
                                                            const vf *z, size_t v, vf *out)               \
    {                                                                                                     \
        _block_typed<type>(n, x, y, z, v, out);                                                           \
    }
#endif

_NOISE_KERNEL(_block_os2, NOISE_TYPE_OPENSIMPLEX2)
_NOISE_KERNEL(_block_os2s, NOISE_TYPE_OPENSIMPLEX2S)
_NOISE_KERNEL(_block_cellular, NOISE_TYPE_CELLULAR)
_NOISE_KERNEL(_block_perlin, NOISE_TYPE_PERLIN)
_NOISE_KERNEL(_block_value_cubic, NOISE_TYPE_VALUE_CUBIC)
_NOISE_KERNEL(_block_value, NOISE_TYPE_VALUE)

static bool _noise_wide(void)
{
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

static noise_block_fn _block_fn(const noise_t *n)
{
    const bool wide = _noise_wide();
    switch (n->noise_type) {
    case NOISE_TYPE_OPENSIMPLEX2S: return wide ? _block_os2s_avx2 : _block_os2s_plain;
    case NOISE_TYPE_CELLULAR: return wide ? _block_cellular_avx2 : _block_cellular_plain;
    case NOISE_TYPE_PERLIN: return wide ? _block_perlin_avx2 : _block_perlin_plain;
    case NOISE_TYPE_VALUE_CUBIC: return wide ? _block_value_cubic_avx2 : _block_value_cubic_plain;
    case NOISE_TYPE_VALUE: return wide ? _block_value_avx2 : _block_value_plain;
    default: return wide ? _block_os2_avx2 : _block_os2_plain;
    }
}

// A block of up to NOISE_BLOCK offset points in lane order; lanes past count
// are filled with the last point and dropped.
struct noise_block_t {
    vf x[NOISE_VECTORS], y[NOISE_VECTORS], z[NOISE_VECTORS], out[NOISE_VECTORS];
};

static void _block_run(const noise_t *n, noise_block_t *b, size_t count, float *out)
{
    for (size_t i = count; i < (count + NOISE_LANES - 1) / NOISE_LANES * NOISE_LANES; i++) {
        b->x[i / NOISE_LANES][i % NOISE_LANES] = b->x[(count - 1) / NOISE_LANES][(count - 1) % NOISE_LANES];
        b->y[i / NOISE_LANES][i % NOISE_LANES] = b->y[(count - 1) / NOISE_LANES][(count - 1) % NOISE_LANES];
        b->z[i / NOISE_LANES][i % NOISE_LANES] = b->z[(count - 1) / NOISE_LANES][(count - 1) % NOISE_LANES];
    }
    size_t vectors = (count + NOISE_LANES - 1) / NOISE_LANES;
    _block_fn(n)(n, b->x, b->y, b->z, vectors, b->out);
    memcpy(out, b->out, count * sizeof(float));
}

// ---------------------------------------------------------------- channels

// Seed-dependent origin shift in x and z, so worlds with different seeds do
// not share the noise origin.
static void _offsets(const noise_t *n, float *ox, float *oz)
{
    uint64_t s = (uint64_t)(uint32_t)n->seed;
    uint64_t hx = (s + 0x243f6a8885a308d3ull) * 0x9e3779b97f4a7c15ull;
    uint64_t hz = (s + 0x13198a2e03707344ull) * 0x9e3779b97f4a7c15ull;
    *ox = (float)((hx ^ (hx >> 32)) & 0xffffu) + 0.37f;
    *oz = (float)((hz ^ (hz >> 32)) & 0xffffu) + 0.37f;
}

double _noise_num(const json_value_t *configuration, const char *key, double fallback)
{
    double value = 0;
    return json_member_number(configuration, key, &value) ? value : fallback;
}

static bool _text_is(const json_value_t *configuration, const char *key, const char *text)
{
    const char *value = json_member_string(configuration, key);
    return value && strcmp(value, text) == 0;
}

// Truncation held inside the int32 range.
static int32_t _truncate_i32(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return (int32_t)-2147483647 - 1;
    return (int32_t)v;
}

noise_t *noise_create(const json_value_t *configuration, uint64_t seed)
{
    if (!configuration)
        return NULL;
    noise_t *n = (noise_t *)mem_calloc_q(1, sizeof(noise_t));
    if (!n)
        return NULL;
    const json_value_t *c = configuration->IsObject() ? configuration : NULL;
    n->seed = (int32_t)(uint32_t)seed;
    n->frequency = json_to_f32(_noise_num(c, "frequency", 0.01));
    n->noise_type = NOISE_TYPE_OPENSIMPLEX2;
    if (_text_is(c, "noise_type", "OpenSimplex2S"))
        n->noise_type = NOISE_TYPE_OPENSIMPLEX2S;
    else if (_text_is(c, "noise_type", "Cellular"))
        n->noise_type = NOISE_TYPE_CELLULAR;
    else if (_text_is(c, "noise_type", "Perlin"))
        n->noise_type = NOISE_TYPE_PERLIN;
    else if (_text_is(c, "noise_type", "ValueCubic"))
        n->noise_type = NOISE_TYPE_VALUE_CUBIC;
    else if (_text_is(c, "noise_type", "Value"))
        n->noise_type = NOISE_TYPE_VALUE;
    n->rotation_type_3d = NOISE_ROTATION_NONE;
    n->fractal_type = NOISE_FRACTAL_NONE;
    if (_text_is(c, "fractal_type", "FBm"))
        n->fractal_type = NOISE_FRACTAL_FBM;
    else if (_text_is(c, "fractal_type", "Ridged"))
        n->fractal_type = NOISE_FRACTAL_RIDGED;
    else if (_text_is(c, "fractal_type", "PingPong"))
        n->fractal_type = NOISE_FRACTAL_PINGPONG;
    n->octaves = _truncate_i32(_noise_num(c, "octaves", 3));
    n->lacunarity = json_to_f32(_noise_num(c, "lacunarity", 2));
    n->gain = json_to_f32(_noise_num(c, "gain", 0.5));
    n->weighted_strength = 0.0f;
    n->ping_pong_strength = 2.0f;
    n->cellular_distance_func = NOISE_DISTANCE_EUCLIDEAN_SQ;
    if (_text_is(c, "cellular_distance", "Euclidean"))
        n->cellular_distance_func = NOISE_DISTANCE_EUCLIDEAN;
    else if (_text_is(c, "cellular_distance", "Manhattan"))
        n->cellular_distance_func = NOISE_DISTANCE_MANHATTAN;
    else if (_text_is(c, "cellular_distance", "Hybrid"))
        n->cellular_distance_func = NOISE_DISTANCE_HYBRID;
    n->cellular_return_type = NOISE_RETURN_DISTANCE;
    static const struct {
        const char *name;
        noise_cellular_return_t kind;
    } returns[] = {
        {"CellValue", NOISE_RETURN_CELL_VALUE},         {"Distance2", NOISE_RETURN_DISTANCE2},
        {"Distance2Add", NOISE_RETURN_DISTANCE2_ADD}, {"Distance2Sub", NOISE_RETURN_DISTANCE2_SUB},
        {"Distance2Mul", NOISE_RETURN_DISTANCE2_MUL}, {"Distance2Div", NOISE_RETURN_DISTANCE2_DIV},
    };
    for (const auto &r : returns)
        if (_text_is(c, "cellular_return", r.name))
            n->cellular_return_type = r.kind;
    n->cellular_jitter_mod = json_to_f32(_noise_num(c, "cellular_jitter", 1));
    n->domain_warp_type = NOISE_WARP_OPENSIMPLEX2;
    n->domain_warp_amp = 1.0f;
    return n;
}

void noise_destroy(noise_t *channel) { mem_free_q(channel); }

float noise_get(const noise_t *channel, float x, float y, float z)
{
    if (!channel)
        return 0.0f;
    float ox, oz;
    _offsets(channel, &ox, &oz);
    return _sample(channel, x + ox, y, z + oz);
}

void noise_get_many(const noise_t *channel, const float *x, const float *y, const float *z, size_t count, float *out)
{
    if (!channel) {
        memset(out, 0, count * sizeof(float));
        return;
    }
    float ox, oz;
    _offsets(channel, &ox, &oz);
    noise_block_t b;
    for (size_t start = 0; start < count; start += NOISE_BLOCK) {
        size_t m = count - start < NOISE_BLOCK ? count - start : NOISE_BLOCK;
        for (size_t i = 0; i < m; i++) {
            b.x[i / NOISE_LANES][i % NOISE_LANES] = x[start + i] + ox;
            b.y[i / NOISE_LANES][i % NOISE_LANES] = y[start + i];
            b.z[i / NOISE_LANES][i % NOISE_LANES] = z[start + i] + oz;
        }
        _block_run(channel, &b, m, out + start);
    }
}

void noise_get_plane(const noise_t *channel, float x0, float y, float z0, uint32_t nx, uint32_t nz, float *out)
{
    size_t count = (size_t)nx * nz;
    if (!channel) {
        memset(out, 0, count * sizeof(float));
        return;
    }
    float ox, oz;
    _offsets(channel, &ox, &oz);
    noise_block_t b;
    for (size_t start = 0; start < count; start += NOISE_BLOCK) {
        size_t m = count - start < NOISE_BLOCK ? count - start : NOISE_BLOCK;
        for (size_t i = 0; i < m; i++) {
            size_t k = start + i;
            b.x[i / NOISE_LANES][i % NOISE_LANES] = (x0 + (float)(uint32_t)(k % nx)) + ox;
            b.y[i / NOISE_LANES][i % NOISE_LANES] = y;
            b.z[i / NOISE_LANES][i % NOISE_LANES] = (z0 + (float)(uint32_t)(k / nx)) + oz;
        }
        _block_run(channel, &b, m, out + start);
    }
}

void noise_get_column(const noise_t *channel, float x, float z, float y0, uint32_t count, float *out)
{
    if (!channel) {
        memset(out, 0, count * sizeof(float));
        return;
    }
    float ox, oz;
    _offsets(channel, &ox, &oz);
    noise_block_t b;
    for (uint32_t start = 0; start < count; start += NOISE_BLOCK) {
        uint32_t m = count - start < NOISE_BLOCK ? count - start : NOISE_BLOCK;
        for (uint32_t i = 0; i < m; i++) {
            b.x[i / NOISE_LANES][i % NOISE_LANES] = x + ox;
            b.y[i / NOISE_LANES][i % NOISE_LANES] = y0 + (float)(start + i);
            b.z[i / NOISE_LANES][i % NOISE_LANES] = z + oz;
        }
        _block_run(channel, &b, m, out + start);
    }
}

void noise_get_column_cells(const noise_t *channel, float x, float z, float y0, uint64_t cells, float *out)
{
    if (!channel) {
        for (uint64_t m = cells; m; m &= m - 1)
            out[__builtin_ctzll(m)] = 0.0f;
        return;
    }
    float ox, oz;
    _offsets(channel, &ox, &oz);
    noise_block_t b;
    uint8_t at[64];
    float got[64];
    uint32_t count = 0;
    for (uint64_t m = cells; m; m &= m - 1) {
        const uint32_t k = (uint32_t)__builtin_ctzll(m);
        b.x[count / NOISE_LANES][count % NOISE_LANES] = x + ox;
        b.y[count / NOISE_LANES][count % NOISE_LANES] = y0 + (float)k;
        b.z[count / NOISE_LANES][count % NOISE_LANES] = z + oz;
        at[count++] = (uint8_t)k;
    }
    if (count == 0)
        return;
    _block_run(channel, &b, count, got);
    for (uint32_t i = 0; i < count; i++)
        out[at[i]] = got[i];
}
