// Command line: registered options in registration order, parsed against the
// program's arguments. Start-up runs on the main thread, so there is no lock.
#include "engine/cmdline.h"

#include <cstdio>
#include <cstring>

#include "engine/logger.h"
#include "engine/platform.h"
#include "engine/str.h"

// Keeps a growable array of options and fills in their provided flags and values from argv,
// without copying the value strings, so argv must outlive the queries. Init comes first because it
// discards earlier state, then registration, then the parse, which passes over unknown names in
// silence and remembers argv. An option registered after the parse is caught up by
// cmdline_option_refresh, which reads the remembered arguments again. Once registration is over,
// cmdline_unknown_warn goes through them a last time and suggests near matches.
#define CMDLINE_TAG "Cmdline"

struct _cmdline_option_t {
    char long_name[CMDLINE_NAME_MAX + 1];
    char short_letter;
    char description[CMDLINE_DESCRIPTION_MAX + 1];
    uint8_t takes_value;
    uint8_t value_required;
    uint8_t provided;
    // Points into argv, for "--name=value" into the middle of an argument; NULL until a value has
    // been seen.
    const char *value;
};

static struct {
    _cmdline_option_t *options;
    uint32_t count;
    uint32_t capacity;
    cmdline_api_t *table;
    int argc;
    const char *const *argv;
    bool unknown_warned;
} g_cmdline;

// Takes a length because a name in argv may be followed by "=value" instead of a terminator. The
// pointer returned goes stale when a registration moves the array or a removal shifts it.
static _cmdline_option_t *_cmdline_find_n(const char *name, size_t len)
{
    for (uint32_t i = 0; i < g_cmdline.count; i++) {
        _cmdline_option_t *option = &g_cmdline.options[i];
        if (strlen(option->long_name) == len && memcmp(option->long_name, name, len) == 0)
            return option;
    }
    return nullptr;
}

// Names are stored cut to CMDLINE_NAME_MAX, so a longer name finds the option it
// was registered as (and cannot be registered a second time).
static _cmdline_option_t *_cmdline_find(const char *name)
{
    return name ? _cmdline_find_n(name, strnlen(name, CMDLINE_NAME_MAX)) : nullptr;
}

// Registration doesn't check letters for duplicates, so of two options with the same letter the
// earlier registered one is found.
static _cmdline_option_t *_cmdline_find_short(char letter)
{
    for (uint32_t i = 0; i < g_cmdline.count; i++)
        if (g_cmdline.options[i].short_letter == letter)
            return &g_cmdline.options[i];
    return nullptr;
}

bool cmdline_has(const char *long_name)
{
    _cmdline_option_t *option = _cmdline_find(long_name);
    return option && option->provided;
}

// NULL covers both an unknown option and one without a value; cmdline_has tells whether the option
// was given.
const char *cmdline_get(const char *long_name)
{
    _cmdline_option_t *option = _cmdline_find(long_name);
    return option ? option->value : nullptr;
}

cmdline_api_t *cmdline_init(void)
{
    logger_log(LOG_DEBUG, CMDLINE_TAG, "Initializing command line options");
    cmdline_shutdown(); // a second init starts from nothing
    cmdline_api_t *table = (cmdline_api_t *)mem_calloc_q(1, sizeof(cmdline_api_t));
    if (!table) {
        logger_log(LOG_ERROR, CMDLINE_TAG, "Failed to allocate memory for command line instance");
        return nullptr;
    }
    table->has = cmdline_has;
    table->get = cmdline_get;
    g_cmdline.table = table;
    return table;
}

void cmdline_shutdown(void)
{
    mem_free_q(g_cmdline.options);
    g_cmdline.options = nullptr;
    g_cmdline.count = 0;
    g_cmdline.capacity = 0;
    mem_free_q(g_cmdline.table);
    g_cmdline.table = nullptr;
    g_cmdline.argc = 0;
    g_cmdline.argv = nullptr;
    g_cmdline.unknown_warned = false;
}

