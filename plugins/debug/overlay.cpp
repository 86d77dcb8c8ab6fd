// The debug overlay: the window "debug:ui/overlay" with live diagnostic text
// (player, aimed block or item, time, climate and weather, graphics and the
// connection) and a row of setting toggles, opened with F12. Everything it
// shows comes from the client API's getters and the context's lookups; it
// keeps nothing between frames but a memory snapshot refreshed every 30.
#include "plugins/debug/overlay.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/control/lookat.h"
#include "client/session/client_network.h"
#include "content/blocks_parse.h"
#include "content/climates.h"
#include "content/shapes.h"
#include "content/items.h"
#include "engine/logger.h"
#include "engine/plugins.h"
#include "net/packets_cell.h"
#include "render/world/renderer_views.h"
#include "ui/ui_plugin.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

namespace {

// Both widgets, the hotkey and the Lua command address the window by this one string, so they all
// act on the same window.
const char *const OVERLAY_WINDOW = "debug:ui/overlay";

// Colours are packed as 0xRRGGBBAA. The trailing FF in each is full opacity.
const uint32_t OV_GREEN = 0x66E066FFu, OV_ORANGE = 0xFFA633FFu, OV_YELLOW = 0xF2D959FFu, OV_RED = 0xF05959FFu,
               OV_GREY = 0x999999FFu, OV_AMBER = 0xF2CC59FFu;
// One colour per coordinate in x, y, z order, for the camera, block and item positions. The dimmer
// set below marks the bracketed position derived from the camera's.
const uint32_t OV_AXIS[3] = {0xF05959FFu, 0x66E066FFu, 0x739EFFFFu};
const uint32_t OV_AXIS_DIM[3] = {0x9E4242FFu, 0x479447FFu, 0x526BADFFu};
// Indexed by face number, in the same order as OV_FACE_OFF below. Reordering one without the other
// would name one face and sample the light at another.
const char *const OV_FACES[6] = {"down", "up", "north", "south", "west", "east"};
// Step from a block to the neighbour its face looks at. Face 1 ("up") is 0, 1, 0 and face 4
// ("west") is -1, 0, 0.
const int8_t OV_FACE_OFF[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
// Indexed by phase: 0 solid, 1 liquid, 2 gas. A phase from outside is compared with 2 before it is
// used as an index here.
const char *const OV_STATES[3] = {"Solid", "Liquid", "Gas"};
// Order of the two axis bits in a block word, which starts at Y. The kinetic record counts its
// axis as X, Y, Z instead, so _overlay_kinetic must not use this table.
const char *const OV_AXES[3] = {"Y", "X", "Z"};
// Eight sectors of 45 degrees, with 0 degrees in the middle of "E" and angles growing towards
// south.
const char *const OV_SECTORS[8] = {"E", "SE", "S", "SW", "W", "NW", "N", "NE"};
// Indexed by the electric record's kind. Kind 4, the converter, is the one that gets a second pair
// of terminals printed.
const char *const OV_ELEMENTS[5] = {"connector", "load", "source", "machine", "converter"};
// Indexed by the kinetic record's state. From 3 ("stalled") on, the state is drawn in red.
const char *const OV_KSTATES[6] = {"none", "idle", "running", "stalled", "jammed", "overstressed"};
const char *const OV_SOURCES[3] = {"authored", "block", "variant"};
const char *const OV_DASH = "\xE2\x80\x94";

// Full config keys, which also form the locale keys and the button strings in the toggles widget.
// The first two steer the block and item sections here; the other five are only displayed and
// flipped.
const char *const OV_TOGGLES[7] = {"debug.physics",          "debug.tags",         "graphics.wireframe",
                                   "graphics.chunk_borders", "graphics.fullbright", "graphics.lod_heightmap_tint",
                                   "graphics.lod_level_tint"};

// Written by the frame hook on the main thread, read by whoever asks.
std::atomic<uint64_t> g_frame{0};

// The flags keep the result of the last chunk and renderer query, so a section whose getter failed
// is left out until a later refresh succeeds. The process part has no flag: a working set of 0
// stands for "not read yet".
struct overlay_memory_t {
    mem_process_stats_t proc;
    bool have_chunks;
    chunk_store_memory_t chunks;
    bool have_rend;
    renderer_memory_stats_t rend;
};
// Zero at start, which makes the first render fill it whatever the frame number is.
overlay_memory_t g_overlay_memory;

// What each section needs to draw, built on the stack by overlay_render and passed down by
// pointer. It owns nothing and must not outlive that call.
struct overlay_draw_t {
    plugin_context_t *ctx;
    const client_api_t *api;
    const ui_draw_table_t *d;
};

} // namespace

// Common end of the three text helpers: formats first, then picks the draw call by kind, where 1
// is coloured, 2 is disabled and anything else is plain. The colour is used for kind 1 alone.
static void _overlay_vtext(const overlay_draw_t *o, int kind, uint32_t colour, const char *format, va_list args)
{
    char line[512];
    // vsnprintf cuts a longer result at 511 characters and still terminates it, so an overlong
    // line loses its tail instead of overrunning the buffer. The caller keeps ownership of args
    // and ends it.
    vsnprintf(line, sizeof line, format, args);
    if (kind == 1)
        o->d->label_colored(line, colour);
    else if (kind == 2)
        o->d->label_disabled(line);
    else
        o->d->label(line);
}

static void _overlay_text(const overlay_draw_t *o, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _overlay_vtext(o, 0, 0, format, args);
    va_end(args);
}

static void _overlay_text_colored(const overlay_draw_t *o, uint32_t colour, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _overlay_vtext(o, 1, colour, format, args);
    va_end(args);
}

static void _overlay_text_disabled(const overlay_draw_t *o, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _overlay_vtext(o, 2, 0, format, args);
    va_end(args);
}

static void _overlay_same(const overlay_draw_t *o)
{
    o->d->same_line();
}

// Draws "x, y, z" on the line already begun, so the caller must have drawn something before it.
// The format is applied once per value and has to consume exactly one double. A negative spacing
// asks for the default gap, zero or more for that exact gap.
static void _overlay_axis_triplet(const overlay_draw_t *o, const uint32_t colours[3], const char *format, double x,
                                  double y, double z, float spacing)
{
    if (spacing < 0)
        o->d->same_line();
    else
        o->d->same_line_spaced(spacing);
    const double values[3] = {x, y, z};
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            // No gap before the comma and a small fixed one after it, so that separately coloured
            // labels read as one piece of text.
            o->d->same_line_spaced(0);
            o->d->label(",");
            o->d->same_line_spaced(4);
        }
        _overlay_text_colored(o, colours[i], format, values[i]);
    }
}

// Picks the unit by size: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
// Megabytes are the largest unit, and even the largest 64-bit count fits in the 24 bytes.
static void _overlay_bytes(uint64_t bytes, char out[24])
{
    if (bytes > 1048575)
        snprintf(out, 24, "%.1f MB", (double)bytes / 1048576.0);
    else if (bytes < 1024)
        snprintf(out, 24, "%llu B", (unsigned long long)bytes);
    else
        snprintf(out, 24, "%.1f KB", (double)bytes / 1024.0);
}

