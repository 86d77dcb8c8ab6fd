// Chunk index packing: whole vectors for widths 1, 2, 4, 8 and 16, eight
// indices (width bytes) per step for the others. Every form writes the same
// bytes; the wider ones only take fewer steps.
#include "world/chunk_pack.h"

#include <immintrin.h>

#include <cstring>

#include "world/chunk.h"

// The attribute lets one function use wider instructions than the rest of the build is compiled
// for. A function marked with it faults on a processor without them, so it is called only after
// ck_indices_form has named its form.
#define CK_AVX2 __attribute__((target("avx2")))
#define CK_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// The widest form the dispatchers may pick. It starts at the top, so the hardware alone decides
// until someone lowers it. Relaxed atomics are enough: no other data hangs on the value, and a
// thread that still sees the old cap writes the same bytes through another form.
static uint32_t g_ck_form_cap = CK_PACK_AVX512;

// Tests the widest form first and falls back to SSE2, which every x86-64 processor has. The static
// local is computed once, on the first call, and later calls only read it.
static uint32_t _ck_form_hardware(void) {
    static const uint32_t form = __builtin_cpu_supports("avx512bw") ? CK_PACK_AVX512
                                 : __builtin_cpu_supports("avx2")   ? CK_PACK_AVX2
                                                                    : CK_PACK_SSE2;
    return form;
}

// Swaps in a new cap and returns the previous one, so a caller can put it back afterwards. A cap
// above what the hardware supports has no effect, since ck_indices_form takes the smaller of the
// two.
uint32_t ck_indices_form_cap(uint32_t form) {
    return __atomic_exchange_n(&g_ck_form_cap, form, __ATOMIC_RELAXED);
}

// The smaller of cap and hardware is a form that is both allowed and supported. This relies on the
// CK_PACK values rising with vector width, SSE2 lowest and AVX512 highest.
uint32_t ck_indices_form(void) {
    uint32_t cap = __atomic_load_n(&g_ck_form_cap, __ATOMIC_RELAXED), hardware = _ck_form_hardware();
    return cap < hardware ? cap : hardware;
}

// The smallest width, from 1 to 16, whose 2^width values cover indices 0 to count - 1. Counts 0, 1
// and 2 give 1, 4 gives 2, 5 gives 3, 256 gives 8 and 257 gives 9. A count above 65536 stops at
// 16, the size of an index.
uint32_t ck_bit_width(uint32_t count) {
    uint32_t width = 1;
    while (width < 16 && (1u << width) < count) width++;
    return width;
}

// Folds the per-lane maxima of a vector into one value, the last step of the unpackers that keep a
// running byte maximum.
static uint16_t _ck_bytes_max(const uint8_t *bytes, uint32_t n) {
    uint8_t top = 0;
    for (uint32_t i = 0; i < n; i++) top = bytes[i] > top ? bytes[i] : top;
    return top;
}

// One bit per cell: the low bit of each index goes to the sign, then to a mask.

static void _ck_pack1_sse2(const uint16_t *in, uint8_t *out) {
    // The shift by 15 leaves each lane 0 or 0x8000, dropping the higher bits of the index: 3
    // becomes 0x8000 and 2 becomes 0. The signed pack saturates 0x8000 to 0x80, so the sign
    // survives in the byte and movemask puts cell i + k at bit k.
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 16) {
        __m128i a = _mm_slli_epi16(_mm_loadu_si128((const __m128i *)(in + i)), 15);
        __m128i b = _mm_slli_epi16(_mm_loadu_si128((const __m128i *)(in + i + 8)), 15);
        uint16_t bits = (uint16_t)_mm_movemask_epi8(_mm_packs_epi16(a, b));
        // Sixteen cells fill two bytes. Stored little-endian, cells i to i + 7 land in the first
        // byte, lowest cell in the lowest bit.
        memcpy(out + i / 8, &bits, 2);
    }
}

CK_AVX2 static void _ck_pack1_avx2(const uint16_t *in, uint8_t *out) {
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        __m256i a = _mm256_slli_epi16(_mm256_loadu_si256((const __m256i *)(in + i)), 15);
        __m256i b = _mm256_slli_epi16(_mm256_loadu_si256((const __m256i *)(in + i + 16)), 15);
        // packs works within 128-bit halves; the permute puts the quarters back in order.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8);
        uint32_t bits = (uint32_t)_mm256_movemask_epi8(packed);
        memcpy(out + i / 8, &bits, 4);
    }
}

