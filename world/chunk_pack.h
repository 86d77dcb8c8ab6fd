// Chunk index packing: a chunk's 262144 palette indices to and from the
// LSB-first bit stream of the chunk byte format. The chunk codec calls it for
// every saved, loaded and sent chunk, so it works a vector or word at a time
// and picks the widest vector form the processor runs, once.
#pragma once

#include <cstdint>

// Smallest b >= 1 with 2^b >= count.
uint32_t ck_bit_width(uint32_t count);
// Packs 262144 indices LSB first into the width * 32768 bytes at out, writing
// every one of them; each index gives its low width bits. A width outside
// 1..16 writes nothing.
void ck_indices_pack(const uint16_t *indices, uint32_t width, uint8_t *out);
// Unpacks width * 32768 bytes into 262144 indices and returns the largest,
// so a reader learns in the same pass whether one points past its palette.
// A width outside 1..16 gives all zeros.
uint16_t ck_indices_unpack(const uint8_t *bits, uint32_t width, uint16_t *indices);

// Vector forms, narrowest first.
enum {
    CK_PACK_SSE2 = 0,
    CK_PACK_AVX2 = 1,
    CK_PACK_AVX512 = 2,
};
// Caps the vector form used from now on (the processor still decides what it
// can run) and returns the previous cap, so tests can hold every form to the
// same bytes on one machine.
uint32_t ck_indices_form_cap(uint32_t form);
// The form packing uses now: the cap or what the processor runs, the lower.
uint32_t ck_indices_form(void);