// Turns an angle into a compass name. Only one turn is added to a negative angle, so the input
// should not be below -360.
static const char *_overlay_sector(double degrees)
{
    if (degrees < 0)
        degrees += 360.0;
    // Half a sector is added so that each name covers 22.5 degrees on both sides of its centre. 90
    // gives 112.5 / 45 = 2, "S"; 350 gives 372.5 / 45 = 8, which the mask wraps to 0, "E".
    return OV_SECTORS[(int)((degrees + 22.5) / 45.0) & 7];
}

// Draws name and version, camera position, player speed and memory. Each getter reports whether it
// has data, and a part without data is dropped or, for the position, replaced by a dash.
static void _overlay_general(const overlay_draw_t *o)
{
    plugin_context_t *ctx = o->ctx;
    o->d->separator_text("General");
    _overlay_text(o, "%s %s", ctx->locale.get(ctx, "base:name"), ctx->host_version ? ctx->host_version : "");
    double pos[3];
    if (o->api->view->camera_position(pos)) {
        o->d->label("Position:");
        // The dimension's name comes from the weather readout, so the position is still shown
        // without it when that readout has nothing.
        client_wx_debug_t wx{};
        if (o->api->view->wx_debug(&wx) && wx.dimension[0]) {
            _overlay_same(o);
            _overlay_text_colored(o, OV_YELLOW, "%s", wx.dimension);
        }
        _overlay_axis_triplet(o, OV_AXIS, "%.2f", pos[0], pos[1], pos[2], -1);
        float forward[3], pitch = 0, yaw = 0;
        if (o->api->view->camera_direction(forward, &pitch, &yaw)) {
            _overlay_same(o);
            _overlay_text_colored(o, OV_ORANGE, "%.0f\xC2\xB0 (%s)", yaw, _overlay_sector(yaw));
        }
        _overlay_same(o);
        o->d->label("(");
        // Position in cells of 64 units. floor is needed for negative coordinates: -1 / 64 becomes
        // -1, while a cast to int would give 0 and merge the cells on both sides of the origin.
        _overlay_axis_triplet(o, OV_AXIS_DIM, "%.0f", floor(pos[0] / 64), floor(pos[1] / 64), floor(pos[2] / 64), -1);
        o->d->same_line_spaced(0);
        o->d->label(")");
    } else {
        _overlay_text_disabled(o, "Position: \xE2\x80\x94");
    }
    renderer_player_debug_t player{};
    if (o->api->view->player_debug(&player)) {
        // Length of the whole velocity vector, vertical part included, so a falling player has
        // speed too. A velocity of 3, 0, 4 shows as 5.00.
        double speed = sqrt((double)player.vel[0] * player.vel[0] + (double)player.vel[1] * player.vel[1] +
                            (double)player.vel[2] * player.vel[2]);
        _overlay_text(o, "Speed: %.2f m/s (vy %.2f)", speed, player.vel[1]);
        if (!player.on_ground) {
            _overlay_same(o);
            _overlay_text_colored(o, OV_YELLOW, "airborne");
        }
    }
    // Refreshes on frame numbers divisible by 30, or at once while no working set has been read.
    // After the window was closed for a while, the old figures can stay for up to 29 frames.
    if (g_frame.load() % 30 == 0 || g_overlay_memory.proc.working_set == 0) {
        ctx->mem_process_stats_get(&g_overlay_memory.proc);
        g_overlay_memory.have_chunks = o->api->world->memory_get(&g_overlay_memory.chunks);
        g_overlay_memory.have_rend = o->api->view->memory_stats(&g_overlay_memory.rend);
    }
    const overlay_memory_t &m = g_overlay_memory;
    // These buffers are refilled for line after line. That works because each text call formats
    // its line before it returns.
    char a[24], b[24], c[24], e[24];
    _overlay_bytes(m.proc.working_set, a);
    _overlay_bytes(m.proc.peak_working_set, b);
    _overlay_text(o, "Memory: %s RSS (%s peak)", a, b);
    // A heap total of 0 is taken as no heap figures, and the line is skipped.
    if (m.proc.heap_total) {
        _overlay_bytes(m.proc.heap_in_use, a);
        _overlay_bytes(m.proc.heap_free, b);
        _overlay_bytes(m.proc.heap_mapped, c);
        _overlay_text(o, "  heap: %s live, %s free-retained, %s mmapped", a, b, c);
    }
    if (m.have_chunks) {
        _overlay_bytes(m.chunks.index_bytes, a);
        _overlay_bytes(m.chunks.palette_bytes, b);
        // Two separate counts are added here because the line shows them as one figure,
        // "dyn+snap".
        _overlay_bytes(m.chunks.dynamics_bytes + m.chunks.snapshot_only_bytes, c);
        _overlay_text(o, "  chunks: %u (%u uniform) | %s indices, %s palette (max %u), %s dyn+snap", m.chunks.chunks,
                      m.chunks.uniform_chunks, a, b, (unsigned)m.chunks.largest_palette, c);
    }
    if (m.have_rend) {
        _overlay_bytes(m.rend.brick_cache, a);
        _overlay_bytes(m.rend.gpu_mesh, b);
        _overlay_bytes(m.rend.lod_cache, c);
        _overlay_text(o, "  mesh: %u slots | %s brick cache, %s GPU buffers, %s LOD cache", m.rend.slots, a, b, c);
        _overlay_bytes(m.rend.vma_vram, a);
        _overlay_bytes(m.rend.vma_host, b);
        _overlay_bytes(m.rend.pending_free, e);
        _overlay_text(o, "  vma: %s VRAM, %s host | %s pending free", a, b, e);
    }
    mem_stats_t stats{};
    ctx->mem_stats_get(&stats);
    // counter3 is printed below as the total number of allocations, so 0 means nothing has been
    // counted and both lines are left out.
    if (stats.counter3) {
        _overlay_bytes(stats.tracked_bytes, a);
        _overlay_bytes(stats.counter1, b);
        _overlay_text(o, "Tracked: %s / %s peak", a, b);
        _overlay_text(o, "Allocations: %zu live, %zu total, %zu freed", (size_t)stats.counter2, (size_t)stats.counter3,
                      (size_t)stats.counter4);
    }
}

// Never returns null, so the result can go straight into a %s. An id without a definition or
// without a name becomes "?".
static const char *_overlay_block_id(plugin_context_t *ctx, uint16_t id)
{
    const block_def_t *def = ctx->defs.block_by_id(ctx, id);
    return def && def->id ? def->id : "?";
}