CK_AVX512 static void _ck_pack1_avx512(const uint16_t *in, uint8_t *out) {
    const __m512i one = _mm512_set1_epi16(1);
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        // The test yields one mask bit per 16-bit lane in lane order, so this form needs neither
        // the shift, the pack nor the permute.
        uint32_t bits = _mm512_test_epi16_mask(_mm512_loadu_si512(in + i), one);
        memcpy(out + i / 8, &bits, 4);
    }
}

// Each index is a 0/1 lane: the stream's bits spread over the lanes, tested.
static uint16_t _ck_unpack1_sse2(const uint8_t *in, uint16_t *out) {
    // low picks stream bits 0 to 7 and high picks bits 8 to 15, one bit per lane. Two selectors
    // are needed because an SSE2 vector holds only eight indices.
    const __m128i low = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128), high = _mm_slli_epi16(low, 8);
    // With indices of 0 or 1 the largest is 1 exactly when some stream bit is set, so OR-ing the
    // words replaces a lane maximum.
    uint32_t any = 0;
    for (uint32_t b = 0; b < CHUNK_CELLS / 8; b += 2) {
        uint16_t bits;
        memcpy(&bits, in + b, 2);
        any |= bits;
        __m128i v = _mm_set1_epi16((short)bits);
        // A lane whose bit is set compares equal and becomes 0xffff, which the shift by 15 turns
        // into 1; the others stay 0. For bits 0x0005, lanes 0 and 2 get 1.
        _mm_storeu_si128((__m128i *)(out + b * 8), _mm_srli_epi16(_mm_cmpeq_epi16(_mm_and_si128(v, low), low), 15));
        _mm_storeu_si128((__m128i *)(out + b * 8 + 8),
                         _mm_srli_epi16(_mm_cmpeq_epi16(_mm_and_si128(v, high), high), 15));
    }
    return any != 0;
}

CK_AVX2 static uint16_t _ck_unpack1_avx2(const uint8_t *in, uint16_t *out) {
    // Sixteen lanes take a whole 16-bit word of the stream at once, so one selector does the work
    // of low and high in the SSE2 form.
    const __m256i select = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                             (short)0x8000);
    uint32_t any = 0;
    for (uint32_t b = 0; b < CHUNK_CELLS / 8; b += 2) {
        uint16_t bits;
        memcpy(&bits, in + b, 2);
        any |= bits;
        __m256i v = _mm256_set1_epi16((short)bits);
        _mm256_storeu_si256((__m256i *)(out + b * 8),
                            _mm256_srli_epi16(_mm256_cmpeq_epi16(_mm256_and_si256(v, select), select), 15));
    }
    return any != 0;
}

CK_AVX512 static uint16_t _ck_unpack1_avx512(const uint8_t *in, uint16_t *out) {
    uint32_t any = 0;
    for (uint32_t b = 0; b < CHUNK_CELLS / 8; b += 4) {
        uint32_t bits;
        memcpy(&bits, in + b, 4);
        any |= bits;
        // The stream word serves directly as the lane mask: lanes with a set bit get 1 and the
        // rest are zeroed.
        _mm512_storeu_si512(out + b * 8, _mm512_maskz_set1_epi16(bits, 1));
    }
    return any != 0;
}

// One byte per cell: the low byte of each index.

static void _ck_pack8_sse2(const uint16_t *in, uint8_t *out) {
    // The unsigned pack saturates instead of truncating, so the high byte must go first. Unmasked,
    // 0x0101 would pack to 255; masked, it packs to 1.
    const __m128i low = _mm_set1_epi16(0xff);
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 16) {
        __m128i a = _mm_and_si128(_mm_loadu_si128((const __m128i *)(in + i)), low);
        __m128i b = _mm_and_si128(_mm_loadu_si128((const __m128i *)(in + i + 8)), low);
        _mm_storeu_si128((__m128i *)(out + i), _mm_packus_epi16(a, b));
    }
}

