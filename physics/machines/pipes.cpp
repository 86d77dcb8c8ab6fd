// Pipes: the pipe kind of the member network, pooled contents with scatter
// and gather around every rebuild, member leaving, spills and the save payload.
#include "physics/machines/pipes.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "content/block_entities.h"
#include "content/blocks.h"
#include "engine/logger.h"
#include "engine/platform.h"
#include "physics/phys_runs.h"

// Keeps fluid in connected pipes pooled per network, while each pipe's payload carries its own
// share across rebuilds and into saves. The member network calls back here: before a build the
// pooled contents are scattered to the pipes, and after it the new networks are gathered from
// those payloads. Both walks go through the shared store, which also holds the drives and a queue
// of spills for whatever no longer fits. A leaving pipe and a save need current shares, so they
// solve or scatter first. Network and drive pointers handed out last only until the next build.
#define PIPES_TAG "Pipes"

// Opposite directions sit side by side, so face ^ 1 is the opposite face: 2 is -z and 3 is +z. The
// link test depends on this order, and face numbers elsewhere are indices into this table.
const int8_t g_pipes_dirs[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

// Networks and drives are thrown away and refilled by each build, while spills outlive builds and
// wait until they are taken. The networks own raw arrays, so clearing the vector alone would leak
// them.
struct pipes_store_t {
    member_net_t *net = nullptr;
    std::vector<pipes_network_t> networks;
    std::vector<pipes_drive_t> drives;
    std::vector<pipes_spill_t> spills;
};

// ---------------------------------------------------------------------------
// Matter

float pipes_unit_capacity(uint16_t matter)
{
    const block_def_t *def = matter ? blocks_def_by_id(matter) : nullptr;
    if (!def)
        return 0.0f;
    // Matter without a positive heat capacity falls back to 1000, which keeps the mixing weight
    // from becoming zero for a known block.
    float specific = def->has_properties && def->props.heat_capacity > 0.0f ? def->props.heat_capacity : 1000.0f;
    // The leading factor is 0.0625: a heat capacity of 4000 and a density of 1000 give 250000 per
    // unit. Gases pass through here as well and are weighed by their liquid density.
    return 16.0f / 256.0f * specific * physics_run_density(matter, PHYS_PHASE_LIQUID);
}

float pipes_liquid_density(uint16_t matter) { return physics_run_density(matter, PHYS_PHASE_LIQUID); }

float pipes_content_capacity(const pipes_contents_t *c)
{
    if (!c)
        return 0.0f;
    float capacity = c->liquid ? (float)c->layers * pipes_unit_capacity(c->liquid) : 0.0f;
    // Gas is stored in sixteenths of a unit, so an amount of 48 counts as 3 units. The extra bound
    // keeps a too large gas_count from reading past the slots.
    for (uint8_t i = 0; i < c->gas_count && i < PIPES_GAS_SLOTS; i++)
        capacity += (float)c->gases[i].amount * 0.0625f * pipes_unit_capacity(c->gases[i].gas);
    return capacity;
}

uint32_t pipes_gas_total(const pipes_contents_t *c)
{
    if (!c)
        return 0;
    uint32_t total = 0;
    for (uint8_t i = 0; i < c->gas_count && i < PIPES_GAS_SLOTS; i++)
        total += c->gases[i].amount;
    return total;
}

// Temperature after count units of capacity c each at t join capacity C at T.
static void _pipes_mix(pipes_contents_t *c, float capacity_before, float unit_capacity, uint32_t count,
                       float temperature)
{
    float T = c->temperature;
    if (T == temperature)
        return;
    // The result is the capacity-weighted mean: contents of capacity 100 at 300 joined by 300 more
    // at 340 end at (30000 + 102000) / 400 = 330.
    float added = unit_capacity * (float)count;
    // Written as a negated comparison so that a NaN capacity also leaves the temperature alone,
    // besides avoiding a division by zero.
    if (!(capacity_before + added > 0.0f))
        return;
    // Empty contents, or contents with no positive temperature, have nothing to average and take
    // on the incoming temperature as it is.
    if (capacity_before > 0.0f && T > 0.0f)
        c->temperature = (T * capacity_before + added * temperature) / (capacity_before + added);
    else
        c->temperature = temperature;
}

// Slot index of a gas, or -1.
static int _pipes_gas_slot(const pipes_contents_t *c, uint16_t gas)
{
    for (int i = 0; i < c->gas_count && i < PIPES_GAS_SLOTS; i++)
        if (c->gases[i].gas == gas)
            return i;
    return -1;
}

// Whether count units of a matter fit: the same or no liquid, a known gas or a free slot.
static bool _pipes_can_add(const pipes_contents_t *c, uint16_t matter, bool is_gas)
{
    // A liquid id left over with zero layers does not block another liquid; only layers really
    // present do.
    if (!is_gas)
        return !(c->liquid != 0 && c->liquid != matter && c->layers > 0);
    return _pipes_gas_slot(c, matter) >= 0 || c->gas_count < PIPES_GAS_SLOTS;
}

// Adds count units at one temperature, as count single adds would.
static bool _pipes_add_units(pipes_contents_t *c, uint16_t matter, bool is_gas, uint32_t count, float temperature)
{
    if (count == 0)
        return true;
    if (!_pipes_can_add(c, matter, is_gas))
        return false;
    // The old capacity must be read before the amounts change, or the new units would be counted
    // twice in the mix.
    float before = pipes_content_capacity(c);
    if (!is_gas) {
        c->liquid = matter;
        c->layers += count;
    } else {
        int slot = _pipes_gas_slot(c, matter);
        // The caller's check has already ensured a free slot here, so gas_count stays within the
        // array.
        if (slot < 0) {
            slot = c->gas_count++;
            c->gases[slot].gas = matter;
            c->gases[slot].amount = 0;
        }
        // One unit of gas is 16 of amount, so adding 3 units raises the slot by 48.
        c->gases[slot].amount += 16 * count;
    }
    _pipes_mix(c, before, pipes_unit_capacity(matter), count, temperature);
    return true;
}

bool pipes_content_add(pipes_contents_t *c, uint16_t matter, bool is_gas, float temperature)
{
    if (!c || matter == 0)
        return false;
    return _pipes_add_units(c, matter, is_gas, 1, temperature);
}

// Closes the gap by shifting later slots down, since every loop here expects the used slots to lie
// at the front. The freed last slot is zeroed so that no stale gas stays behind.
static void _pipes_gas_slot_remove(pipes_contents_t *c, int slot)
{
    for (int i = slot; i + 1 < c->gas_count; i++)
        c->gases[i] = c->gases[i + 1];
    c->gas_count--;
    c->gases[c->gas_count] = pipes_gas_t{0, 0};
}

// Wipes the whole record, temperature included, once nothing is left, so the next matter added
// sets its own temperature. Emptiness of gas is judged by gas_count, so callers remove slots that
// reached zero first.
static void _pipes_clear_if_empty(pipes_contents_t *c)
{
    if (c->layers == 0)
        c->liquid = 0;
    if (c->liquid == 0 && c->gas_count == 0)
        memset(c, 0, sizeof *c);
}

// Takes one whole unit and fails without a change if less is there. The temperature of what
// remains stays the same, as the unit leaves at the temperature of the mix.
bool pipes_content_take(pipes_contents_t *c, uint16_t matter, bool is_gas)
{
    if (!c || matter == 0)
        return false;
    if (!is_gas) {
        if (c->liquid != matter || c->layers == 0)
            return false;
        if (--c->layers == 0)
            c->liquid = 0;
    } else {
        int slot = _pipes_gas_slot(c, matter);
        // A gas slot holding 15 or less cannot give a unit and is left untouched.
        if (slot < 0 || c->gases[slot].amount < 16)
            return false;
        c->gases[slot].amount -= 16;
        if (c->gases[slot].amount == 0)
            _pipes_gas_slot_remove(c, slot);
    }
    _pipes_clear_if_empty(c);
    return true;
}

// Judges by amounts rather than by slot count, so gas slots that all hold zero still count as
// empty.
static bool _pipes_contents_empty(const pipes_contents_t *c)
{
    return !(c->liquid != 0 && c->layers > 0) && pipes_gas_total(c) == 0;
}

// Queues a copy of the contents at a cell and returns the queue length, also when there was
// nothing to queue. If memory runs out the contents are logged as lost and the length stays as it
// was.
uint32_t pipes_spill_push(pipes_store_t *store, int32_t x, int32_t y, int32_t z, const pipes_contents_t *contents)
{
    if (!store || !contents)
        return 0;
    if (contents->layers == 0 && contents->gas_count == 0)
        return (uint32_t)store->spills.size();
    try {
        if (store->spills.capacity() == 0)
            store->spills.reserve(8);
        store->spills.push_back(pipes_spill_t{x, y, z, *contents});
    } catch (const std::bad_alloc &) {
        logger_log(LOG_WARN, PIPES_TAG, "Out of memory: %u layers and %u gas lost at (%d, %d, %d)", contents->layers,
                   pipes_gas_total(contents), x, y, z);
    }
    return (uint32_t)store->spills.size();
}

void pipes_spills_take(pipes_store_t *store, pipes_spill_fn_t fn, void *user)
{
    if (!store)
        return;
    // The callback may queue new spills; those wait for the next take.
    std::vector<pipes_spill_t> taken;
    // Swapping empties the queue before the first callback, so a push made from inside it cannot
    // disturb the vector being walked. Without a callback the taken spills are simply dropped.
    taken.swap(store->spills);
    if (fn)
        for (const pipes_spill_t &s : taken)
            fn(user, s.x, s.y, s.z, &s.contents);
}

// ---------------------------------------------------------------------------
// Member kind

static const block_def_t *_pipes_def(uint16_t block)
{
    const block_def_t *def = blocks_def_by_id(block);
    return def && def->pipe ? def : nullptr;
}

static int _pipes_face_of(const int8_t d[3])
{
    for (int f = 0; f < 6; f++)
        if (g_pipes_dirs[f][0] == d[0] && g_pipes_dirs[f][1] == d[1] && g_pipes_dirs[f][2] == d[2])
            return f;
    return -1;
}

// Port bits are numbered in the block's own frame, so each set bit is turned into a world face by
// the orientation before it is compared. A face of -1, from a direction that is no unit axis step,
// never matches.
static bool _pipes_def_has_port(const block_def_t *def, uint8_t orientation, int face)
{
    if (face < 0)
        return false;
    for (uint8_t k = 0; k < 6; k++)
        if ((def->ports & (1u << k)) && block_entity_face_world(orientation, k) == face)
            return true;
    return false;
}

bool pipes_has_port(uint16_t block, uint8_t orientation, const int8_t direction[3])
{
    const block_def_t *def = _pipes_def(block);
    return def && direction && _pipes_def_has_port(def, orientation, _pipes_face_of(direction));
}

static bool _pipes_cb_is_member(void *, uint16_t block) { return _pipes_def(block) != nullptr; }

// Offers all six neighbours whatever the orientation; ports, valves and drives are sorted out
// later in the link callback. It copies 18 bytes, which fit the 64 of the output.
static uint32_t _pipes_cb_offsets(void *, uint16_t block, uint8_t, int8_t out[64])
{
    if (!_pipes_def(block))
        return 0;
    memcpy(out, g_pipes_dirs, sizeof g_pipes_dirs);
    return 6;
}

// Decides whether two neighbouring pipes share one network. Drives never link, which keeps the two
// sides of a drive apart as separate networks, and a closed valve on either side cuts the
// connection.
static bool _pipes_cb_link(void *, const member_view_t *a, const member_view_t *b, const int8_t offset[3],
                           float *ratio)
{
    const block_def_t *da = _pipes_def(a->block), *db = _pipes_def(b->block);
    if (!da || !db || da->drive || db->drive)
        return false;
    if (da->valve && !((const pipes_member_t *)a->payload)->valve_open)
        return false;
    if (db->valve && !((const pipes_member_t *)b->payload)->valve_open)
        return false;
    int face = _pipes_face_of(offset);
    // Both pipes must have a port towards each other: with the offset pointing up, face 1, the
    // first needs a port at face 1 and the second at face 0.
    if (face < 0 || !_pipes_def_has_port(da, a->orientation, face) ||
        !_pipes_def_has_port(db, b->orientation, face ^ 1))
        return false;
    *ratio = 1.0f;
    return true;
}

// Writes a record of fixed size: 14 bytes for the plain fields and 4 for each gas slot. The length
// has to equal saved_payload_size, and the order and widths must match the read callback, so a
// change here touches all three places.
static void _pipes_cb_write(void *, net_buffer_t *buffer, const void *payload)
{
    const pipes_member_t *m = (const pipes_member_t *)payload;
    const pipes_contents_t *c = &m->contents;
    net_buffer_write_u16(buffer, c->liquid);
    // Stored in 16 bits, so larger counts are held at 65535 instead of wrapping round to a small
    // number.
    net_buffer_write_u16(buffer, (uint16_t)(c->layers > 65535 ? 65535 : c->layers));
    uint8_t count = c->gas_count > PIPES_GAS_SLOTS ? PIPES_GAS_SLOTS : c->gas_count;
    net_buffer_write_u8(buffer, count);
    // Unused slots are written as zeros to keep the record length independent of how many gases
    // the pipe holds.
    for (uint8_t i = 0; i < PIPES_GAS_SLOTS; i++) {
        bool used = i < count;
        net_buffer_write_u16(buffer, used ? c->gases[i].gas : 0);
        uint32_t amount = used ? c->gases[i].amount : 0;
        net_buffer_write_u16(buffer, (uint16_t)(amount > 65535 ? 65535 : amount));
    }
    net_buffer_write_float(buffer, c->temperature);
    net_buffer_write_u8(buffer, m->valve_open);
    net_buffer_write_float(buffer, m->drive_pressure);
}

static void _pipes_cb_read(void *, net_buffer_t *buffer, void *payload, uint8_t)
{
    pipes_member_t *m = (pipes_member_t *)payload;
    pipes_contents_t *c = &m->contents;
    c->liquid = net_buffer_read_u16(buffer);
    c->layers = net_buffer_read_u16(buffer);
    uint8_t count = net_buffer_read_u8(buffer);
    c->gas_count = 0;
    // Every slot is read even beyond the count, or the fields after it would be read from the
    // wrong position. Slots with no gas or no amount are skipped, and the rest close up to the
    // front.
    for (uint8_t i = 0; i < PIPES_GAS_SLOTS; i++) {
        uint16_t gas = net_buffer_read_u16(buffer);
        uint16_t amount = net_buffer_read_u16(buffer);
        if (i < count && gas != 0 && amount != 0)
            c->gases[c->gas_count++] = pipes_gas_t{gas, amount};
    }
    c->temperature = net_buffer_read_float(buffer);
    m->valve_open = net_buffer_read_u8(buffer) ? 1 : 0;
    m->drive_pressure = net_buffer_read_float(buffer);
    // A save is outside input: no non-finite value reaches the networks.
    if (!std::isfinite(c->temperature) || c->temperature < 0.0f)
        c->temperature = 0.0f;
    if (!std::isfinite(m->drive_pressure))
        m->drive_pressure = 0.0f;
    // A liquid id that no block has any more discards the pipe's whole contents, gases included,
    // but leaves the valve and drive settings.
    if (c->liquid != 0 && !blocks_def_by_id(c->liquid))
        memset(c, 0, sizeof *c);
    // Layers without a liquid mean nothing, and would otherwise make the contents look non-empty
    // to the spill check.
    if (c->liquid == 0)
        c->layers = 0;
}

// ---------------------------------------------------------------------------
// Networks: scatter and gather

static void _pipes_network_free(pipes_network_t *n)
{
    mem_free(n->levels);
    mem_free(n->ends);
    n->levels = nullptr;
    n->ends = nullptr;
    n->level_count = n->end_count = n->level_capacity = n->end_capacity = 0;
}

static void _pipes_networks_clear(pipes_store_t *store)
{
    for (pipes_network_t &n : store->networks)
        _pipes_network_free(&n);
    store->networks.clear();
}

namespace {

// Pipe volume of one network at one height. Levels stay sorted by y, which lets a plain walk over
// them fill from the bottom up.
struct _scatter_level_t {
    int32_t y;
    uint32_t volume;
    uint32_t left; // liquid still to hand out at this level
};

// Working sums for one network during a scatter, at the same index as the network itself. The
// given arrays record what was handed out so far, so later pipes get only the remainder.
struct _scatter_net_t {
    std::vector<_scatter_level_t> levels;
    uint32_t volume = 0;    // of the members walked now
    uint32_t gas_room = 0;  // volume left to gas after the liquid shares
    uint32_t running = 0;   // running gas room of the walk
    uint32_t given[PIPES_GAS_SLOTS] = {};
    uint32_t layers_given = 0;
    int32_t last_x = 0, last_y = 0, last_z = 0;
};

struct _scatter_t {
    pipes_store_t *store;
    std::vector<_scatter_net_t> work;
    int pass;
};

} // namespace

// Finds the level by binary search, or inserts it in order. The pointer holds only until the next
// insert, which may move the vector.
static _scatter_level_t *_scatter_level(_scatter_net_t *w, int32_t y)
{
    size_t lo = 0, hi = w->levels.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (w->levels[mid].y < y)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < w->levels.size() && w->levels[lo].y == y)
        return &w->levels[lo];
    w->levels.insert(w->levels.begin() + (ptrdiff_t)lo, _scatter_level_t{y, 0, 0});
    return &w->levels[lo];
}

