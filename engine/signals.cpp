/*
 * Installs one handler for SIGINT and SIGTERM without SA_RESTART, so a signal can interrupt
 * blocking calls with EINTR.
 */
#include "engine/signals.h"

#include <csignal>
#include <cstring>

void signal_stop_handler_set(void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