// The authored material lines of a block; `all` adds those only the Block
// section shows (the item's material gets the short list).
static void _overlay_props(const overlay_draw_t *o, const block_props_t *p, bool all)
{
    _overlay_text(o, "  density: %.1f kg/m3", p->density);
    // The short list prints hardness, strength and friction here, the full list prints them
    // further down among its other lines. Each list therefore shows them once, and a change to
    // their format has to be made in both places.
    if (!all) {
        _overlay_text(o, "  hardness: %.2f Mohs", p->hardness);
        _overlay_text(o, "  strength: %.0f Pa", p->strength);
        _overlay_text(o, "  friction: %.2f", p->friction);
    }
    _overlay_text(o, "  heat capacity: %.1f J/(kg K)", p->heat_capacity);
    _overlay_text(o, "  thermal conductivity: %.3f W/(m K)", p->thermal_conductivity);
    if (all) {
        _overlay_text(o, "  viscosity: %.4f Pa s", p->viscosity);
        _overlay_text(o, "  latent heat: %.0f J/kg", p->latent_heat);
        // A value of 0 here means the block has no such property, so the line is left out;
        // porosity below is handled alike.
        if (p->latent_heat_vaporization > 0)
            _overlay_text(o, "  vaporization heat: %.0f J/kg", p->latent_heat_vaporization);
        _overlay_text(o, "  emissivity: %.2f", p->emissivity);
        _overlay_text(o, "  friction: %.2f", p->friction);
        _overlay_text(o, "  hardness: %.2f Mohs", p->hardness);
        _overlay_text(o, "  restitution: %.2f", p->restitution);
        _overlay_text(o, "  compressibility: %.3e 1/Pa", p->compressibility);
        _overlay_text(o, "  strength: %.0f Pa", p->strength);
        if (p->porosity > 0)
            _overlay_text(o, "  porosity: %.2f", p->porosity);
    }
    _overlay_text(o, "  magnetism: %.3f", p->magnetism);
    _overlay_text(o, "  electrical conductivity: %.4g S/m", p->electrical_conductivity);
    if (all)
        _overlay_text(o, "  dielectric breakdown: %.4g V/m", p->dielectric_breakdown);
    _overlay_text(o, "  radioactivity: %.4g Bq/kg", p->radioactivity);
    _overlay_text(o, "  luminosity: %.2f", p->luminosity_intensity);
}

// Draws what the definition says about a block, independent of the aimed cell's current state.
// That is why _overlay_block calls it even when no live readout matches.
static void _overlay_static(const overlay_draw_t *o, const block_def_t *def)
{
    _overlay_text_disabled(o, "Static (definition)");
    if (def->has_properties)
        _overlay_props(o, &def->props, true);
    else
        _overlay_text(o, "  (no properties authored)");
    // Melting point, boiling point and fertility count as absent at 0 or below. Points are given
    // in kelvin and shown in Celsius as well: 373.15 K reads 100.0 C.
    if (def->melting_point > 0)
        _overlay_text(o, "  melting point: %.1f K (%.1f C)", def->melting_point, def->melting_point - 273.15);
    if (def->boiling_point > 0)
        _overlay_text(o, "  boiling point: %.1f K (%.1f C)", def->boiling_point, def->boiling_point - 273.15);
    if (def->fertility > 0)
        _overlay_text(o, "  fertility: %.2f", def->fertility);
    _overlay_text(o, "  transparency [s/l/g]: %.2f / %.2f / %.2f", def->transparency[0], def->transparency[1],
                  def->transparency[2]);
    // Asked once per phase, since the same block can be solid in one phase and not in another. The
    // closing remark depends on the solid phase, index 0, alone.
    bool solid[3];
    for (uint8_t phase = 0; phase < 3; phase++)
        solid[phase] = o->ctx->defs.block_state_solid(o->ctx, def, phase);
    _overlay_text(o, "  solid [s/l/g]: %s / %s / %s%s", solid[0] ? "yes" : "no", solid[1] ? "yes" : "no",
                  solid[2] ? "yes" : "no", solid[0] ? "" : "  (solid phase is an alpha cutout, never occludes)");
}

// Draws the rotation part of the live readout. State 0 ("none") draws nothing, so the caller need
// not check first.
static void _overlay_kinetic(const overlay_draw_t *o, const packet_physics_kinetic_t *k)
{
    if (!k->state)
        return;
    // States 3 to 5 are the troubled ones and go red. A number above 5 also lands here and shows
    // as "?", which keeps the table index in range; the other branch can only see 1 and 2.
    if (k->state >= 3)
        _overlay_text_colored(o, OV_RED, "  rotation: %s", k->state <= 5 ? OV_KSTATES[k->state] : "?");
    else
        _overlay_text(o, "  rotation: %s", OV_KSTATES[k->state]);
    // Radians per second become turns per minute by 60 / (2 pi), so 3.1416 rad/s reads +30.0 rpm.
    // The sign is kept to show the direction, and the remainder keeps the axis inside the three
    // letters.
    _overlay_text(o, "  speed: %.3f rad/s (%+.1f rpm about %c)", k->speed, k->speed * 60.0 / 6.283185307179586,
                  "XYZ"[k->axis % 3]);
    _overlay_text(o, "  torque: %.1f / %.1f N m (capacity, 0 = unrated)", k->torque, k->strength);
    _overlay_text(o, "  load: %.1f N m  drive: %.1f N m", k->load, k->own_torque);
    _overlay_text(o, "  network: %u members, %.1f W", k->members, k->power);
    if (k->has_weak_point)
        _overlay_text(o, "  weakest link: %d %d %d", k->weak_x, k->weak_y, k->weak_z);
}

// Draws the circuit part of the live readout, and nothing when no flag is set. Bit 2 means solved,
// 4 open and 8 alternating current: flags 6 give a "DC" line ending in ", OPEN" without
// "(unsolved)".
static void _overlay_electric(const overlay_draw_t *o, const packet_physics_electric_t *e)
{
    if (!e->flags)
        return;
    _overlay_text(o, "  electric: %s %s, %u terminal(s), circuit of %u nodes%s%s",
                  e->kind < 5 ? OV_ELEMENTS[e->kind] : "?", (e->flags & 8) ? "AC" : "DC", e->terminals,
                  e->circuit_nodes, (e->flags & 2) ? "" : " (unsolved)", (e->flags & 4) ? ", OPEN" : "");
    _overlay_text(o, "  1-2: %.4f V DC %.4f V AC, %.4f A DC %.4f A AC", e->v_dc, e->v_ac, e->i_dc, e->i_ac);
    // Kind 4 is the converter, whose output pair is shown as terminals 3-4.
    if (e->kind == 4)
        _overlay_text(o, "  3-4: %.4f V DC %.4f V AC, %.4f A DC %.4f A AC", e->out_v_dc, e->out_v_ac, e->out_i_dc,
                      e->out_i_ac);
    _overlay_text(o, "  power %.3f W, heat %.3f W, R %.4f ohm, EMF %.3f V; circuit %.2f W supply / %.2f W demand",
                  e->power, e->heat, e->resistance, e->emf, e->supply, e->demand);
    // The count is part of the received record, so the loop is also held to the capacity of the
    // wires array. Wires are numbered from 1 on screen.
    for (uint32_t i = 0; i < e->wire_count && i < PACKET_PHYSICS_WIRES_MAX; i++)
        _overlay_text(o, "  wire %u: item %u x%u, %.3f A, %.1f K", i + 1, e->wires[i].item, e->wires[i].strands,
                      e->wires[i].current, e->wires[i].temperature);
}