static uint32_t _pipes_volume(uint16_t block)
{
    const block_def_t *def = _pipes_def(block);
    return def ? def->volume : 0;
}

// Runs once per pipe in each of three walks: pass 0 measures volumes, pass 1 deals out liquid,
// pass 2 deals out gas. The order matters, because each pass uses totals that the one before has
// completed over all pipes.
static void _pipes_scatter_one(void *user, const member_view_t *view, void *, uint32_t index, float)
{
    _scatter_t *s = (_scatter_t *)user;
    // Pipes without a network, such as ones placed since the last build, keep the payload they
    // have.
    if (index == MEMBER_NET_NO_NETWORK || index >= s->work.size() || index >= s->store->networks.size())
        return;
    _scatter_net_t *w = &s->work[index];
    const pipes_network_t *n = &s->store->networks[index];
    pipes_member_t *m = (pipes_member_t *)view->payload;
    uint32_t volume = _pipes_volume(view->block);
    if (s->pass == 0) {
        // This is the only pass that adds levels. The later ones look up heights already present
        // and so need no memory.
        _scatter_level(w, view->y)->volume += volume;
        w->volume += volume;
        w->last_x = view->x;
        w->last_y = view->y;
        w->last_z = view->z;
        return;
    }
    uint32_t layers = n->contents.liquid ? n->contents.layers : 0;
    if (s->pass == 1) {
        _scatter_level_t *level = _scatter_level(w, view->y);
        // Pipes at one height are served in walk order, each up to its volume: with 5 layers left
        // at a level, two pipes of volume 4 get 4 and 1.
        uint32_t share = volume < level->left ? volume : level->left;
        level->left -= share;
        w->layers_given += share;
        memset(&m->contents, 0, sizeof m->contents);
        if (share && layers) {
            m->contents.liquid = n->contents.liquid;
            m->contents.layers = share;
        }
        m->contents.temperature = n->contents.temperature;
        w->gas_room += volume - share;
        return;
    }
    // Gas: cumulative whole-unit entitlements, so rounding never hands out
    // more than the network holds.
    uint32_t share = m->contents.liquid ? m->contents.layers : 0;
    // Gas goes by the room that liquid leaves free. If liquid fills the network completely there
    // is no such room, and the full volumes serve as the weights instead.
    uint64_t divisor = w->gas_room ? w->gas_room : w->volume;
    w->running += w->gas_room ? volume - share : volume;
    for (uint8_t g = 0; g < n->contents.gas_count && g < PIPES_GAS_SLOTS && divisor; g++) {
        // floor(running x (amount / 16) / divisor), exactly.
        uint64_t amount = n->contents.gases[g].amount;
        // For an amount of 48 and two pipes with room 10 each, the running room is 10 and then 20.
        // The entitlements are 480 / 320 = 1 and 960 / 320 = 3, so the pipes get 1 and 2 units, 3
        // in all. The product is taken in 64 bits so that it does not wrap at 32.
        uint32_t entitled = (uint32_t)((uint64_t)w->running * amount / (divisor * 16));
        uint32_t give = entitled - w->given[g];
        w->given[g] = entitled;
        if (give && m->contents.gas_count < PIPES_GAS_SLOTS)
            m->contents.gases[m->contents.gas_count++] = pipes_gas_t{n->contents.gases[g].gas, give * 16};
    }
    // Pass 1 gave even empty pipes the network's temperature; it is wiped here so an empty pipe is
    // all zero.
    if (_pipes_contents_empty(&m->contents))
        memset(&m->contents, 0, sizeof m->contents);
}

