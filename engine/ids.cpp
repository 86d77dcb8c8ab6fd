// Identifiers and random numbers: UUID generation, text form, and SplitMix64.
#include "engine/ids.h"

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/rand_inline.h"
#include "engine/str.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

static const uint64_t SPLITMIX_INCREMENT = RAND_SPLITMIX_INCREMENT;
// Count of 100 ns steps from 15 October 1582, where version 1 UUID time begins, to the Unix epoch.
static const uint64_t UUID_GREGORIAN_OFFSET = 0x01b21dd213814000ull;

// Zero means not seeded yet.
static std::atomic<uint64_t> g_uuid_state{0};
// Zero means not drawn yet; once set, the value serves every version 1 UUID of the process.
static std::atomic<uint64_t> g_uuid_node{0};
static std::atomic<uint32_t> g_uuid_counter{0};

// Fills the whole buffer or returns false. Short reads are continued and interrupted calls
// repeated; any other getrandom error leads to the device file, which starts again from the first
// byte.
static bool _ids_os_random(void *out, size_t size)
{
    uint8_t *p = (uint8_t *)out;
    size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(p + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += (size_t)n;
    }
    if (done == size)
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file counts as failure too, or the loop would never finish.
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    return done == size;
}

// Last resort when the kernel gives no randomness: a shared SplitMix64 seeded
// from the clocks and an address. Predictable, hence the error line.
static uint64_t _ids_fallback_draw(void)
{
    uint64_t state = g_uuid_state.load(std::memory_order_acquire);
    if (state == 0) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            logger_log(LOG_ERROR, "Ids", "No system randomness; identifiers are predictable");
        uint64_t seed = time_unix_ms_get() ^ (uint64_t)(uintptr_t)&state ^ (time_monotonic_ms_get() << 32);
        // Keeps the seed from being 0, which would read as unseeded.
        seed |= 1;
        uint64_t expected = 0;
        // When several threads seed at once, one seed wins and the others are dropped; all then
        // advance the same state.
        g_uuid_state.compare_exchange_strong(expected, seed);
    }
    // fetch_add returns the old value, so the increment is added again to get this caller's own
    // step of the sequence.
    uint64_t sum = g_uuid_state.fetch_add(SPLITMIX_INCREMENT) + SPLITMIX_INCREMENT;
    return rand_splitmix_finalise(sum);
}

static uint64_t _ids_draw(void)
{
    uint64_t value;
    if (_ids_os_random(&value, sizeof(value)))
        return value;
    return _ids_fallback_draw();
}

// Writes the low count bytes of value, most significant first: 0x01020304 with count 4 gives 01 02
// 03 04. Higher bits are dropped.
static void _ids_put_be(uint8_t *dst, uint64_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        dst[i] = (uint8_t)value;
        value >>= 8;
    }
}

void uuid_v4_generate(uuid_t *out)
{
    if (!out)
        return;
    _ids_put_be(out->bytes, _ids_draw(), 8);
    _ids_put_be(out->bytes + 8, _ids_draw(), 8);
    // The high four bits of byte 6 hold the version and the top two of byte 8 the variant: 0xab
    // becomes 0x4b, 0xff becomes 0xbf. The other 122 bits stay as drawn.
    out->bytes[6] = (uint8_t)((out->bytes[6] & 0x0f) | 0x40);
    out->bytes[8] = (uint8_t)((out->bytes[8] & 0x3f) | 0x80);
}

