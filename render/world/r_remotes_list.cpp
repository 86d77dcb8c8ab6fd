// Remote player list: see r_remotes_list.h.
#include "render/world/r_remotes_list.h"

#include <cmath>
#include <cstring>

#include "client/session/client_players.h"
#include "engine/platform.h"

// Keeps a smoothed position for each reported player, matched by its 16-byte uuid. An update
// clears every seen mark, finds or appends an entry per report, moves it towards its aim and marks
// it, then removes what stayed unmarked. Both appending and removing can move entries, so a
// pointer or index into the list does not outlast an update.
static r_remote_t *_remotes_list_find(r_remotes_list_t *list, const uint8_t uuid[16])
{
    for (uint32_t i = 0; i < list->count; i++)
        if (memcmp(list->entries[i].uuid, uuid, 16) == 0)
            return &list->entries[i];
    return nullptr;
}

static r_remote_t *_remotes_list_append(r_remotes_list_t *list, const client_player_t &p)
{
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity ? list->capacity * 2 : 8;
        auto *grown = (r_remote_t *)mem_realloc(list->entries, (size_t)capacity * sizeof(r_remote_t));
        if (!grown)
            return nullptr;
        // Stored only once the reallocation worked, so on failure the list keeps its old block and
        // count.
        list->entries = grown;
        list->capacity = capacity;
    }
    r_remote_t *e = &list->entries[list->count++];
    memset(e, 0, sizeof *e);
    memcpy(e->uuid, p.uuid, 16);
    e->x = p.x, e->y = p.y, e->z = p.z;
    return e;
}

void r_remotes_list_update(r_remotes_list_t *list, const client_player_t *players, uint32_t count, float dt)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->count; i++)
        list->entries[i].seen = 0;
    // The exponential makes the easing independent of frame rate: at dt = 1/60, k is 1 - e^-0.2,
    // about 0.18, and two half steps towards a fixed aim cover the same way. A negative dt gives k
    // = 0 and no movement.
    double k = 1.0 - std::exp(-R_REMOTE_APPROACH_RATE * (double)(dt > 0.0f ? dt : 0.0f));
    for (uint32_t i = 0; players && i < count; i++) {
        const client_player_t &p = players[i];
        r_remote_t *e = _remotes_list_find(list, p.uuid);
        if (!e)
            e = _remotes_list_append(list, p);
        if (!e)
            continue;
        // At 5 units per second the aim lies 0.4 ahead of the report.
        double tx = p.x + R_REMOTE_LEAD_S * (double)p.velocity_x;
        double ty = p.y + R_REMOTE_LEAD_S * (double)p.velocity_y;
        double tz = p.z + R_REMOTE_LEAD_S * (double)p.velocity_z;
        e->x += (tx - e->x) * k;
        e->y += (ty - e->y) * k;
        e->z += (tz - e->z) * k;
        e->dimension = p.dimension;
        e->seen = 1;
    }
    for (uint32_t i = 0; i < list->count;) {
        if (list->entries[i].seen) {
            i++;
            continue;
        }
        // The last entry fills the gap and i stays, so the moved entry is tested too; order is not
        // kept.
        list->entries[i] = list->entries[list->count - 1];
        list->count--;
    }
}

uint32_t r_remotes_list_count_in(const r_remotes_list_t *list, uint16_t dimension)
{
    uint32_t n = 0;
    for (uint32_t i = 0; list && i < list->count; i++)
        n += list->entries[i].dimension == dimension ? 1 : 0;
    return n;
}

void r_remotes_list_free(r_remotes_list_t *list)
{
    if (!list)
        return;
    mem_free(list->entries);
    *list = {};
}