// Draws the pipe part of the live readout, and nothing when no flag is set. Bit 2 means solved, 4
// that there is a valve, 8 that it is open, and 16 that there is a drive.
static void _overlay_pipe(const overlay_draw_t *o, const packet_physics_pipe_t *p)
{
    if (!p->flags)
        return;
    // The open bit counts only together with the valve bit. Flags 6 read ", valve SHUT", flags 14
    // read ", valve open", and without bit 4 no valve is mentioned.
    const char *valve = (p->flags & 4) ? ((p->flags & 8) ? ", valve open" : ", valve SHUT") : "";
    _overlay_text(o, "  pipe: %u members, %u / %u layers of liquid (def %u), %u gas(es)%s%s", p->members,
                  p->liquid_layers, p->volume, p->liquid, p->gas_count, (p->flags & 2) ? "" : " (unsolved)", valve);
    _overlay_text(o, "  pipe: %.0f Pa (rating +%.0f), %.1f K, level %.2f, %u ports, flow here %+.2f/s", p->pressure,
                  p->wall_limit, p->temperature, p->surface, p->open_ends, p->end_flow);
    // The drive record keeps its set pressure and its smoothed flow; the
    // look-at tooltip reads the same two.
    if (p->flags & 16)
        _overlay_text(o, "  drive: %.4f m3/s against %.0f Pa, moving %.2f/s", p->drive_flow, p->drive_pressure,
                      p->drive_flow);
}

static void _overlay_wall(const overlay_draw_t *o, const packet_physics_wall_t *w)
{
    if (w->present)
        _overlay_text(o, "  wall: load %.2f (%.0f Pa over %.0f Pa rating)", w->load, w->difference, w->rating);
}

