// Anchor of the server library: keeps the library non-empty while its
// subsystem folders fill.
extern "C" int maplorn_server_lib_anchor(void) { return 0; }