CK_AVX2 static void _ck_pack8_avx2(const uint16_t *in, uint8_t *out) {
    const __m256i low = _mm256_set1_epi16(0xff);
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        __m256i a = _mm256_and_si256(_mm256_loadu_si256((const __m256i *)(in + i)), low);
        __m256i b = _mm256_and_si256(_mm256_loadu_si256((const __m256i *)(in + i + 16)), low);
        // The pack leaves the quarters in the order a low, b low, a high, b high. The 0xd8 permute
        // swaps the middle two; without it cells 8 to 15 and 16 to 23 of each step would trade
        // places.
        _mm256_storeu_si256((__m256i *)(out + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8));
    }
}

// The zero-masked narrowing: GCC's header leaves the unmasked one's filler
// uninitialised and warns.
CK_AVX512 static void _ck_pack8_avx512(const uint16_t *in, uint8_t *out) {
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        // This narrowing truncates and keeps lane order, so no mask against 0xff and no permute
        // are needed.
        __m256i bytes = _mm512_maskz_cvtepi16_epi8(0xffffffffu, _mm512_loadu_si512(in + i));
        _mm256_storeu_si256((__m256i *)(out + i), bytes);
    }
}

static uint16_t _ck_unpack8_sse2(const uint8_t *in, uint16_t *out) {
    const __m128i zero = _mm_setzero_si128();
    __m128i top = zero;
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + i));
        top = _mm_max_epu8(top, v);
        // Interleaving with zero makes each byte the low half of a 16-bit index with a zero high
        // half.
        _mm_storeu_si128((__m128i *)(out + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128((__m128i *)(out + i + 8), _mm_unpackhi_epi8(v, zero));
    }
    uint8_t lanes[16];
    _mm_storeu_si128((__m128i *)lanes, top);
    return _ck_bytes_max(lanes, 16);
}

CK_AVX2 static uint16_t _ck_unpack8_avx2(const uint8_t *in, uint16_t *out) {
    __m256i top = _mm256_setzero_si256();
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(in + i));
        top = _mm256_max_epu8(top, v);
        // Each half is widened in lane order on its own. An AVX2 unpack would work within 128-bit
        // halves and leave the cells out of order.
        _mm256_storeu_si256((__m256i *)(out + i), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256((__m256i *)(out + i + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    }
    uint8_t lanes[32];
    _mm256_storeu_si256((__m256i *)lanes, top);
    return _ck_bytes_max(lanes, 32);
}

CK_AVX512 static uint16_t _ck_unpack8_avx512(const uint8_t *in, uint16_t *out) {
    __m256i top = _mm256_setzero_si256();
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(in + i));
        top = _mm256_max_epu8(top, v);
        _mm512_storeu_si512(out + i, _mm512_cvtepu8_epi16(v));
    }
    uint8_t lanes[32];
    _mm256_storeu_si256((__m256i *)lanes, top);
    return _ck_bytes_max(lanes, 32);
}

// Two and four bits per cell: indices are summed into bytes by multiply-add
// (x0 + 4 x1, then pairs of those + 16 x), and split again by shifts and masks.

static void _ck_pack2_sse2(const uint16_t *in, uint8_t *out) {
    // Multiply-add weighs the even lane by the low word of the constant and the odd lane by the
    // high word. Indices 1, 2, 3, 0 give pairs 1 + 4 * 2 = 9 and 3 + 4 * 0 = 3, then 9 + 16 * 3 =
    // 57, or 0x39: two bits per cell, first cell lowest.
    const __m128i low = _mm_set1_epi16(3), by4 = _mm_set1_epi32(0x00040001), by16 = _mm_set1_epi32(0x00100001);
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 64) {
        __m128i pairs[8];
        for (uint32_t k = 0; k < 8; k++)
            pairs[k] = _mm_madd_epi16(_mm_and_si128(_mm_loadu_si128((const __m128i *)(in + i + 8 * k)), low), by4);
        __m128i quads[4];
        for (uint32_t k = 0; k < 4; k++)
            quads[k] = _mm_madd_epi16(_mm_packs_epi32(pairs[2 * k], pairs[2 * k + 1]), by16);
        // Masked indices keep pairs at 15 or less and quads at 255 or less, so none of the
        // saturating packs changes a value; they only narrow it.
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(quads[0], quads[1]), _mm_packs_epi32(quads[2], quads[3]));
        _mm_storeu_si128((__m128i *)(out + i / 4), bytes);
    }
}

