// Command line: the table of registered options and the parse of the program's
// arguments against it. The engine registers and parses in engine_init; other
// modules read results through cmdline_api_t.
#pragma once

#include <cstdint>

#define CMDLINE_NAME_MAX 63
#define CMDLINE_DESCRIPTION_MAX 191

struct cmdline_api_t {
    // Whether the option appeared on the command line; false for unknown names.
    bool (*has)(const char *long_name);
    // The option's value (pointing into the arguments); NULL when none was given.
    const char *(*get)(const char *long_name);
};

// Empties the option table and returns the interface table; NULL when it
// cannot be allocated.
cmdline_api_t *cmdline_init(void);
// Frees the options and the table and forgets the stored arguments.
void cmdline_shutdown(void);
// short_letter is 0 for none. False for an empty name, a name already
// registered (warned) or no memory.
bool cmdline_register(char short_letter, const char *long_name, const char *description, bool takes_value,
                      bool value_required);
bool cmdline_unregister(const char *long_name);
// Parses the arguments against the registered options; unknown options and
// plain arguments are ignored. The arguments are kept, not copied: they must
// outlive the table. False for bad arguments or a required value missing.
bool cmdline_parse(int argc, const char *const *argv);
// Looks one option (registered after the parse) up in the stored arguments by
// its long form only; returns its provided flag.
bool cmdline_option_refresh(const char *long_name);
bool cmdline_has(const char *long_name);
const char *cmdline_get(const char *long_name);
// Warns once for each option in the stored arguments that no registered option
// matches, naming the closest registered one when there is one; the parse
// ignores them because plug-ins register theirs later, so the programs call
// this once start-up has registered every option. A later call warns of
// nothing again. Returns how many options were warned of.
uint32_t cmdline_unknown_warn(void);
// "Maplorn v<version>" on standard output.
void cmdline_print_header(void);
// "Available command line options:" and one line per option, on standard output.
void cmdline_print_help(void);