// Draws the aimed block from three sources: its definition, the live physics readout, which must
// match the aimed position, and world lookups for light, layers and gases. The two debug settings
// add the tags and the physical values. An id without a definition draws no section at all.
static void _overlay_block(const overlay_draw_t *o, const lookat_block_event_t *hit)
{
    plugin_context_t *ctx = o->ctx;
    const block_def_t *def = ctx->defs.block_by_id(ctx, hit->block_id);
    if (!def)
        return;
    o->d->separator_text("Block");
    char name[128] = "";
    // The top two bits of the block word are the phase, which the name lookup takes into account.
    ctx->defs.block_name(ctx, def, (uint8_t)(hit->block >> 62), name, sizeof name);
    _overlay_text(o, "%s (%s)", def->id ? def->id : "?", name);
    _overlay_axis_triplet(o, OV_AXIS, "%.0f", hit->x, hit->y, hit->z, -1);
    _overlay_same(o);
    // A face outside 0 to 5 means none is known; it shows as a dash and must not reach the tables.
    const char *face = hit->face >= 0 && hit->face <= 5 ? OV_FACES[hit->face] : "\xE2\x80\x94";
    // Bits 16 to 23 hold the shape. With a shape set its name is shown; with 0 the block's axis is
    // shown instead, from bits 24 and 25.
    uint8_t shape = (uint8_t)((hit->block >> 16) & 0xFF);
    if (shape) {
        const shape_def_t *shape_def = ctx->defs.shape_by_id(ctx, shape);
        _overlay_text(o, "%s (%s)", face, shape_def && shape_def->id ? shape_def->id : "shaped");
    } else {
        // Two bits can hold 3 but there are only three axes, so the remainder maps 3 back to "Y".
        _overlay_text(o, "%s %s", face, OV_AXES[((hit->block >> 24) & 3) % 3]);
    }
    _overlay_same(o);
    _overlay_text_colored(o, OV_ORANGE, "%.1fm", hit->distance);

    packet_block_physics_response_t readout{};
    // The readout carries the position it was made for. Comparing it with the aimed block keeps
    // values of another block, such as the one aimed at before, from being shown under this one's
    // name.
    bool counts = o->api->world->block_physics_get(&readout) && readout.valid && readout.x == hit->x &&
                  readout.y == hit->y && readout.z == hit->z;
    if (counts) {
        o->d->label("Awake:");
        _overlay_same(o);
        if (readout.awake)
            _overlay_text_colored(o, OV_GREEN, "block");
        else
            _overlay_text_disabled(o, "block");
        _overlay_same(o);
        if (readout.chunk_active)
            _overlay_text_colored(o, OV_GREEN, "chunk");
        else
            _overlay_text_disabled(o, "chunk");
        // Stops at six entries whatever count the readout gives.
        for (uint8_t i = 0; i < readout.status_count && i < 6; i++) {
            const char *status = ctx->defs.status_name(ctx, readout.statuses[i].status);
            _overlay_same(o);
            _overlay_text_colored(o, OV_ORANGE, "%s", status ? status : "status");
            _overlay_same(o);
            // Block 0 in a status means it refers to no block, so no lookup is made and only the
            // value is printed.
            const block_def_t *ref = readout.statuses[i].block ? ctx->defs.block_by_id(ctx, readout.statuses[i].block)
                                                               : nullptr;
            _overlay_text_disabled(o, "%s %.0f", ref && ref->id ? ref->id : "", readout.statuses[i].value);
        }
    } else {
        _overlay_text_disabled(o, "Awake: \xE2\x80\x94");
    }
    _overlay_same(o);
    o->d->label("Sky:");
    _overlay_same(o);
    uint8_t open = 0;
    // Three outcomes: a dash when the view cannot tell, otherwise yes or no.
    if (!o->api->view->block_sky_open(hit->x, hit->y, hit->z, &open))
        _overlay_text_disabled(o, "\xE2\x80\x94");
    else if (open)
        _overlay_text_colored(o, OV_GREEN, "yes");
    else
        _overlay_text_disabled(o, "no");

    // Light is read from the cell in front of the aimed face, not from the block itself. Aiming at
    // the top (face 1) of the block at 10, 64, 5 samples 10, 65, 5; without a known face the
    // block's own cell is used.
    int32_t lx = hit->x, ly = hit->y, lz = hit->z;
    if (hit->face >= 0 && hit->face <= 5) {
        lx += OV_FACE_OFF[hit->face][0];
        ly += OV_FACE_OFF[hit->face][1];
        lz += OV_FACE_OFF[hit->face][2];
    }
    uint8_t rgb[3] = {}, sky = 0;
    o->d->label("Light:");
    _overlay_same(o);
    if (o->api->view->block_light(lx, ly, lz, rgb, &sky)) {
        // The single figure is the strongest of the three channels, so 3/12/7 shows 12 with the
        // parts in brackets behind it.
        uint8_t top = rgb[0] > rgb[1] ? rgb[0] : rgb[1];
        top = top > rgb[2] ? top : rgb[2];
        if (top)
            _overlay_text_colored(o, OV_ORANGE, "%u", top);
        else
            _overlay_text_disabled(o, "0");
        _overlay_same(o);
        _overlay_text_disabled(o, "(%u/%u/%u)", rgb[0], rgb[1], rgb[2]);
        _overlay_same(o);
        o->d->label("Skylight:");
        _overlay_same(o);
        if (sky)
            _overlay_text_colored(o, OV_GREEN, "%u", sky);
        else
            _overlay_text_disabled(o, "0");
    } else {
        _overlay_text_disabled(o, "\xE2\x80\x94");
    }

    if (ctx->config.bool_get(ctx, "debug.tags")) {
        const char *tags[8];
        uint32_t n = ctx->defs.block_tags_get(ctx, hit->block_id, tags, 8);
        if (n == 0)
            _overlay_text_disabled(o, "Tags: \xE2\x80\x94");
        // Bounded by the array as well as by the returned count, so a larger count could not lead
        // past the eight slots. Further tags are not listed.
        for (uint32_t i = 0; i < n && i < 8; i++)
            _overlay_text_disabled(o, "  #%s", tags[i]);
    }
    // With this setting on, the live values come first and the definition's after them. The live
    // half is a dash until a readout for this very block is there.
    if (ctx->config.bool_get(ctx, "debug.physics")) {
        _overlay_text_disabled(o, "Dynamic (live, derived)");
        if (counts) {
            _overlay_text(o, "  phase: %s", readout.phase <= 2 ? OV_STATES[readout.phase] : "?");
            _overlay_text(o, "  temperature: %.2f K (%.1f C)", readout.temperature, readout.temperature - 273.15);
            _overlay_text(o, "  pressure: %.3f kPa", readout.pressure / 1000.0);
            _overlay_text(o, "  mass: %.3f kg", readout.mass);
            _overlay_text(o, "  heat capacity: %.1f kJ/K", readout.heat_capacity / 1000.0);
            // Shown only while latent heat is needed, which also keeps the percentage from
            // dividing by zero. 1e6 banked of 4e6 reads "1.0 / 4.0 MJ (25 %)".
            if (readout.latent_needed > 0)
                _overlay_text(o, "  latent: %.1f / %.1f MJ (%.0f %%)", readout.latent_banked / 1e6,
                              readout.latent_needed / 1e6, 100.0 * readout.latent_banked / readout.latent_needed);
            // 2 is unsupported, 1 supported, and any other value means support does not apply to
            // this block.
            if (readout.support == 2)
                _overlay_text_colored(o, OV_RED, "  support: UNSUPPORTED (reach %d)", readout.support_reach);
            else if (readout.support == 1)
                _overlay_text(o, "  support: supported (reach %d)", readout.support_reach);
            else
                _overlay_text_disabled(o, "  support: n/a");
            // Each of these four checks its own record and stays silent when the block has no such
            // part, so they can be called without a test.
            _overlay_kinetic(o, &readout.kinetic);
            _overlay_electric(o, &readout.electric);
            _overlay_pipe(o, &readout.pipe);
            _overlay_wall(o, &readout.wall);
        } else {
            _overlay_text(o, "  \xE2\x80\x94");
        }
        _overlay_static(o, def);
    }

    uint64_t word = 0;
    // The word is read afresh from the world instead of taken from the look-at event. The low 16
    // bits are the block id, and 0 there means there are no layers to list.
    if (o->api->world->block_get(hit->x, hit->y, hit->z, &word) && (word & 0xFFFF)) {
        // Room for the cell's main block plus up to 15 strata above it. Amounts are thicknesses,
        // not heights.
        struct {
            uint16_t block;
            uint8_t phase;
            int32_t amount;
        } runs[16];
        // Bits 51 to 58 hold the main block's amount. Eight bits cannot store 256, so a stored 0
        // stands for a full 256.
        uint32_t amount = (uint32_t)((word >> 51) & 0xFF);
        runs[0] = {(uint16_t)(word & 0xFFFF), (uint8_t)(word >> 62), (int32_t)(amount ? amount : 256)};
        int32_t count = 1, total = runs[0].amount, previous = runs[0].amount;
        chunk_strata_t strata{};
        if (o->api->world->strata_get(hit->x, hit->y, hit->z, &strata)) {
            for (uint8_t i = 0; i < strata.count && i < CHUNK_STRATA_MAX && count < 16; i++) {
                // Strata store the height of their top, so a run's thickness is its top minus the
                // one below. A main amount of 128 with tops 192 and 256 gives runs of 128, 64 and
                // 64. A top lower than the previous one counts as 0 thickness.
                int32_t top = strata.runs[i].top;
                runs[count++] = {strata.runs[i].block, strata.runs[i].phase, top - previous > 0 ? top - previous : 0};
                previous = top;
                // The last top is the height of the whole stack and serves as the 100 percent.
                total = top;
            }
        }
        // The last top may be 0, and the percentages below divide by this total.
        if (total > 0) {
            _overlay_text_disabled(o, "Layers (bottom-up)");
            for (int32_t i = 0; i < count; i++)
                _overlay_text(o, "  %d%% %s (%s)", (runs[i].amount * 100 + total / 2) / total,
                              _overlay_block_id(ctx, runs[i].block), runs[i].phase <= 2 ? OV_STATES[runs[i].phase] : "?");
        }
    }
    cell_gas_t gas{};
    // A failed lookup draws nothing, while a successful one with no species is a result of its own
    // and is reported as vacuum.
    if (o->api->world->gas_get(hit->x, hit->y, hit->z, &gas)) {
        _overlay_text_disabled(o, "Gases");
        if (gas.count == 0)
            _overlay_text(o, "  VACUUM \xE2\x80\x94 the dimension's medium is absent");
        // Amounts are sixteenths of an atmosphere, so 16 units read 1.00 cell-atm. At most four
        // species are listed.
        for (uint8_t i = 0; i < gas.count && i < 4; i++)
            _overlay_text(o, "  %u %s (%.2f cell-atm)", gas.species[i].amount,
                          _overlay_block_id(ctx, gas.species[i].block), gas.species[i].amount * 0.0625);
    }
}