// Hands every network's contents back to its members, from the lowest level
// up for the liquid and by free room for the gases.
static void _pipes_scatter(pipes_store_t *store)
{
    if (store->networks.empty())
        return;
    _scatter_t s{store, {}, 0};
    try {
        s.work.resize(store->networks.size());
        // Pass 0 allocates but writes no payload, so on running out of memory the pipes still hold
        // the shares they had before.
        member_net_each(store->net, _pipes_scatter_one, &s);
    } catch (const std::bad_alloc &) {
        logger_log(LOG_ERROR, PIPES_TAG, "Out of memory handing pipe contents back to their pipes");
        return;
    }
    // Levels of the pipes there are now: a pipe that left no longer claims room.
    for (size_t i = 0; i < s.work.size(); i++) {
        const pipes_contents_t *c = &store->networks[i].contents;
        uint32_t left = c->liquid ? c->layers : 0;
        for (_scatter_level_t &level : s.work[i].levels) {
            // Fills from the bottom: 12 layers over two levels of volume 8 leave 8 for the lower
            // and 4 for the upper.
            level.left = level.volume < left ? level.volume : left;
            left -= level.left;
        }
    }
    s.pass = 1;
    member_net_each(store->net, _pipes_scatter_one, &s);
    s.pass = 2;
    member_net_each(store->net, _pipes_scatter_one, &s);
    // Liquid beyond the volume of the pipes there are now spills rather than
    // vanish, and leaves the network so that it spills only once.
    for (size_t i = 0; i < s.work.size(); i++) {
        pipes_contents_t *c = &store->networks[i].contents;
        uint32_t layers = c->liquid ? c->layers : 0;
        // With 20 layers and pipes for 16, the excess of 4 spills at the last pipe walked and the
        // network keeps 16. A network with no volume left has no pipe position to spill at and is
        // passed over.
        if (layers > s.work[i].layers_given && s.work[i].volume > 0) {
            pipes_contents_t excess{};
            excess.liquid = c->liquid;
            excess.layers = layers - s.work[i].layers_given;
            excess.temperature = c->temperature;
            pipes_spill_push(store, s.work[i].last_x, s.work[i].last_y, s.work[i].last_z, &excess);
            c->layers = s.work[i].layers_given;
            _pipes_clear_if_empty(c);
        }
    }
    // The payloads are what gets saved, and they have just changed.
    member_net_mark_save(store->net);
}