static void _ck_pack4_sse2(const uint16_t *in, uint8_t *out) {
    // Four-bit indices need a single round: x0 + 16 x1 is already a full byte. Indices 5 and 10
    // give 165, or 0xa5.
    const __m128i low = _mm_set1_epi16(15), by16 = _mm_set1_epi32(0x00100001);
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 32) {
        __m128i pairs[4];
        for (uint32_t k = 0; k < 4; k++)
            pairs[k] = _mm_madd_epi16(_mm_and_si128(_mm_loadu_si128((const __m128i *)(in + i + 8 * k)), low), by16);
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(pairs[0], pairs[1]), _mm_packs_epi32(pairs[2], pairs[3]));
        _mm_storeu_si128((__m128i *)(out + i / 2), bytes);
    }
}

// Widens 16 byte indices to the 16 u16 at out.
static inline void _ck_store_widened(uint16_t *out, __m128i bytes) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128((__m128i *)(out + 8), _mm_unpackhi_epi8(bytes, zero));
}

static uint16_t _ck_unpack2_sse2(const uint8_t *in, uint16_t *out) {
    const __m128i low = _mm_set1_epi8(3);
    __m128i top = _mm_setzero_si128();
    for (uint32_t b = 0; b < CHUNK_CELLS / 4; b += 16, out += 64) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + b));
        // SSE2 has no byte shift, so 16-bit lanes are shifted and bits from the upper byte spill
        // into the lower one. The mask removes them. Afterwards f0 to f3 hold the first to fourth
        // cell of every stream byte.
        __m128i f0 = _mm_and_si128(v, low), f1 = _mm_and_si128(_mm_srli_epi16(v, 2), low);
        __m128i f2 = _mm_and_si128(_mm_srli_epi16(v, 4), low), f3 = _mm_and_si128(_mm_srli_epi16(v, 6), low);
        top = _mm_max_epu8(top, _mm_max_epu8(_mm_max_epu8(f0, f1), _mm_max_epu8(f2, f3)));
        // Two interleaves restore cell order: first f0 with f1 and f2 with f3 by bytes, then those
        // pairs by 16-bit units. Byte 0x39 splits into 1, 2, 3, 0 and comes out in that order.
        __m128i a_lo = _mm_unpacklo_epi8(f0, f1), a_hi = _mm_unpackhi_epi8(f0, f1);
        __m128i b_lo = _mm_unpacklo_epi8(f2, f3), b_hi = _mm_unpackhi_epi8(f2, f3);
        // Each store covers four stream bytes, sixteen cells, so the low halves must go out before
        // the high ones.
        _ck_store_widened(out, _mm_unpacklo_epi16(a_lo, b_lo));
        _ck_store_widened(out + 16, _mm_unpackhi_epi16(a_lo, b_lo));
        _ck_store_widened(out + 32, _mm_unpacklo_epi16(a_hi, b_hi));
        _ck_store_widened(out + 48, _mm_unpackhi_epi16(a_hi, b_hi));
    }
    uint8_t lanes[16];
    _mm_storeu_si128((__m128i *)lanes, top);
    return _ck_bytes_max(lanes, 16);
}

static uint16_t _ck_unpack4_sse2(const uint8_t *in, uint16_t *out) {
    const __m128i low = _mm_set1_epi8(15);
    __m128i top = _mm_setzero_si128();
    for (uint32_t b = 0; b < CHUNK_CELLS / 2; b += 16, out += 32) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + b));
        // As in the two-bit form, the mask clears what the 16-bit shift brings over from the
        // neighbouring byte. One interleave then puts low and high nibbles back in cell order.
        __m128i f0 = _mm_and_si128(v, low), f1 = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        top = _mm_max_epu8(top, _mm_max_epu8(f0, f1));
        _ck_store_widened(out, _mm_unpacklo_epi8(f0, f1));
        _ck_store_widened(out + 16, _mm_unpackhi_epi8(f0, f1));
    }
    uint8_t lanes[16];
    _mm_storeu_si128((__m128i *)lanes, top);
    return _ck_bytes_max(lanes, 16);
}

// Two bytes per cell: the stream is the indices as they lie in memory.