// Draws the aimed item entity in the same layout as the block section. Unlike there, an id without
// a definition still gets the heading and a "?".
static void _overlay_item(const overlay_draw_t *o, const lookat_item_event_t *hit)
{
    plugin_context_t *ctx = o->ctx;
    o->d->separator_text("Item");
    const item_def_t *def = ctx->defs.item_by_id(ctx, hit->item);
    if (!def) {
        o->d->label("?");
        return;
    }
    char name[128] = "";
    ctx->defs.item_name(ctx, def, def->id, name, sizeof name);
    _overlay_text(o, "%s (%s)", def->id ? def->id : "?", name);
    _overlay_axis_triplet(o, OV_AXIS, "%.0f", hit->x, hit->y, hit->z, -1);
    _overlay_same(o);
    // Spots 0 to 5 use the face names; any larger number reads "free".
    _overlay_text(o, "%s", hit->spot <= 5 ? OV_FACES[hit->spot] : "free");
    _overlay_same(o);
    _overlay_text_colored(o, OV_ORANGE, "%.1fm", hit->distance);
    // May be null for an item without a material. The line below then leaves out " of ", and the
    // material values further down become a dash.
    const char *material = ctx->defs.item_material(ctx, def);
    _overlay_text(o, "entity: #%u  def: %u  %s%s%s", hit->id, hit->item, def->kind <= 2 ? OV_SOURCES[def->kind] : "?",
                  material ? " of " : "", material ? material : "");
    if (def->template_name)
        _overlay_text(o, "template: %s", def->template_name);
    // An undefined stack size of 0 is shown as a limit of 1.
    _overlay_text(o, "Stack: %u/%u", hit->count, def->components.stack_size ? def->components.stack_size : 1u);
    for (uint32_t i = 0; i < def->components.tool_count && def->components.tools; i++)
        _overlay_text_disabled(o, "  tool: %s", def->components.tools[i] ? def->components.tools[i] : "");
    if (ctx->config.bool_get(ctx, "debug.tags")) {
        const char *tags[8];
        uint32_t n = ctx->defs.item_tags_get(ctx, hit->item, tags, 8);
        if (n == 0)
            _overlay_text_disabled(o, "Tags: \xE2\x80\x94");
        for (uint32_t i = 0; i < n && i < 8; i++)
            _overlay_text_disabled(o, "  #%s", tags[i]);
    }
    if (ctx->config.bool_get(ctx, "debug.physics")) {
        _overlay_text_disabled(o, "Render");
        _overlay_text(o, "  model: %s", def->model ? def->model : OV_DASH);
        _overlay_text(o, "  texture: %s", def->texture ? def->texture : OV_DASH);
        _overlay_text(o, "  shader: %s", def->shader ? def->shader : OV_DASH);
        _overlay_text_disabled(o, "Material (live, from the block)");
        // The item has no physical values of its own here: its material names a block, and that
        // block's definition supplies them. A null material must skip the lookup.
        const block_def_t *block = material ? ctx->defs.block_get(ctx, material) : nullptr;
        if (block && block->has_properties)
            _overlay_props(o, &block->props, false);
        else
            _overlay_text(o, "  %s", OV_DASH);
    }
}

// Draws clock, day and season. A dimension whose year length is below 1 gets the clock and a note,
// and the year line is skipped.
static void _overlay_time(const overlay_draw_t *o)
{
    client_time_debug_t t{};
    if (!o->api->view->time_debug(&t))
        return;
    o->d->separator_text("Time");
    // The day fraction starts at six in the morning: 0.25 is 12:00, and 0.875 gives 27 and wraps
    // to 03:00. One subtraction is enough as long as the fraction stays below 1.
    double hour = t.time_of_day * 24.0 + 6.0;
    if (hour >= 24.0)
        hour -= 24.0;
    o->d->label("Time:");
    _overlay_same(o);
    _overlay_text_colored(o, OV_GREEN, "%02d:%02d", (int)hour, (int)((hour - floor(hour)) * 60.0));
    _overlay_same(o);
    _overlay_text(o, "(%.3f)  Day: %llu  T:", t.time_of_day, (unsigned long long)t.day);
    _overlay_same(o);
    _overlay_text_colored(o, OV_GREY, "%llu", (unsigned long long)t.tick);
    if (t.year_length < 1) {
        _overlay_text_disabled(o, "Year: \xE2\x80\x94 (this dimension defines no seasons)");
        return;
    }
    const char *season = "\xE2\x80\x94";
    // A negative season means there is none. Otherwise the translated key is preferred, then the
    // plain name, then the dash.
    if (t.season >= 0) {
        if (t.season_key[0])
            season = o->ctx->locale.get(o->ctx, t.season_key);
        else if (t.season_name[0])
            season = t.season_name;
    }
    // Day and season are counted from 0 inside and shown from 1. With no season (-1) the bracket
    // therefore starts with 0.
    _overlay_text(o, "Year: %lld, day %lld/%lld  Season: %s (%d/%u)", (long long)t.year, (long long)t.day_of_year + 1,
                  (long long)t.year_length, season, t.season + 1, (unsigned)t.season_count);
}

// A climate's or weather's shown name: its translation when there is one,
// else its key.
static const char *_overlay_def_name(plugin_context_t *ctx, const char *id, const char *locale_key)
{
    if (locale_key && locale_key[0]) {
        const char *text = ctx->locale.get(ctx, locale_key);
        // A lookup that hands back the key unchanged counts as no translation, so the id is shown
        // instead of a raw locale key.
        if (text && strcmp(text, locale_key) != 0)
            return text;
    }
    return id && id[0] ? id : "?";
}

// How long the weather in force lasts at the camera's column; nothing for a
// weather without an end or when the column holds another one.
static void _overlay_weather_end(const overlay_draw_t *o, uint16_t weather)
{
    uint16_t dimension = 0, here = 0;
    double pos[3];
    uint64_t start = 0, end = 0;
    // The order matters: the weather lookup uses the dimension and position filled in by the two
    // calls before it, and the evaluation stops at the first that fails.
    if (!o->api->view->player_dim(&dimension) || !o->api->view->camera_position(pos) ||
        !o->api->world->weather_at(dimension, pos[0], pos[2], &here, &start, &end) || here != weather)
        return;
    uint64_t now = o->api->net->world_tick_get();
    // The largest 64-bit value marks a weather without an end. The second test keeps the unsigned
    // subtraction below from wrapping round once the end has passed.
    if (end == UINT64_MAX || now >= end)
        return;
    // Ticks become whole seconds by the server's rate, with 20 assumed while the rate is 0. An end
    // 1000 ticks away at rate 20 reads 50 s.
    uint32_t rate = o->api->net->tick_rate_get();
    _overlay_text(o, "Ends in: %llu s (tick %llu)", (unsigned long long)((end - now) / (rate ? rate : 20)),
                  (unsigned long long)end);
}