static void _pipes_cb_before_build(void *user, member_net_t *, void *) { _pipes_scatter((pipes_store_t *)user); }

// Grows an array of the network: room for `first` at first, doubled when full.
static bool _pipes_grow(void **array, uint32_t count, uint32_t *capacity, uint32_t first, size_t size)
{
    if (count < *capacity)
        return true;
    uint32_t want = *capacity ? *capacity * 2 : first;
    void *grown = mem_realloc(*array, (size_t)want * size);
    if (!grown)
        return false;
    *array = grown;
    *capacity = want;
    return true;
}

// Adds volume at a height, keeping the levels sorted by y with one entry per height.
static void _pipes_level_add(pipes_network_t *n, int32_t y, uint32_t volume)
{
    uint32_t i = 0;
    while (i < n->level_count && n->levels[i].y < y)
        i++;
    if (i < n->level_count && n->levels[i].y == y) {
        n->levels[i].volume += volume;
        return;
    }
    if (!_pipes_grow((void **)&n->levels, n->level_count, &n->level_capacity, 8, sizeof(pipes_level_t)))
        return;
    // Moves the higher levels up by one to open the gap; room for one more was made just before.
    memmove(n->levels + i + 1, n->levels + i, (n->level_count - i) * sizeof(pipes_level_t));
    n->levels[i] = pipes_level_t{y, volume};
    n->level_count++;
}

