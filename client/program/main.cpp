// The maplorn client's entry point.
#include "client/program/client_main.h"

int main(int argc, char **argv)
{
    return client_main(argc, argv, nullptr);
}