// Draws climate, tint, light shafts, weather, wind and clouds from one weather readout, and
// nothing at all when there is none.
static void _overlay_climate(const overlay_draw_t *o)
{
    client_wx_debug_t wx{};
    if (!o->api->view->wx_debug(&wx))
        return;
    o->d->separator_text("Climate & Weather");
    const climate_def_t *climate_def = o->ctx->defs.climate_by_id(o->ctx, wx.climate);
    const weather_def_t *weather_def = o->ctx->defs.weather_by_id(o->ctx, wx.weather);
    _overlay_text(o, "C: %s  W: %s",
                  climate_def ? _overlay_def_name(o->ctx, climate_def->id, climate_def->name) : "?",
                  weather_def ? _overlay_def_name(o->ctx, weather_def->id, weather_def->name) : "?");
    uint8_t slot = 0;
    uint32_t rgb = 0;
    uint16_t climate = 0;
    o->api->view->tint_debug(&slot, &rgb, &climate);
    // Slot 0 is the case without a tint. The three values start at 0, so that is also what shows
    // if the getter leaves them untouched.
    _overlay_text(o, "Tint: climate %u -> slot %u  #%06X%s", climate, slot, rgb, slot == 0 ? "  (UNTINTED)" : "");
    // Colour parts are fractions scaled to 0..255 and cut off, so 0.5 becomes 127 and prints as
    // 7F.
    _overlay_text(o, "Shafts: %s  density %.3f  intensity %.2f  #%02X%02X%02X%s%s", wx.shafts_on ? "on" : "OFF",
                  wx.shaft_density, wx.shaft_intensity, (unsigned)(wx.shaft_color[0] * 255),
                  (unsigned)(wx.shaft_color[1] * 255), (unsigned)(wx.shaft_color[2] * 255),
                  wx.shaft_preset[0] ? "  " : "", wx.shaft_preset);
    // Weather 0 is treated as no weather in force, with neither strength nor end to show.
    if (wx.weather) {
        _overlay_text(o, "Intensity: %.2f  Overlay: %.2f", wx.intensity, wx.overlay);
        _overlay_weather_end(o, wx.weather);
    }
    // Radians to degrees, moved into the positive range so that the printed number and the sector
    // agree. -1.5708 becomes -90, then 270, "N".
    double direction = wx.wind_dir * 57.29578;
    if (direction < 0)
        direction += 360.0;
    _overlay_text(o, "W: %.1f m/s @ %.0f\xC2\xB0 (%s)  C: %.0f%% @ %.0f m  F: %.2f", wx.wind_speed, direction,
                  _overlay_sector(direction), wx.coverage * 100.0, wx.cloud_height, wx.fog);
    _overlay_text_colored(o, OV_ORANGE, "P: %.2f (%.0f%%)", wx.atmosphere_a, wx.pollution * 100.0);
    _overlay_same(o);
    _overlay_text_colored(o, OV_YELLOW, "G: %.2f (%.0f%%)", wx.atmosphere_b, wx.atmosphere_ratio * 100.0);
    // A negative band means there is none to show.
    if (wx.vapour_band >= 0) {
        _overlay_same(o);
        _overlay_text(o, "V: %d/7", wx.vapour_band);
    }
}

// Draws frame rate, GPU, meshing and distant terrain figures. The GPU and MSAA lines are there in
// any case; the others depend on their getter having data.
static void _overlay_graphics(const overlay_draw_t *o)
{
    o->d->separator_text("Graphics");
    char gpu[256];
    if (!o->api->view->gpu_name(gpu, sizeof gpu))
        snprintf(gpu, sizeof gpu, "Unknown");
    renderer_gpu_stats_t stats{};
    if (o->api->view->gpu_stats(&stats)) {
        // The rate is derived from the frame time in milliseconds, so 12.5 ms gives 80 FPS. A time
        // of 0 gives 0 instead of a division by zero.
        _overlay_text(o, "GPU: %s  FPS: %.0f (%.2f ms)", gpu, stats.cpu_frame > 0 ? 1000.0 / stats.cpu_frame : 0.0,
                      stats.cpu_frame);
        if (stats.has_gpu_times)
            _overlay_text(o,
                          "  gpu ms: %.2f frame | shadow %.2f, scene %.2f, clouds %.2f, fluid copy %.2f, fluid ssr "
                          "%.2f, shafts %.2f, bloom %.2f, final %.2f",
                          stats.frame, stats.shadow, stats.scene, stats.clouds, stats.fluid_copy, stats.fluid_ssr,
                          stats.volumetric, stats.bloom, stats.final);
        _overlay_text(o, "  scene: %u/%u chunks, %u bricks (%u cave-culled), %u draws, %.2fM tris", stats.scene_chunks,
                      stats.chunks, stats.scene_bricks, stats.scene_hidden, stats.scene_draws,
                      stats.scene_triangles / 1e6);
        // A shadow map size of 0 means no shadow pass is running, so its line is dropped.
        if (stats.shadow_dim)
            _overlay_text(o, "  shadow: %u map, +-%.0f m | %u/%u chunks, %u draws, %.2fM tris", stats.shadow_dim,
                          stats.shadow_extent, stats.shadow_chunks, stats.chunks, stats.shadow_draws,
                          stats.shadow_triangles / 1e6);
    } else {
        // Keeps the GPU line in place with zeros while no statistics are available.
        _overlay_text(o, "GPU: %s  FPS: %.0f (%.2f ms)", gpu, 0.0, 0.0);
    }
    uint32_t max = 1;
    uint32_t samples = o->api->view->msaa_samples(&max);
    // Both 0 and 1 samples mean no multisampling.
    if (samples < 2)
        _overlay_text(o, "MSAA: off (max %ux supported)", max);
    else
        _overlay_text(o, "MSAA: %ux (max %ux supported)", samples, max);
    renderer_mesh_stats_t mesh{};
    if (o->api->view->mesh_stats(&mesh)) {
        // Work waiting at any of the three stages turns the line amber. The text is the same in
        // both branches, so they have to be changed together.
        if (mesh.dirty || mesh.in_flight || mesh.to_install)
            _overlay_text_colored(o, OV_AMBER, "Meshing: %u slots | %u dirty, %u in-flight, %u to-install", mesh.slots,
                                  mesh.dirty, mesh.in_flight, mesh.to_install);
        else
            _overlay_text(o, "Meshing: %u slots | %u dirty, %u in-flight, %u to-install", mesh.slots, mesh.dirty,
                          mesh.in_flight, mesh.to_install);
        _overlay_text(o, "  %.1f ms/chunk (light %.1f ms) | %.1f bricks/build", mesh.build_ms, mesh.light_ms,
                      mesh.bricks_per_build);
    }
    renderer_lod_stats_t lod{};
    if (o->api->view->lod_stats(&lod)) {
        // The counts of outstanding work are added, in amber, only while one of them is above 0.
        if (lod.pending || lod.downsampling || lod.meshing || lod.seeding)
            _overlay_text_colored(o, OV_AMBER, "LOD: %u cached (%u MB) | %u slots, %u drawn  %u pending, %u downsampling, "
                                  "%u meshing, %u seeding",
                                  lod.cached, lod.cached_mb, lod.slots, lod.drawn, lod.pending, lod.downsampling,
                                  lod.meshing, lod.seeding);
        else
            _overlay_text(o, "LOD: %u cached (%u MB) | %u slots, %u drawn", lod.cached, lod.cached_mb, lod.slots,
                          lod.drawn);
    }
}

// Draws server address, round trip, tick rate and frame counters on one line, or just "Not
// connected".
static void _overlay_network(const overlay_draw_t *o)
{
    o->d->separator_text("Network");
    client_network_stats_t net{};
    o->api->net->stats_get(&net);
    // Both a non-zero state and a host name are needed. The state alone is not enough, because the
    // address is printed next.
    if (!net.state || !net.host[0]) {
        _overlay_text_disabled(o, "Not connected");
        return;
    }
    _overlay_text(o, "Server: %s:%u", net.host, (unsigned)net.port);
    _overlay_same(o);
    // 0 stands for no measurement yet and shows a dash. Below 30 ms is green, 30 to 79 yellow, and
    // 80 or more red.
    if (net.rtt_ms == 0)
        _overlay_text_disabled(o, "(\xE2\x80\x94)");
    else
        _overlay_text_colored(o, net.rtt_ms < 30 ? OV_GREEN : net.rtt_ms < 80 ? OV_YELLOW : OV_RED, "(%u ms)",
                              net.rtt_ms);
    _overlay_same(o);
    if (net.server_tps <= 0) {
        _overlay_text_disabled(o, "TPS: \xE2\x80\x94");
    } else {
        // Compares the measured rate with the server's target, 20 being assumed when the target is
        // 0. 15 of 20 is 0.75 and still green, 10 of 20 is 0.5 and yellow, anything lower red.
        double ratio = net.server_tps / (double)(net.tick_rate ? net.tick_rate : 20);
        _overlay_text_colored(o, ratio >= 0.75 ? OV_GREEN : ratio >= 0.5 ? OV_YELLOW : OV_RED, "TPS: %.1f/%u (%.1f ms)",
                              net.server_tps, net.tick_rate, net.tick_ms);
    }
    _overlay_same(o);
    renderer_player_debug_t player{};
    o->api->view->player_debug(&player);
    _overlay_text(o, "P: %llu / %llu  Remote: %u", (unsigned long long)net.frames_queued,
                  (unsigned long long)net.frames_received, (unsigned)player.remote_players);
}

