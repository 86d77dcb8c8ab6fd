// Registry set fixture: a registries_t of the test's own over the real generic
// registry, so that the registries a content kind makes get the destructors it
// gives them and die with the test, without starting every kind.
#pragma once

#include "content/registries.h"
#include "content/registry.h"

// The table, one per process: get and add by type name (add returns the
// registry already made under that name), count and iterate in the order
// made; the synchronisation message is refused both ways.
registries_t *registry_set_fixture(void);
// Destroys every registry the table made, newest first, and forgets them;
// the kinds using them must be shut down first.
void registry_set_fixture_clear(void);