static uint16_t _ck_unpack16_sse2(const uint8_t *in, uint16_t *out) {
    // No unsigned 16-bit max before SSE4.1: flip the sign bit and compare signed.
    const __m128i flip = _mm_set1_epi16((short)0x8000);
    // In flipped form 0x8000 stands for index 0, the smallest signed value. Starting from plain
    // zero would report at least 0x8000 for every stream.
    __m128i top = flip;
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + 2 * i));
        top = _mm_max_epi16(top, _mm_xor_si128(v, flip));
        _mm_storeu_si128((__m128i *)(out + i), v);
    }
    uint16_t lanes[8], largest = 0;
    _mm_storeu_si128((__m128i *)lanes, _mm_xor_si128(top, flip));
    for (uint16_t lane : lanes) largest = lane > largest ? lane : largest;
    return largest;
}

CK_AVX2 static uint16_t _ck_unpack16_avx2(const uint8_t *in, uint16_t *out) {
    __m256i top = _mm256_setzero_si256();
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 16) {
        __m256i v = _mm256_loadu_si256((const __m256i *)(in + 2 * i));
        top = _mm256_max_epu16(top, v);
        _mm256_storeu_si256((__m256i *)(out + i), v);
    }
    uint16_t lanes[16], largest = 0;
    _mm256_storeu_si256((__m256i *)lanes, top);
    for (uint16_t lane : lanes) largest = lane > largest ? lane : largest;
    return largest;
}

// Other widths: eight indices make exactly width bytes. Steps read and write
// 16 bytes straight from and to the stream (a step's spare bytes are the next
// step's, rewritten by it), and only the last few steps, whose 16 bytes would
// run past the end, go through a copy.

__extension__ typedef unsigned __int128 ck_u128_t;

// Packs eight indices with the first in the lowest bits, cutting each to W bits. For W = 3,
// indices 5 and 6 start as 5 + 6 * 8 = 53. The widest use, W = 15, takes 120 bits, so a group fits
// in 128. The cast comes before the shift because shifts pass 32 bits.
template <uint32_t W> static inline ck_u128_t _ck_group_gather(const uint16_t *in) {
    constexpr uint32_t mask = (1u << W) - 1;
    ck_u128_t v = 0;
    for (uint32_t k = 0; k < 8; k++) v |= (ck_u128_t)(in[k] & mask) << (k * W);
    return v;
}

// The reverse of _ck_group_gather, also returning the largest of the eight. It looks only at the
// low 8 * W bits, so the caller may leave bytes of the next group above them.
template <uint32_t W> static inline uint32_t _ck_group_spread(ck_u128_t v, uint16_t *out) {
    constexpr uint32_t mask = (1u << W) - 1;
    uint32_t largest = 0;
    for (uint32_t k = 0; k < 8; k++) {
        uint32_t index = (uint32_t)(v >> (k * W)) & mask;
        out[k] = (uint16_t)index;
        largest = index > largest ? index : largest;
    }
    return largest;
}

template <uint32_t W> static void _ck_pack_groups(const uint16_t *in, uint8_t *out) {
    // The last ceil(16 / W) groups are kept out of the 16-byte loop. For W = 3 that is 6 groups,
    // 18 bytes, so even the last direct step ends before the stream does.
    constexpr uint32_t groups = CHUNK_CELLS / 8, direct = groups - (16 + W - 1) / W;
    uint32_t g = 0;
    for (; g < direct; g++, in += 8, out += W) {
        ck_u128_t v = _ck_group_gather<W>(in);
        // The bytes past the first W are zeros that later steps overwrite. Groups must therefore
        // go in rising order; a descending loop would wipe finished ones.
        memcpy(out, &v, 16);
    }
    for (; g < groups; g++, in += 8, out += W) {
        ck_u128_t v = _ck_group_gather<W>(in);
        // Copies just the W bytes the group owns, the low ones of v on a little-endian machine, so
        // nothing is written past the end of out.
        memcpy(out, &v, W);
    }
}

template <uint32_t W> static uint16_t _ck_unpack_groups(const uint8_t *in, uint16_t *out) {
    constexpr uint32_t groups = CHUNK_CELLS / 8, direct = groups - (16 + W - 1) / W;
    uint32_t largest = 0, g = 0;
    for (; g < direct; g++, in += W, out += 8) {
        ck_u128_t v;
        memcpy(&v, in, 16);
        uint32_t top = _ck_group_spread<W>(v, out);
        largest = top > largest ? top : largest;
    }
    for (; g < groups; g++, in += W, out += 8) {
        // Only W bytes are copied in below, so zeroing first keeps the rest of the value defined.
        ck_u128_t v = 0;
        memcpy(&v, in, W);
        uint32_t top = _ck_group_spread<W>(v, out);
        largest = top > largest ? top : largest;
    }
    return (uint16_t)largest;
}