static void _pipes_end_add(pipes_network_t *n, const pipes_end_t &end)
{
    if (!_pipes_grow((void **)&n->ends, n->end_count, &n->end_capacity, 4, sizeof(pipes_end_t)))
        return;
    n->ends[n->end_count++] = end;
}

// Adds one pipe to its new network: size, wall limit, contents, then its drive or its open ends.
// It runs for each member after a build, when the payloads hold the shares scattered beforehand.
static void _pipes_gather_one(void *user, const member_view_t *view, void *, uint32_t index, float)
{
    pipes_store_t *store = (pipes_store_t *)user;
    if (index == MEMBER_NET_NO_NETWORK || index >= store->networks.size())
        return;
    const block_def_t *def = _pipes_def(view->block);
    if (!def)
        return;
    pipes_network_t *n = &store->networks[index];
    pipes_member_t *m = (pipes_member_t *)view->payload;
    // The first pipe walked becomes the anchor. The top is the upper side of the highest pipe, so
    // a pipe at y 10 gives 11.
    if (n->members++ == 0) {
        n->anchor_x = view->x;
        n->anchor_y = view->y;
        n->anchor_z = view->z;
        n->top = view->y + 1;
    } else if (view->y + 1 > n->top) {
        n->top = view->y + 1;
    }
    n->volume += def->volume;
    _pipes_level_add(n, view->y, def->volume);
    if (def->has_properties && def->props.strength > 0.0f) {
        float limit = 0.25f * def->props.strength;
        // The weakest wall decides: strengths 40 and 20 give limits 10 and 5, and 5 stays. Zero
        // means that no pipe has set a limit yet.
        if (n->wall_limit == 0.0f || limit < n->wall_limit)
            n->wall_limit = limit;
    }

    // Move the pipe's contents in; what the network cannot hold spills.
    const pipes_contents_t brought = m->contents;
    pipes_contents_t spill{}, taken{};
    float t = brought.temperature;
    if (brought.liquid && brought.layers) {
        // One network holds one liquid, so the first pipe walked that brings any decides which. A
        // different liquid from a later pipe goes to the spill.
        bool fits = n->contents.liquid == 0 || n->contents.liquid == brought.liquid || n->contents.layers == 0;
        pipes_contents_t *to = fits ? &n->contents : &spill;
        if (fits && n->contents.layers == 0)
            n->contents.liquid = 0;
        _pipes_add_units(to, brought.liquid, false, brought.layers, t);
        if (fits)
            _pipes_add_units(&taken, brought.liquid, false, brought.layers, t);
    }
    for (uint8_t g = 0; g < brought.gas_count && g < PIPES_GAS_SLOTS; g++) {
        // Only whole units move: an amount of 40 brings 2 units, which is 32.
        uint32_t units = brought.gases[g].amount / 16;
        if (!units)
            continue;
        uint16_t gas = brought.gases[g].gas;
        if (_pipes_can_add(&n->contents, gas, true)) {
            _pipes_add_units(&n->contents, gas, true, units, t);
            _pipes_add_units(&taken, gas, true, units, t);
        } else {
            _pipes_add_units(&spill, gas, true, units, t);
        }
    }
    if (!_pipes_contents_empty(&spill)) {
        logger_log(LOG_INFO, PIPES_TAG, "A joined network cannot hold what (%d, %d, %d) brought: it spills", view->x,
                   view->y, view->z);
        pipes_spill_push(store, view->x, view->y, view->z, &spill);
    }
    // The payload now records just what went into the network. Keeping the spilled part as well
    // would leave the same matter in two places.
    m->contents = taken;

    if (def->drive) {
        pipes_drive_t drive{};
        drive.x = view->x;
        drive.y = view->y;
        drive.z = view->z;
        // The definition names the drive's faces in the block's own frame; they are stored as
        // world faces so users of the drive need no orientation.
        drive.from_face = block_entity_face_world(view->orientation, def->drive_from);
        drive.to_face = block_entity_face_world(view->orientation, def->drive_to);
        try {
            if (store->drives.capacity() == 0)
                store->drives.reserve(4);
            store->drives.push_back(drive);
        } catch (const std::bad_alloc &) {
        }
        // A drive joins its neighbours through its two faces, so its ports are not listed as open
        // ends.
        return;
    }
    // A closed valve lets nothing out and so adds no open ends.
    if (def->valve && !m->valve_open)
        return;
    for (uint8_t face = 0; face < 6; face++) {
        if (!_pipes_def_has_port(def, view->orientation, face))
            continue;
        const int8_t *d = g_pipes_dirs[face];
        // A port counts as an open end only if the cell it faces holds no pipe at all. A
        // neighbouring pipe that is merely not linked does not make one.
        if (member_net_find(store->net, view->x + d[0], view->y + d[1], view->z + d[2], nullptr))
            continue;
        pipes_end_t end{};
        end.x = view->x;
        end.y = view->y;
        end.z = view->z;
        end.face = face;
        end.conductance = def->conductance;
        _pipes_end_add(n, end);
    }
}