// Rejects an empty name and one that, once cut, is already registered. A short letter of 0 means
// there is none. Arguments already parsed are not consulted, so an option registered late needs
// cmdline_option_refresh.
bool cmdline_register(char short_letter, const char *long_name, const char *description, bool takes_value,
                      bool value_required)
{
    if (!long_name || !long_name[0])
        return false;
    if (_cmdline_find(long_name)) {
        logger_log(LOG_WARN, CMDLINE_TAG, "Command line option --%s is already registered", long_name);
        return false;
    }
    if (short_letter)
        logger_log(LOG_DEBUG, CMDLINE_TAG, "Registering command line option: -%c, --%s", short_letter, long_name);
    else
        logger_log(LOG_DEBUG, CMDLINE_TAG, "Registering command line option: --%s", long_name);
    if (g_cmdline.count == g_cmdline.capacity) {
        uint32_t capacity = g_cmdline.capacity ? g_cmdline.capacity * 2 : 16;
        _cmdline_option_t *grown =
            (_cmdline_option_t *)mem_realloc_q(g_cmdline.options, (size_t)capacity * sizeof(_cmdline_option_t));
        if (!grown) {
            logger_log(LOG_ERROR, CMDLINE_TAG, "Failed to allocate memory for command line options");
            return false;
        }
        g_cmdline.options = grown;
        g_cmdline.capacity = capacity;
    }
    _cmdline_option_t *option = &g_cmdline.options[g_cmdline.count++];
    memset(option, 0, sizeof(*option));
    string_copy(option->long_name, long_name, sizeof(option->long_name));
    option->short_letter = short_letter;
    if (description)
        string_copy(option->description, description, sizeof(option->description));
    option->takes_value = takes_value;
    option->value_required = value_required;
    return true;
}

bool cmdline_unregister(const char *long_name)
{
    _cmdline_option_t *option = _cmdline_find(long_name);
    if (!option)
        return false;
    // The index gives the number of options to shift down, which keeps the registration order:
    // removing index 1 of 5 moves 5 - 1 - 1 = 3.
    size_t index = (size_t)(option - g_cmdline.options);
    memmove(option, option + 1, (g_cmdline.count - index - 1) * sizeof(_cmdline_option_t));
    g_cmdline.count--;
    logger_log(LOG_DEBUG, CMDLINE_TAG, "Unregistered command line option: --%s", long_name);
    return true;
}

// The argument after i, when it exists and is not an option.
static const char *_cmdline_next_value(int i)
{
    if (i + 1 >= g_cmdline.argc)
        return nullptr;
    const char *next = g_cmdline.argv[i + 1];
    // This bars negative numbers too, so -5 has to be written as "--name=-5".
    if (!next || next[0] == '-')
        return nullptr;
    return next;
}

// Parses "--name[=value]" at index *i; false when a required value is missing.
static bool _cmdline_parse_long(int *i)
{
    const char *arg = g_cmdline.argv[*i];
    const char *name = arg + 2;
    if (!name[0]) {
        logger_log(LOG_WARN, CMDLINE_TAG, "Ignoring bare '--'");
        return true;
    }
    // The first '=' splits, so "--a=b=c" gives the name "a" and the value "b=c", while "--a="
    // gives an empty string, which counts as a value.
    const char *equals = strchr(name, '=');
    size_t name_len = equals ? (size_t)(equals - name) : strlen(name);
    // Stored names are cut to the same length, so an overlong spelling still matches.
    if (name_len > CMDLINE_NAME_MAX)
        name_len = CMDLINE_NAME_MAX;
    const char *inline_value = equals ? equals + 1 : nullptr;
    _cmdline_option_t *option = _cmdline_find_n(name, name_len);
    // Not an error: the option may be registered later, and cmdline_unknown_warn reports what
    // stays unknown.
    if (!option)
        return true;
    option->provided = 1;
    if (!option->takes_value) {
        if (inline_value)
            logger_log(LOG_WARN, CMDLINE_TAG, "Option --%s does not take a value, ignoring '=%s'", option->long_name,
                       inline_value);
        return true;
    }
    if (inline_value) {
        option->value = inline_value;
        return true;
    }
    const char *next = _cmdline_next_value(*i);
    if (next) {
        option->value = next;
        (*i)++;
        return true;
    }
    if (option->value_required) {
        logger_log(LOG_ERROR, CMDLINE_TAG, "Option --%s requires a value (use --%s=<value>)", option->long_name,
                   option->long_name);
        return false;
    }
    // An optional value left out keeps the previous one: after "--log=a --log" it is still "a".
    return true;
}