// Reads CHUNK_CELLS indices and writes CHUNK_CELLS * width / 8 bytes. An index too large for the
// width silently loses its high bits, so the width should come from a count that covers them all,
// as ck_bit_width gives. The group width is a template argument, hence one case per width.
void ck_indices_pack(const uint16_t *indices, uint32_t width, uint8_t *out) {
    uint32_t form = ck_indices_form();
    switch (width) {
    case 1:
        if (form == CK_PACK_AVX512) return _ck_pack1_avx512(indices, out);
        if (form == CK_PACK_AVX2) return _ck_pack1_avx2(indices, out);
        return _ck_pack1_sse2(indices, out);
    // Widths 2 and 4 have a single SSE2 form, used whatever the cap or hardware says.
    case 2: return _ck_pack2_sse2(indices, out);
    case 3: return _ck_pack_groups<3>(indices, out);
    case 4: return _ck_pack4_sse2(indices, out);
    case 5: return _ck_pack_groups<5>(indices, out);
    case 6: return _ck_pack_groups<6>(indices, out);
    case 7: return _ck_pack_groups<7>(indices, out);
    case 8:
        if (form == CK_PACK_AVX512) return _ck_pack8_avx512(indices, out);
        if (form == CK_PACK_AVX2) return _ck_pack8_avx2(indices, out);
        return _ck_pack8_sse2(indices, out);
    case 9: return _ck_pack_groups<9>(indices, out);
    case 10: return _ck_pack_groups<10>(indices, out);
    case 11: return _ck_pack_groups<11>(indices, out);
    case 12: return _ck_pack_groups<12>(indices, out);
    case 13: return _ck_pack_groups<13>(indices, out);
    case 14: return _ck_pack_groups<14>(indices, out);
    case 15: return _ck_pack_groups<15>(indices, out);
    case 16: memcpy(out, indices, CHUNK_CELLS * sizeof(uint16_t)); return; // little-endian already
    // A width outside 1 to 16 leaves out untouched, unlike ck_indices_unpack, which fills its
    // output.
    default: return;
    }
}

// Undoes ck_indices_pack for the same width and returns the largest index met, found in the same
// pass. A caller can compare it with its entry count without a second walk over the cells.
uint16_t ck_indices_unpack(const uint8_t *bits, uint32_t width, uint16_t *indices) {
    uint32_t form = ck_indices_form();
    switch (width) {
    case 1:
        if (form == CK_PACK_AVX512) return _ck_unpack1_avx512(bits, indices);
        if (form == CK_PACK_AVX2) return _ck_unpack1_avx2(bits, indices);
        return _ck_unpack1_sse2(bits, indices);
    case 2: return _ck_unpack2_sse2(bits, indices);
    case 3: return _ck_unpack_groups<3>(bits, indices);
    case 4: return _ck_unpack4_sse2(bits, indices);
    case 5: return _ck_unpack_groups<5>(bits, indices);
    case 6: return _ck_unpack_groups<6>(bits, indices);
    case 7: return _ck_unpack_groups<7>(bits, indices);
    case 8:
        if (form == CK_PACK_AVX512) return _ck_unpack8_avx512(bits, indices);
        if (form == CK_PACK_AVX2) return _ck_unpack8_avx2(bits, indices);
        return _ck_unpack8_sse2(bits, indices);
    case 9: return _ck_unpack_groups<9>(bits, indices);
    case 10: return _ck_unpack_groups<10>(bits, indices);
    case 11: return _ck_unpack_groups<11>(bits, indices);
    case 12: return _ck_unpack_groups<12>(bits, indices);
    case 13: return _ck_unpack_groups<13>(bits, indices);
    case 14: return _ck_unpack_groups<14>(bits, indices);
    case 15: return _ck_unpack_groups<15>(bits, indices);
    // There is no AVX512 form for this width, so the comparison sends that form to the AVX2 one as
    // well.
    case 16: return form >= CK_PACK_AVX2 ? _ck_unpack16_avx2(bits, indices) : _ck_unpack16_sse2(bits, indices);
    // An unknown width reads as index 0 in every cell, and the returned maximum of 0 agrees with
    // that.
    default: memset(indices, 0, CHUNK_CELLS * sizeof(uint16_t)); return 0;
    }
}