// Drops the old networks and gathers new ones. This loses nothing because the before-build scatter
// has already put their contents into the payloads.
static void _pipes_cb_after_build(void *user, member_net_t *net)
{
    pipes_store_t *store = (pipes_store_t *)user;
    _pipes_networks_clear(store);
    store->drives.clear();
    try {
        store->networks.resize(member_net_network_count(net), pipes_network_t{});
    } catch (const std::bad_alloc &) {
        logger_log(LOG_ERROR, PIPES_TAG, "Out of memory building %u pipe networks", member_net_network_count(net));
        // With no networks the index checks elsewhere make lookups return null, and the contents
        // stay in the payloads.
        store->networks.clear();
        return;
    }
    member_net_each(net, _pipes_gather_one, store);
}

// ---------------------------------------------------------------------------
// Store

pipes_store_t *pipes_store_create(void)
{
    pipes_store_t *store = new (std::nothrow) pipes_store_t();
    if (!store)
        return nullptr;
    member_net_ops_t ops{};
    ops.member_payload_size = sizeof(pipes_member_t);
    // Has to equal the bytes the write callback produces: 14 plus 4 for each of four gas slots
    // makes 30.
    ops.saved_payload_size = 30;
    ops.save_version = 1;
    ops.user = store;
    ops.is_member = _pipes_cb_is_member;
    ops.offsets = _pipes_cb_offsets;
    ops.link = _pipes_cb_link;
    ops.before_build = _pipes_cb_before_build;
    ops.after_build = _pipes_cb_after_build;
    ops.write = _pipes_cb_write;
    ops.read = _pipes_cb_read;
    store->net = member_net_create(&ops);
    if (!store->net) {
        delete store;
        return nullptr;
    }
    return store;
}

