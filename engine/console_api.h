// Console Lua API: the functions every session of both programs has from the
// start (help, luaMeta, reload, wait, now, print, run, runAsync) and the
// Logger, Events and Config tables. console_init registers them.
#pragma once

// Registers the default console functions in their fixed order; false as soon
// as one registration fails.
bool console_api_register(void);
