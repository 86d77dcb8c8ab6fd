// Dedicated world server: entry point.
#include "engine/platform.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    char *banner = print_header_create();
    print_line(stdout, banner);
    mem_free(banner);
    return 0;
}
