// Registry set fixture: a hand-made registry set over registry_create.
#include "tests/support/registry_set_fixture.h"

#include <cstring>
#include <vector>

// Keeps one process-wide list of registries and serves it through a table of functions. Adding
// looks the name up first, so callers naming the same type share one registry, and both counting
// and iterating read the list directly. Clearing destroys the entries and empties the list, after
// which pointers handed out earlier are dangling but the table can be filled again. Nothing here
// locks the list.
static std::vector<registry_t *> _registry_set_made;

static registry_t *_registry_set_get(const char *type_name)
{
    for (registry_t *registry : _registry_set_made)
        if (type_name && strcmp(registry_type_name(registry), type_name) == 0)
            return registry;
    return nullptr;
}

static registry_t *_registry_set_add(const char *type_name, uint32_t capacity, registry_destroy_fn_t destroy)
{
    registry_t *registry = _registry_set_get(type_name);
    if (registry)
        return registry;
    // Reached only for a new name; for a known one the capacity and destructor passed in are
    // ignored. A failed creation returns null and is not listed.
    registry = registry_create(type_name, capacity, destroy);
    if (registry)
        _registry_set_made.push_back(registry);
    return registry;
}

static uint32_t _registry_set_count(void) { return (uint32_t)_registry_set_made.size(); }

static void _registry_set_iterate(registries_iterate_fn_t callback, void *user)
{
    // The callback must not add a registry: growing the vector would invalidate this loop.
    for (registry_t *registry : _registry_set_made)
        callback(registry, user);
}

static bool _registry_set_serialize(net_buffer_t *) { return false; }
static bool _registry_set_deserialize(net_buffer_t *) { return false; }

static registries_t _registry_set = {_registry_set_get,     _registry_set_add,       _registry_set_count,
                                     _registry_set_iterate, _registry_set_serialize, _registry_set_deserialize};

registries_t *registry_set_fixture(void) { return &_registry_set; }

void registry_set_fixture_clear(void)
{
    // Newest first: a later kind may refer to an earlier one's entries.
    for (auto it = _registry_set_made.rbegin(); it != _registry_set_made.rend(); ++it)
        registry_destroy(*it);
    _registry_set_made.clear();
}