// Parses a group of short letters at index *i; false when a required value is missing.
static bool _cmdline_parse_short(int *i)
{
    const char *arg = g_cmdline.argv[*i];
    for (const char *c = arg + 1; *c; c++) {
        _cmdline_option_t *option = _cmdline_find_short(*c);
        if (!option)
            continue;
        option->provided = 1;
        if (!option->takes_value)
            continue;
        // The rest of the group is the letter's value: with v a flag and o taking a value,
        // "-vofile" sets v and gives o "file".
        if (c[1]) {
            option->value = c + 1;
            return true;
        }
        const char *next = _cmdline_next_value(*i);
        if (next) {
            option->value = next;
            (*i)++;
            return true;
        }
        if (option->value_required) {
            logger_log(LOG_ERROR, CMDLINE_TAG, "Option -%c requires a value but none was provided", *c);
            return false;
        }
        return true;
    }
    return true;
}

// Starts at 1 to pass over the program name and ignores arguments without a leading '-', as well
// as a lone "-". The helpers get the index by pointer so they can consume the following argument
// as a value. Parsing stops at the first missing required value, leaving later arguments unread;
// options already handled keep what they got.
bool cmdline_parse(int argc, const char *const *argv)
{
    logger_log(LOG_DEBUG, CMDLINE_TAG, "Parsing command line arguments");
    if (argc <= 0 || !argv) {
        logger_log(LOG_ERROR, CMDLINE_TAG, "Invalid arguments passed to cmdline_parse");
        return false;
    }
    g_cmdline.argc = argc;
    g_cmdline.argv = argv;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-' || arg[1] == 0)
            continue;
        bool ok = arg[1] == '-' ? _cmdline_parse_long(&i) : _cmdline_parse_short(&i);
        if (!ok)
            return false;
    }
    return true;
}

// Looks for long spellings alone, and a later value replaces an earlier one. Consumed values need
// no skipping, since _cmdline_next_value refuses arguments that start with '-'. A missing required
// value is not reported here; the result tells whether the option was given, now or in the parse.
bool cmdline_option_refresh(const char *long_name)
{
    _cmdline_option_t *option = _cmdline_find(long_name);
    if (!option || !g_cmdline.argv)
        return false;
    size_t name_len = strlen(option->long_name);
    for (int i = 1; i < g_cmdline.argc; i++) {
        const char *arg = g_cmdline.argv[i];
        if (!arg || arg[0] != '-' || arg[1] != '-')
            continue;
        const char *name = arg + 2;
        // The character after the matched prefix must end the name, or "--widthx" would count as
        // "--width".
        if (strncmp(name, option->long_name, name_len) != 0 || (name[name_len] != 0 && name[name_len] != '='))
            continue;
        option->provided = 1;
        if (!option->takes_value)
            continue;
        if (name[name_len] == '=') {
            option->value = name + name_len + 1;
        } else {
            const char *next = _cmdline_next_value(i);
            if (next)
                option->value = next;
        }
    }
    return option->provided;
}