// Frees the network arrays before the store, as the vector does not own them. Spills still queued
// are dropped with it.
void pipes_store_destroy(pipes_store_t *store)
{
    if (!store)
        return;
    member_net_destroy(store->net);
    _pipes_networks_clear(store);
    delete store;
}

member_net_t *pipes_store_net(pipes_store_t *store) { return store ? store->net : nullptr; }

bool pipes_solve(pipes_store_t *store) { return store && member_net_solve(store->net, nullptr); }

// A pipe leaves: its current share comes out of its network as a spill.
static void _pipes_member_leave(pipes_store_t *store, int32_t x, int32_t y, int32_t z)
{
    // A build scatters by itself through its callback. When solve returns false the scatter is run
    // here, so the share read below is current.
    if (!member_net_solve(store->net, nullptr))
        _pipes_scatter(store);
    member_view_t view;
    if (!member_net_find(store->net, x, y, z, &view))
        return;
    pipes_member_t *m = (pipes_member_t *)view.payload;
    // Copied first, because the payload is cleared at the end and the share is still needed for
    // the subtraction and the spill.
    pipes_contents_t share = m->contents;
    pipes_network_t *n = pipes_net_at(store, x, y, z);
    if (n) {
        pipes_contents_t *c = &n->contents;
        if (share.liquid && c->liquid == share.liquid) {
            // Without this subtraction the next scatter would hand the leaver's liquid to the
            // remaining pipes although it has already spilled. It stops at 0 rather than wrapping
            // the unsigned count.
            c->layers = c->layers > share.layers ? c->layers - share.layers : 0;
            if (c->layers == 0)
                c->liquid = 0;
        }
        for (uint8_t g = 0; g < share.gas_count && g < PIPES_GAS_SLOTS; g++) {
            int slot = _pipes_gas_slot(c, share.gases[g].gas);
            if (slot >= 0)
                c->gases[slot].amount = c->gases[slot].amount > share.gases[g].amount
                                            ? c->gases[slot].amount - share.gases[g].amount
                                            : 0;
        }
        // Goes from the back, since removing a slot shifts the later ones, which have been checked
        // by then.
        for (int slot = c->gas_count - 1; slot >= 0; slot--)
            if (c->gases[slot].amount == 0)
                _pipes_gas_slot_remove(c, slot);
        _pipes_clear_if_empty(c);
    }
    pipes_spill_push(store, x, y, z, &share);
    // Cleared so that a later gather cannot bring in again what has just spilled.
    memset(&m->contents, 0, sizeof m->contents);
    member_net_mark_save(store->net);
}

bool pipes_cell_update(pipes_store_t *store, int32_t x, int32_t y, int32_t z, uint64_t block_word)
{
    if (!store)
        return false;
    uint16_t block = (uint16_t)(block_word & 0xFFFF);
    member_view_t view;
    // The share must be taken out before the update below replaces the member. A pipe that only
    // turns keeps its block id and therefore its contents.
    if (member_net_find(store->net, x, y, z, &view) && (view.block != block || !_pipes_def(block)))
        _pipes_member_leave(store, x, y, z);
    // The low 16 bits of the word are the block and bits 24 to 28 the orientation: 0x03000007 is
    // block 7 with orientation 3.
    return member_net_cell_update(store->net, x, y, z, block_word, (uint8_t)((block_word >> 24) & 0x1F), nullptr,
                                  nullptr);
}

static void _pipes_on_leave(void *user, const member_view_t *old)
{
    _pipes_member_leave((pipes_store_t *)user, old->x, old->y, old->z);
}

bool pipes_chunk_validate(pipes_store_t *store, const member_chunk_cells_t *chunk)
{
    return store && member_net_chunk_validate(store->net, chunk, _pipes_on_leave, store);
}

