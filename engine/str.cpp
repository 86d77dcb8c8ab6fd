// Strings: the platform layer's text functions. Stateless; any thread.
#include "engine/str.h"

#include "engine/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

// Accent folding for U+00C0..U+00FF by the low five bits; 0 keeps the code point.
static const char _string_fold_latin1[32] = {
    'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
    'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 't', 's',
};

// Each row covers the code points after the previous row's bound up to and including last, so the
// rows must stay in ascending order. U+0106 to U+010D, for example, fall to the 'c' row.
struct _string_fold_row_t {
    uint16_t last;
    char letter;
};

// Accent folding for U+0100..U+017F: first row whose bound is not below the code point.
static const _string_fold_row_t _string_fold_ext_a[20] = {
    {0x0105, 'a'}, {0x010D, 'c'}, {0x0111, 'd'}, {0x011B, 'e'}, {0x0123, 'g'},
    {0x0127, 'h'}, {0x0133, 'i'}, {0x0135, 'j'}, {0x0138, 'k'}, {0x0142, 'l'},
    {0x014B, 'n'}, {0x0153, 'o'}, {0x0159, 'r'}, {0x0161, 's'}, {0x0167, 't'},
    {0x0173, 'u'}, {0x0175, 'w'}, {0x0178, 'y'}, {0x017E, 'z'}, {0x017F, 's'},
};

// Neither _string_fold nor _string_lower maps this value, so a cut sequence compares as itself in
// both passes.
static const uint32_t _STRING_REPLACEMENT = 0xFFFD;

// The compare passes use cp and ignore valid; string_slug_ascii treats an invalid result as a
// separator. A length of at least 1 is what keeps the callers' loops moving.
struct _string_cp_t {
    uint32_t cp;
    size_t length; // bytes consumed, at least 1
    bool valid;    // false for a lead byte whose sequence is cut short
};

static inline bool _string_is_cont(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Decodes one code point at p (which is not at the terminator). The sequence
// length comes from the lead byte alone; never reads past a terminator because
// NUL is no continuation byte.
static _string_cp_t _string_decode(const unsigned char *p)
{
    unsigned char lead = p[0];
    if (lead < 0xC0) {
        // ASCII, or a stray continuation byte standing for its own value.
        return {lead, 1, true};
    }
    size_t need;
    uint32_t cp;
    // The lead byte gives the length and the top bits. For C3 89, cp starts as 3 and the loop
    // makes it (3 << 6) | 9 = 0xC9.
    if (lead < 0xE0) {
        need = 2;
        cp = lead & 0x1F;
    } else if (lead < 0xF0) {
        need = 3;
        cp = lead & 0x0F;
    } else {
        need = 4;
        cp = lead & 0x07;
    }
    // On exit i is the number of bytes that belong together. E2 82 followed by 'a' stops at i = 2
    // with need = 3, so two bytes are consumed and 'a' is decoded next.
    size_t i = 1;
    while (i < need && _string_is_cont(p[i])) {
        cp = (cp << 6) | (p[i] & 0x3F);
        i++;
    }
    if (i == need) {
        return {cp, need, true};
    }
    // The value is then 0xC0 to 0xFF, so a lone E9 byte still compares like U+00E9, while valid =
    // false keeps it out of slugs.
    if (i == 1) {
        // A lead byte with no continuation at all counts as its own byte value.
        return {lead, 1, false};
    }
    // Cut inside a longer sequence: consume what is there as one unknown character.
    return {_STRING_REPLACEMENT, i, false};
}

// Letter a Latin-1 or Latin Extended-A code point folds to, or 0 for none.
static char _string_fold_letter(uint32_t cp)
{
    // U+00FF has the same low five bits as U+00DF, whose table entry is 's', so it must be
    // answered before the lookup.
    if (cp == 0x00FF) {
        return 'y';
    }
    if (cp >= 0x00C0 && cp <= 0x00FF) {
        // Upper and lower case lie 0x20 apart and share an entry: 0xC9 and 0xE9 both give index 9,
        // 'e'. The zero entry at index 23 serves U+00D7 and U+00F7, which are signs and not
        // letters.
        return _string_fold_latin1[cp & 0x1F];
    }
    if (cp >= 0x0100 && cp <= 0x017F) {
        // The last bound equals the end of the range tested above, so a code point that gets here
        // always finds a row.
        for (const _string_fold_row_t &row : _string_fold_ext_a) {
            if (row.last >= cp) {
                return row.letter;
            }
        }
    }
    return 0;
}

// Folded letters are already lower case, so case and accent vanish in one step. Code points
// without a folding are returned unchanged and still take part in the ordering.
static uint32_t _string_fold(uint32_t cp)
{
    if (cp >= 'A' && cp <= 'Z') {
        return cp + 0x20;
    }
    char letter = _string_fold_letter(cp);
    return letter ? (uint32_t)(unsigned char)letter : cp;
}

static uint32_t _string_lower(uint32_t cp)
{
    if (cp >= 0x41 && cp <= 0x5A) {
        return cp + 0x20;
    }
    // U+00D7 is the multiplication sign; adding 0x20 would turn it into the division sign.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) {
        return cp + 0x20;
    }
    if (cp == 0x178) {
        return 0xFF;
    }
    // In these ranges the upper-case letter is even and its lower-case partner is the next odd
    // number: 0x100 gives 0x101. U+0130 is left out because adding 1 would give the dotless i, a
    // different letter.
    if ((cp >= 0x100 && cp <= 0x137 && cp != 0x130) || (cp >= 0x14A && cp <= 0x177)) {
        return (cp % 2 == 0) ? cp + 1 : cp;
    }
    // Here the parity is reversed, with upper case odd: 0x139 gives 0x13A. U+0138, U+0149 and
    // U+017F lie outside both groups and stay as they are.
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
        return (cp % 2 == 1) ? cp + 1 : cp;
    }
    return cp;
}