// '_' and '-' are one letter here, as are both cases, since those are the
// slips people make in option names.
static bool _cmdline_letters_same(char a, char b)
{
    if (a == '_')
        a = '-';
    if (b == '_')
        b = '-';
    if (a >= 'A' && a <= 'Z')
        a = (char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z')
        b = (char)(b - 'A' + 'a');
    return a == b;
}

// Edit distance between a (len_a bytes) and b, both at most CMDLINE_NAME_MAX.
static uint32_t _cmdline_distance(const char *a, size_t len_a, const char *b)
{
    size_t len_b = strlen(b);
    // One row of the Levenshtein table is enough: before round i, row[j] is the distance from the
    // first i - 1 letters of a to the first j of b. diagonal saves the old value up and to the
    // left, which the previous step overwrote. For "wdth" against "width" the result is 1, a
    // single missing letter.
    uint32_t row[CMDLINE_NAME_MAX + 1];
    for (size_t j = 0; j <= len_b; j++)
        row[j] = (uint32_t)j;
    for (size_t i = 1; i <= len_a; i++) {
        uint32_t diagonal = row[0];
        row[0] = (uint32_t)i;
        for (size_t j = 1; j <= len_b; j++) {
            uint32_t above = row[j];
            uint32_t substitute = diagonal + (_cmdline_letters_same(a[i - 1], b[j - 1]) ? 0u : 1u);
            uint32_t shortest = above + 1 < row[j - 1] + 1 ? above + 1 : row[j - 1] + 1;
            row[j] = substitute < shortest ? substitute : shortest;
            diagonal = above;
        }
    }
    return row[len_b];
}

// The registered option nearest the name, or NULL when none is near enough to
// be what was meant (at most a third of the longer name differs).
static const _cmdline_option_t *_cmdline_closest(const char *name, size_t len)
{
    const _cmdline_option_t *best = nullptr;
    uint32_t best_distance = UINT32_MAX;
    for (uint32_t i = 0; i < g_cmdline.count; i++) {
        const _cmdline_option_t *option = &g_cmdline.options[i];
        size_t longer = strlen(option->long_name) > len ? strlen(option->long_name) : len;
        uint32_t distance = _cmdline_distance(name, len, option->long_name);
        // With five letters one difference passes (3 <= 5) and two do not (6 > 5); between names
        // of one or two letters none is allowed. On a tie the earlier registered option stays.
        if (distance * 3 <= longer && distance < best_distance) {
            best = option;
            best_distance = distance;
        }
    }
    return best;
}

// Whether argument i is a long option spelled as an earlier one (warned already).
static bool _cmdline_long_seen_before(int i, const char *name, size_t len)
{
    // Looking back through argv saves keeping a list of names. Spelling is compared exactly, so
    // "--wdth" and "--Wdth" are warned of separately.
    for (int k = 1; k < i; k++) {
        const char *arg = g_cmdline.argv[k];
        if (!arg || arg[0] != '-' || arg[1] != '-')
            continue;
        const char *other = arg + 2;
        size_t other_len = strcspn(other, "=");
        if (other_len > CMDLINE_NAME_MAX)
            other_len = CMDLINE_NAME_MAX;
        if (other_len == len && memcmp(other, name, len) == 0)
            return true;
    }
    return false;
}

static uint32_t _cmdline_unknown_long_warn(int i)
{
    const char *name = g_cmdline.argv[i] + 2;
    size_t len = strcspn(name, "=");
    if (len > CMDLINE_NAME_MAX)
        len = CMDLINE_NAME_MAX;
    if (len == 0 || _cmdline_find_n(name, len) || _cmdline_long_seen_before(i, name, len))
        return 0;
    const _cmdline_option_t *closest = _cmdline_closest(name, len);
    if (closest)
        logger_log(LOG_WARN, CMDLINE_TAG, "Unknown option --%.*s (did you mean --%s?)", (int)len, name,
                   closest->long_name);
    else
        logger_log(LOG_WARN, CMDLINE_TAG, "Unknown option --%.*s", (int)len, name);
    return 1;
}

// The letters of a short group up to the first that takes a value (the rest
// is that value); seen marks letters warned of already.
static uint32_t _cmdline_unknown_short_warn(int i, bool seen[256])
{
    uint32_t warned = 0;
    for (const char *c = g_cmdline.argv[i] + 1; *c; c++) {
        _cmdline_option_t *option = _cmdline_find_short(*c);
        if (option) {
            if (option->takes_value)
                break;
            continue;
        }
        // The cast keeps the index within 0 to 255 where char is signed.
        if (seen[(uint8_t)*c])
            continue;
        seen[(uint8_t)*c] = true;
        logger_log(LOG_WARN, CMDLINE_TAG, "Unknown option -%c", *c);
        warned++;
    }
    return warned;
}

// Works once until the next shut-down, and belongs after the last registration, since whatever is
// unregistered by then gets reported. A call before the parse returns 0 without using up that one
// run.
uint32_t cmdline_unknown_warn(void)
{
    if (g_cmdline.unknown_warned || !g_cmdline.argv)
        return 0;
    g_cmdline.unknown_warned = true;
    uint32_t warned = 0;
    bool short_seen[256] = {};
    for (int i = 1; i < g_cmdline.argc; i++) {
        const char *arg = g_cmdline.argv[i];
        if (!arg || arg[0] != '-' || arg[1] == 0)
            continue;
        warned += arg[1] == '-' ? _cmdline_unknown_long_warn(i) : _cmdline_unknown_short_warn(i, short_seen);
    }
    return warned;
}

void cmdline_print_header(void) { print_fline(stdout, "Maplorn v%s", version_string_get()); }

// Options without a letter get six spaces, the width of "  -c, ", so the long names line up.
void cmdline_print_help(void)
{
    print_line(stdout, "Available command line options:");
    for (uint32_t i = 0; i < g_cmdline.count; i++) {
        const _cmdline_option_t *option = &g_cmdline.options[i];
        if (option->short_letter)
            print_fline(stdout, "  -%c, --%s: %s", option->short_letter, option->long_name, option->description);
        else
            print_fline(stdout, "      --%s: %s", option->long_name, option->description);
    }
}