uint32_t pipes_chunk_positions(pipes_store_t *store, int32_t **out)
{
    if (!store) {
        if (out)
            *out = nullptr;
        return 0;
    }
    return member_net_chunk_positions(store->net, out);
}

// Sets a drive's pressure and refuses anything that is not a drive or not a finite number. Links
// do not depend on the pressure, so no relink is needed, and an unchanged value succeeds without
// marking a save.
bool pipes_drive_set(pipes_store_t *store, int32_t x, int32_t y, int32_t z, float pressure)
{
    member_view_t view;
    if (!store || !member_net_find(store->net, x, y, z, &view) || !std::isfinite(pressure))
        return false;
    const block_def_t *def = _pipes_def(view.block);
    if (!def || !def->drive)
        return false;
    pipes_member_t *m = (pipes_member_t *)view.payload;
    if (m->drive_pressure != pressure) {
        m->drive_pressure = pressure;
        member_net_mark_save(store->net);
    }
    return true;
}

bool pipes_valve_set(pipes_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t open)
{
    member_view_t view;
    if (!store || !member_net_find(store->net, x, y, z, &view))
        return false;
    const block_def_t *def = _pipes_def(view.block);
    if (!def || !def->valve)
        return false;
    pipes_member_t *m = (pipes_member_t *)view.payload;
    // Brought to 0 or 1 so that two different non-zero values do not look like a change.
    uint8_t value = open ? 1 : 0;
    if (m->valve_open != value) {
        m->valve_open = value;
        // The link callback reads valve_open, so the connections around this cell have to be
        // worked out again.
        member_net_relink(store->net, x, y, z);
    }
    return true;
}

// Returns the network of a cell, or null. The index check covers the case where a build ran out of
// memory and left fewer networks than the member net counts.
pipes_network_t *pipes_net_at(pipes_store_t *store, int32_t x, int32_t y, int32_t z)
{
    uint32_t index = 0;
    if (!store || !member_net_network_of(store->net, x, y, z, nullptr, &index) || index >= store->networks.size())
        return nullptr;
    return &store->networks[index];
}

pipes_network_t *pipes_networks(pipes_store_t *store, uint32_t *count)
{
    if (count)
        *count = store ? (uint32_t)store->networks.size() : 0;
    return store && !store->networks.empty() ? store->networks.data() : nullptr;
}

pipes_drive_t *pipes_drives(pipes_store_t *store, uint32_t *count)
{
    if (count)
        *count = store ? (uint32_t)store->drives.size() : 0;
    return store && !store->drives.empty() ? store->drives.data() : nullptr;
}

// Fills a reading for one pipe and its network. The result is reset before the lookups, so a false
// return still leaves defined values. A pipe without a network returns true with only the valve
// and drive fields filled.
bool pipes_read(pipes_store_t *store, const pipes_physics_t *physics, int32_t x, int32_t y, int32_t z,
                pipes_reading_t *out)
{
    if (!out)
        return false;
    *out = pipes_reading_t{};
    // A height far below everything stands for no liquid surface.
    out->surface = -1e9f;
    member_view_t view;
    if (!store || !member_net_find(store->net, x, y, z, &view))
        return false;
    const block_def_t *def = _pipes_def(view.block);
    if (!def)
        return false;
    const pipes_member_t *m = (const pipes_member_t *)view.payload;
    out->valve = def->valve;
    out->valve_open = m->valve_open;
    out->drive = def->drive;
    out->drive_pressure = m->drive_pressure;
    for (const pipes_drive_t &d : store->drives)
        if (d.x == x && d.y == y && d.z == z) {
            out->drive_difference = d.difference;
            out->drive_flow = d.flow;
        }
    const pipes_network_t *n = pipes_net_at(store, x, y, z);
    if (!n)
        return true;
    pipes_state_t state;
    pipes_state(n, physics, &state);
    out->in_network = 1;
    out->members = n->members;
    out->volume = n->volume;
    out->contents = n->contents;
    out->pressure = state.pressure;
    out->surface = state.surface;
    out->wall_limit = n->wall_limit;
    out->ends = n->end_count;
    // The flow here sums only the open ends of this one pipe, whereas the end count covers the
    // whole network.
    for (uint32_t i = 0; i < n->end_count; i++)
        if (n->ends[i].x == x && n->ends[i].y == y && n->ends[i].z == z)
            out->flow_here += n->ends[i].flow;
    return true;
}

bool pipes_dirty_take(pipes_store_t *store) { return store && member_net_dirty_take(store->net); }

uint64_t pipes_serialized_bound(const pipes_store_t *store)
{
    return member_net_serialized_bound(store ? store->net : nullptr);
}

bool pipes_serialize(pipes_store_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    if (!store)
        return false;
    // Saves hold payloads, not networks, so the pooled contents must be back in the pipes before
    // writing. Otherwise the save would show the shares of the last build or scatter.
    if (!member_net_solve(store->net, nullptr))
        _pipes_scatter(store);
    return member_net_serialize(store->net, buffer, caller_version);
}

bool pipes_deserialize(pipes_store_t *store, net_buffer_t *buffer, uint8_t caller_version)
{
    return store && member_net_deserialize(store->net, buffer, caller_version);
}
