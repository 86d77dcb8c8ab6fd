#include "client/control/use.h"

#include <cstring>

namespace {
struct use_state_t {
    renderer_use_entry_t entries[R_USE_ENTRIES_MAX];
    uint8_t count;
    int8_t primary, secondary, use, active;
    uint8_t place_preferred;
    float progress;
};
use_state_t g_use = {{}, 0, -1, -1, -1, -1, 0, 0.0f};
} // namespace

void r_item_use_try(client_network_t *net, uint8_t active, float dt) {
    (void)net;
    (void)active;
    (void)dt;
}

bool r_use_secondary_claims(void) { return g_use.secondary >= 0 && !g_use.place_preferred; }

bool r_use_has_primary(void) { return g_use.primary >= 0; }

bool renderer_use_view_get(renderer_use_view_t *out) {
    if (!out || g_use.count == 0) return false;
    memset(out, 0, sizeof(*out));
    return true;
}