size_t string_length(const char *text)
{
    return text ? strlen(text) : 0;
}

bool string_equals(const char *a, const char *b)
{
    // Settles the case of two NULLs, so the next test is true only when exactly one is NULL.
    if (a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return strcmp(a, b) == 0;
}

bool string_equals_n(const char *a, const char *b, size_t n)
{
    if (n == 0 || a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return strncmp(a, b, n) == 0;
}

int string_compare(const char *a, const char *b)
{
    if (a == b) {
        return 0;
    }
    if (!a) {
        return -1;
    }
    if (!b) {
        return 1;
    }
    return strcmp(a, b);
}

// One pass of string_compare_ci with the given per-code-point mapping.
static int _string_compare_pass(const char *a, const char *b, uint32_t (*map)(uint32_t))
{
    const unsigned char *pa = (const unsigned char *)a;
    const unsigned char *pb = (const unsigned char *)b;
    // Both texts advance by whole characters, each by its own length, so "é" in two bytes can line
    // up with "e" in one. Decoding never steps over a terminator, so the loop is sure to meet it.
    while (*pa && *pb) {
        _string_cp_t ca = _string_decode(pa);
        _string_cp_t cb = _string_decode(pb);
        uint32_t va = map(ca.cp);
        uint32_t vb = map(cb.cp);
        if (va != vb) {
            return va < vb ? -1 : 1;
        }
        pa += ca.length;
        pb += cb.length;
    }
    // At least one text has ended here, so equal bytes mean both have. Otherwise the text with
    // characters left sorts after its own prefix.
    if (*pa == *pb) {
        return 0;
    }
    return *pa ? 1 : -1;
}

int string_compare_ci(const char *a, const char *b)
{
    if (a == b || !a || !b) {
        return string_compare(a, b); // NULL sorts first, as there
    }
    // "emile" and "Émile" tie here, and the second pass then compares 0x65 with 0xE9 and gives -1.
    // "Emile" and "emile" tie in both passes, so a result of 0 does not mean that string_equals
    // holds.
    int primary = _string_compare_pass(a, b, _string_fold);
    if (primary != 0) {
        return primary;
    }
    return _string_compare_pass(a, b, _string_lower);
}

size_t string_lower_utf8(char *buffer, const char *text, size_t capacity)
{
    if (!buffer || capacity == 0) {
        return 0;
    }
    size_t pos = 0;
    if (text) {
        const unsigned char *p = (const unsigned char *)text;
        while (*p) {
            unsigned char lead = *p;
            if (lead >= 0xC0 && lead <= 0xDF && _string_is_cont(p[1])) {
                // Both bytes and the terminator must fit, so a two-byte character is written whole
                // or not at all: at pos 0 it needs a capacity of 3.
                if (pos + 2 >= capacity) {
                    break;
                }
                // The mapping keeps two-byte values within two bytes, so the text never changes
                // length: C3 89 decodes to 0xC9, becomes 0xE9 and is written as C3 A9.
                uint32_t cp = _string_lower(((uint32_t)(lead & 0x1F) << 6) | (p[1] & 0x3F));
                buffer[pos++] = (char)(0xC0 | (cp >> 6));
                buffer[pos++] = (char)(0x80 | (cp & 0x3F));
                p += 2;
                continue;
            }
            if (pos + 1 >= capacity) {
                break;
            }
            // Bytes from 0x80 up are copied untouched, which carries longer sequences through byte
            // by byte. _string_lower would take such a byte for a code point and turn C3 into E3.
            buffer[pos++] = (char)(lead < 0x80 ? _string_lower(lead) : lead);
            p++;
        }
    }
    buffer[pos] = '\0';
    return pos;
}

size_t string_slug_ascii(char *buffer, const char *text, size_t capacity)
{
    if (!buffer || capacity == 0) {
        return 0;
    }
    size_t pos = 0;
    if (text) {
        const unsigned char *p = (const unsigned char *)text;
        // Remembers that something was dropped since the last kept character. The underscore is
        // written only when another character follows, so a run of separators gives one underscore
        // and none stands at either end.
        bool gap = false;
        while (*p) {
            _string_cp_t c = _string_decode(p);
            p += c.length;
            char kept = 0;
            if (c.valid) {
                if (c.cp >= 'A' && c.cp <= 'Z') {
                    kept = (char)(c.cp + 0x20);
                } else if ((c.cp >= 'a' && c.cp <= 'z') || (c.cp >= '0' && c.cp <= '9')) {
                    kept = (char)c.cp;
                } else {
                    kept = _string_fold_letter(c.cp);
                }
            }
            if (!kept) {
                gap = true;
                continue;
            }
            bool underscore = gap && pos > 0;
            // Room is needed for the character and the terminator, plus the underscore if due.
            // Testing them together keeps a cut slug from ending in '_': "a b" with capacity 3
            // gives "a".
            if (pos + (underscore ? 3 : 2) > capacity) {
                break;
            }
            if (underscore) {
                buffer[pos++] = '_';
            }
            buffer[pos++] = kept;
            gap = false;
        }
    }
    buffer[pos] = '\0';
    return pos;
}

size_t string_copy(char *destination, const char *text, size_t capacity)
{
    if (!text) {
        if (destination && capacity > 0) {
            destination[0] = '\0';
        }
        return 0;
    }
    // Measured before the move, since destination may overlap text; memmove allows for that too.
    // "hello" with capacity 4 stores "hel" and returns 5. A NULL destination just measures.
    size_t length = strlen(text);
    if (destination && capacity > 0) {
        size_t n = length < capacity - 1 ? length : capacity - 1;
        memmove(destination, text, n);
        destination[n] = '\0';
    }
    return length;
}

size_t string_copy_n(char *destination, const char *text, size_t n, size_t capacity)
{
    if (!text || n == 0) {
        if (destination && capacity > 0) {
            destination[0] = '\0';
        }
        return 0;
    }
    // Reads at most n bytes, so text needs no terminator within that span.
    size_t length = strnlen(text, n);
    if (destination && capacity > 0) {
        size_t count = length < capacity - 1 ? length : capacity - 1;
        memmove(destination, text, count);
        destination[count] = '\0';
    }
    return length;
}

size_t string_concat(char *destination, const char *text, size_t capacity)
{
    size_t text_length = string_length(text);
    if (!destination) {
        return capacity + text_length;
    }
    size_t old_length = strnlen(destination, capacity);
    // Also catches capacity 0, which would make the subtraction below wrap around.
    if (old_length == capacity) {
        return capacity + text_length;
    }
    // With capacity 8, "abc" plus "defgh" has room for 4 bytes: "abcdefg" is stored and 8 is
    // returned, which is not below capacity and so tells of the cut.
    size_t room = capacity - 1 - old_length;
    size_t n = text_length < room ? text_length : room;
    if (n > 0) {
        memmove(destination + old_length, text, n);
    }
    destination[old_length + n] = '\0';
    return old_length + text_length;
}

uint64_t string_hash(const char *text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    if (!text) {
        return hash;
    }
    // Reading unsigned bytes keeps values from 0x80 up from being sign-extended into the upper
    // hash bits. The multiplication wraps modulo 2^64 by design.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        hash ^= *p;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

const char *string_find_char(const char *text, int character)
{
    // A character of 0 finds the terminator, not NULL.
    return text ? strchr(text, character) : nullptr;
}

const char *string_find_string(const char *text, const char *pattern)
{
    if (!text || !pattern) {
        return nullptr;
    }
    return strstr(text, pattern);
}

char *string_duplicate_alloc(const char *text)
{
    if (!text) {
        return nullptr;
    }
    size_t size = strlen(text) + 1;
    char *copy = (char *)mem_alloc_q(size);
    if (copy) {
        memcpy(copy, text, size);
    }
    return copy;
}

int core_vsnprintf(char *buffer, size_t capacity, const char *format, va_list arguments)
{
    if (!format) {
        return -1;
    }
    // With capacity 0 vsnprintf writes nothing and returns the length needed, so a NULL buffer
    // serves to size one.
    if (!buffer) {
        capacity = 0;
    }
    return vsnprintf(buffer, capacity, format, arguments);
}

int core_snprintf(char *buffer, size_t capacity, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = core_vsnprintf(buffer, capacity, format, arguments);
    va_end(arguments);
    return result;
}

bool string_parse_int64(const char *text, int64_t *out)
{
    if (!text || !*text) {
        return false;
    }
    char *end = nullptr;
    // strtoll does not clear errno on success, so an old ERANGE would make a good number look like
    // an overflow.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) {
        return false;
    }
    if (out) {
        *out = (int64_t)value;
    }
    return true;
}

// The "C" number syntax, whatever locale the process was switched to, so that
// "1.5" in a file means the same on every machine.
static locale_t _string_c_locale(void)
{
    // Created once, on the first call, and kept for the life of the process; C++ makes this
    // initialization thread-safe. If it fails, string_parse_double falls back to strtod and the
    // current locale.
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return c_locale;
}

bool string_parse_double(const char *text, double *out)
{
    if (!text || !*text) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    locale_t c_locale = _string_c_locale();
    double value = c_locale ? strtod_l(text, &end, c_locale) : strtod(text, &end);
    // strtod also accepts "inf", "nan" and hexadecimal forms, so a caller that needs a finite
    // value must check for it.
    if (end == text || *end != '\0' || errno == ERANGE) {
        return false;
    }
    if (out) {
        *out = value;
    }
    return true;
}

void core_sort(void *items, size_t count, size_t item_size,
               int (*comparison)(const void *, const void *))
{
    if (!items || !comparison || item_size == 0 || count < 2) {
        return;
    }
    // qsort promises no order among items that compare equal; a caller that needs one must break
    // ties in comparison.
    qsort(items, count, item_size, comparison);
}

int string_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The terminator lands here too, so a loop over digits can stop on a negative value.
    return -1;
}