void uuid_v1_generate(uuid_t *out)
{
    if (!out)
        return;
    uint32_t counter = g_uuid_counter.fetch_add(1);
    // One millisecond is 10000 steps of 100 ns; the counter fills the steps the clock cannot
    // resolve, so 10000 successive counts within a millisecond get different times.
    uint64_t t = time_unix_ms_get() * 10000ull + (counter % 10000u) + UUID_GREGORIAN_OFFSET;
    uint64_t node = g_uuid_node.load(std::memory_order_acquire);
    if (node == 0) {
        uint64_t expected = 0;
        // The low bit keeps the node from being 0. A thread that loses the exchange finds the
        // winner's node in expected, so all threads agree on one.
        uint64_t fresh = _ids_draw() | 1;
        node = g_uuid_node.compare_exchange_strong(expected, fresh) ? fresh : expected;
    }
    uint8_t *b = out->bytes;
    // The time goes in with its low 32 bits first, then the middle 16, then the top 12 beside the
    // version.
    _ids_put_be(b, t & 0xffffffffull, 4);
    _ids_put_be(b + 4, (t >> 32) & 0xffff, 2);
    b[6] = (uint8_t)(((t >> 56) & 0x0f) | 0x10);
    b[7] = (uint8_t)(t >> 48);
    b[8] = (uint8_t)(((node >> 56) & 0x3f) | 0x80);
    b[9] = (uint8_t)(node >> 48);
    // The low bit of this byte is the multicast bit, which marks a random node rather than a
    // network card's address.
    b[10] = (uint8_t)((node >> 40) | 0x01);
    b[11] = (uint8_t)(node >> 32);
    _ids_put_be(b + 12, node & 0xffffffffull, 4);
}

bool uuid_is_zero(const uuid_t *id)
{
    if (!id)
        return false;
    for (uint8_t byte : id->bytes)
        if (byte != 0)
            return false;
    return true;
}

// A NULL equals nothing, not even another NULL.
bool uuid_equals(const uuid_t *a, const uuid_t *b)
{
    if (!a || !b)
        return false;
    for (int i = 0; i < 16; ++i)
        if (a->bytes[i] != b->bytes[i])
            return false;
    return true;
}

static bool _uuid_dash_at(int position)
{
    return position == 8 || position == 13 || position == 18 || position == 23;
}

// text needs room for 37 bytes: 32 digits, 4 dashes and the terminator.
char *uuid_format(const uuid_t *id, char *text)
{
    if (!id || !text)
        return nullptr;
    static const char digits[] = "0123456789abcdef";
    int pos = 0;
    for (int i = 0; i < 16; ++i) {
        // One test per byte is enough, because dashes fall only between whole bytes: the first
        // comes at position 8, after four of them.
        if (_uuid_dash_at(pos))
            text[pos++] = '-';
        text[pos++] = digits[id->bytes[i] >> 4];
        text[pos++] = digits[id->bytes[i] & 0x0f];
    }
    text[pos] = '\0';
    return text;
}

bool uuid_parse(const char *text, uuid_t *out)
{
    if (!text || !out)
        return false;
    // Filled first and copied at the end, so out is untouched when parsing fails.
    uuid_t parsed;
    int byte = 0;
    for (int pos = 0; pos < 36; ++pos) {
        char c = text[pos];
        if (c == '\0')
            return false;
        if (_uuid_dash_at(pos)) {
            if (c != '-')
                return false;
            continue;
        }
        int hi = string_hex_value(c);
        int lo = string_hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0 || _uuid_dash_at(pos + 1))
            return false;
        parsed.bytes[byte++] = (uint8_t)(hi << 4 | lo);
        // A pair takes two characters; the loop's own step skips only one.
        ++pos;
    }
    if (text[36] != '\0')
        return false;
    *out = parsed;
    return true;
}

uint64_t rand_next_u64(uint64_t *state)
{
    if (!state)
        return 0;
    return rand_step_u64(state);
}

float rand_next_float(uint64_t *state)
{
    if (!state)
        return 0.0f;
    return rand_step_float(state);
}

// Both ends are included. An empty or reversed range gives lo without advancing the state, and a
// NULL state gives lo as well.
uint32_t rand_range_u32(uint64_t *state, uint32_t lo, uint32_t hi)
{
    if (lo >= hi)
        return lo;
    // In 64 bits, since the full range has 2^32 values, which would wrap to 0 and make the
    // remainder divide by zero. For 3 to 7 the span is 5, and a draw of 12 gives 3 + 2 = 5.
    uint64_t span = (uint64_t)hi - lo + 1;
    return (uint32_t)(lo + rand_next_u64(state) % span);
}

int32_t rand_range_i32(uint64_t *state, int32_t lo, int32_t hi)
{
    if (lo >= hi)
        return lo;
    // Widened before subtracting, as hi - lo can exceed an int32_t. For -2 to 3 the span is 6, and
    // a draw of 10 gives -2 + 4 = 2.
    uint64_t span = (uint64_t)((int64_t)hi - lo) + 1;
    return (int32_t)((int64_t)lo + (int64_t)(rand_next_u64(state) % span));
}
