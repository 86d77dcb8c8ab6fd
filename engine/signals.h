// Process signals the programs answer.
#pragma once

// Routes SIGINT and SIGTERM to handler, the programs' way to a clean stop.
void signal_stop_handler_set(void (*handler)(int));