// Render callback of the "debug:overlay" widget, drawing the sections from top to bottom. Without
// a client API it draws nothing.
void overlay_render(plugin_context_t *ctx, void *state, const ui_plugin_widget_args_t *args, uint64_t window)
{
    (void)state;
    (void)args;
    (void)window;
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    if (!api)
        return;
    overlay_draw_t o{ctx, api, api->ui->draw};
    _overlay_general(&o);
    lookat_block_event_t block{};
    lookat_item_event_t item{};
    // A block wins over an item. When neither is aimed at, the section is missing and the ones
    // below move up.
    if (api->view->lookat_block(&block))
        _overlay_block(&o, &block);
    else if (api->view->lookat_item(&item))
        _overlay_item(&o, &item);
    _overlay_time(&o);
    _overlay_climate(&o);
    _overlay_graphics(&o);
    _overlay_network(&o);
}

// Number of client frames since start. It grows with each frame tick whether the overlay is open
// or not.
uint64_t overlay_frames(void)
{
    return g_frame.load();
}

// Toggles, hotkey, frame hook and debug.overlay().

static void _overlay_toggles_render(plugin_context_t *ctx, void *state, const ui_plugin_widget_args_t *args,
                                    uint64_t window)
{
    (void)state;
    (void)window;
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    // The toggles are tied to the overlay and draw nothing while its window is closed.
    if (!api || !api->ui->window_is_open(OVERLAY_WINDOW))
        return;
    const ui_draw_table_t *d = api->ui->draw;
    float width = args && args->width > 0 ? args->width : 190.0f;
    d->separator();
    d->label_disabled(ctx->locale.get(ctx, "base:menu.debug"));
    for (const char *key : OV_TOGGLES) {
        char lang[96], label[96], text[160];
        snprintf(lang, sizeof lang, "base:config.%s", key);
        snprintf(label, sizeof label, "%s", ctx->locale.get(ctx, lang));
        // The config key is appended to the label, so the button strings differ even where two
        // translations are the same. The label is cut at 95 characters, which leaves room for the
        // key in this buffer.
        snprintf(text, sizeof text, "%s##%s", label, key);
        bool value = ctx->config.bool_get(ctx, key);
        // The highlight is pushed only for a setting that is on, and the push itself may fail. The
        // result is kept because the pop below must happen exactly when something was pushed, or
        // the style stack goes out of balance.
        bool pushed = value && d->style_color_push_token("button", "button_active") > 0;
        d->button_padding_push();
        bool clicked = d->button_sized(text, width, 0);
        d->button_padding_pop();
        if (pushed)
            d->style_pop();
        // Writes the opposite of the value read above. This button is already drawn by then, so
        // its highlight follows on the next render.
        if (clicked)
            ctx->config.bool_set(ctx, key, !value);
    }
}

// Bound to the "overlay" action. The release is ignored; reacting to it as well would close the
// window again when the key comes up.
static void _overlay_hotkey(plugin_context_t *ctx, bool pressed, void *user)
{
    (void)user;
    if (pressed && ctx && ctx->client_api)
        ctx->client_api->ui->window_toggle(OVERLAY_WINDOW);
}

static void _overlay_frame_tick(plugin_context_t *owner, float time_step, void *user)
{
    (void)owner;
    (void)time_step;
    (void)user;
    // Relaxed order is enough, since the counter stands alone and no other data is published
    // through it.
    g_frame.fetch_add(1, std::memory_order_relaxed);
}

// Implements debug.overlay(): no argument or nil toggles the window, a true value opens it, false
// closes it. In Lua 0 counts as true, so debug.overlay(0) opens. Returns false without a client
// API and true otherwise.
static int _overlay_lua(lua_State *L)
{
    // The context given at registration comes back as the function's first upvalue.
    plugin_context_t *ctx = static_cast<plugin_context_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    if (!api) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (lua_isnoneornil(L, 1))
        api->ui->window_toggle(OVERLAY_WINDOW);
    else if (lua_toboolean(L, 1))
        api->ui->window_open(OVERLAY_WINDOW);
    else
        api->ui->window_close(OVERLAY_WINDOW);
    lua_pushboolean(L, 1);
    return 1;
}

// Registers the settings, widgets, hotkey, frame hook and Lua command. The result is true only if
// every step succeeded; on false, nothing here undoes the steps that did.
bool overlay_register(plugin_context_t *ctx)
{
    const client_api_t *api = ctx ? ctx->client_api : nullptr;
    if (!api)
        return false;
    // Static, so that both descriptors still exist after this function has returned.
    static const ui_plugin_widget_t overlay = {"debug:overlay", nullptr, overlay_render, nullptr};
    static const ui_plugin_widget_t toggles = {"debug:toggles", nullptr, _overlay_toggles_render, nullptr};
    config_meta_t none{};
    bool ok = ctx->config.bool_register(
        ctx, "physics", false, "Debug: show the physical properties of the aimed block/item on the debug overlay",
        &none);
    // The call stands before "&& ok" here and in the steps below. Swapped, one failure would
    // short-circuit and skip all the later registrations.
    ok = ctx->config.bool_register(ctx, "tags", false, "Debug: list the aimed block's/item's tags on the debug overlay",
                                   &none) &&
         ok;
    ok = api->ui->widget_register(ctx, &overlay) && ok;
    ok = api->ui->widget_register(ctx, &toggles) && ok;
    // The action "overlay" must carry the same name here and in the next line, which binds the
    // handler to it.
    ok = api->input->action_register(ctx, "overlay", "F12") && ok;
    // on_action and the hook's attach report success as a non-zero value, not as a bool, hence the
    // comparisons with 0.
    ok = api->input->on_action(ctx, "overlay", _overlay_hotkey, nullptr) != 0 && ok;
    // Without this hook the frame counter stands still, and the memory figures would no longer
    // follow their 30-frame rhythm.
    ok = ctx->hooks.attach(ctx, "tick.client.frame", _overlay_frame_tick, nullptr, 0) != 0 && ok;
    ok = ctx->console.command_register(ctx, "overlay", _overlay_lua, ctx,
                                       "debug.overlay([visible]): toggle (or set) the debug overlay window") &&
         ok;
    return ok;
}
