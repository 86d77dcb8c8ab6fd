// Slot JSON: the 128 slot objects of a full inventory (hands, belt slots,
// containers and their sub-slots, every slot holding a stack with statuses)
// into one document (goal: under 300 microseconds).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench_content.h"
#include "client/graphics/input.h"
#include "content/slots.h"
#include "content/statuses.h"
#include "content/status_list.h"
#include "net/packets_player.h"
#include "ui/ui_slot_json.h"

namespace {

// Measures how long it takes to turn a full inventory into one JSON array, slot by slot through
// _slot_json. _inventory writes a small content folder, loads it and expands the slot definitions
// into parallel lists of records and slots. It does so outside the timed loop, which then only
// reads the lists. Files must be written before the content load, and the load must come before
// the slot snapshot and the status lookup.
struct _bench_slot_t {
    slot_def_t def;
    int32_t sub_index;
};

// Both lists grow together, so entry n of each describes the same slot. A sub_index of -1 means
// the slot itself; 0 and up pick a sub-slot of a container.
struct _bench_inventory_t {
    std::vector<packet_inventory_slot_t> records;
    std::vector<_bench_slot_t> slots;
};

_bench_inventory_t *_inventory(void)
{
    static _bench_inventory_t inventory;
    // Google Benchmark may call the benchmark function several times while it settles on an
    // iteration count; a filled list means the setup is already done.
    if (!inventory.slots.empty())
        return &inventory;
    static engine_t engine{};
    std::string dir = bench_engine_start(&engine, "ui-slot-json");
    bench_file_write(dir + "/base/blocks/stone.json", R"({"properties": {"density": {"solid": 2600}}})");
    bench_file_write(dir + "/base/statuses/wet.json",
                     R"({"carry": "matter", "merge": "mean", "look": {"label": "base:statuses.wet.label"}})");
    bench_file_write(dir + "/base/slots/left_hand.json", R"({"accepts": "*", "group": "hands", "hud": true})");
    bench_file_write(dir + "/base/slots/right_hand.json", R"({"accepts": "*", "group": "hands", "hud": true})");
    // Fourteen more slots: belt slots, and containers with sub-slot hotkeys.
    for (int i = 0; i < 14; i++) {
        char path[160], text[256];
        snprintf(path, sizeof path, "%s/base/slots/slot_%d.json", dir.c_str(), i);
        if (i % 2)
            snprintf(text, sizeof text, R"({"accepts": "*", "hotkey": "select_lefthand", "group": "belt", "hud": true})");
        else
            snprintf(text, sizeof text, R"({"accepts": "#base:small", "on_hotkey": "open", "container":
                {"hud": true, "hotkeys": ["select_lefthand", "select_righthand"]}})");
        bench_file_write(path, text);
    }
    bench_content_load(dir);
    input_init();
    slot_def_t defs[64];
    uint32_t count = slots_snapshot(defs, 64);
    status_list_t statuses{};
    status_list_set(&statuses, status_entry_t{status_id_get("base:wet"), 0, 0.5f});
    for (uint32_t i = 0; inventory.slots.size() < PACKET_INVENTORY_SLOTS_MAX && count > 0; i++) {
        const slot_def_t &def = defs[i % count];
        // The first pass over the definitions adds each slot itself; later passes add one sub-slot
        // per container and skip the rest. With 16 definitions, 7 of them containers, pass one
        // gives 16 entries and sixteen more passes give 112, which makes 128. There, i = 16 + 2 *
        // 16 = 48 yields sub-slot 2 of the first definition if that is a container.
        int32_t sub = def.kind == SLOT_KIND_CONTAINER ? (int32_t)(i / count) - 1 : (i < count ? -1 : -2);
        if (sub == -2)
            continue;
        packet_inventory_slot_t record{};
        if (sub < 0)
            snprintf(record.slot, sizeof record.slot, "%s", def.id);
        else
            slots_sub_id(def.id, (uint16_t)sub, record.slot, sizeof record.slot);
        snprintf(record.item, sizeof record.item, "base:stone");
        record.count = 7 + i;
        record.state.temperature = 300.0f;
        record.state.statuses = statuses;
        inventory.records.push_back(record);
        inventory.slots.push_back({def, sub});
    }
    return &inventory;
}

void BM_SlotJsonFullInventory(benchmark::State &state)
{
    _bench_inventory_t *inventory = _inventory();
    if (inventory->slots.size() != PACKET_INVENTORY_SLOTS_MAX)
        state.SkipWithError("the inventory is not full");
    _slots_view_t view{inventory->records.data(), (uint32_t)inventory->records.size()};
    for (auto _ : state) {
        // A fresh document per iteration keeps the array from growing across iterations and puts
        // its allocations into the measured time.
        json_doc_t doc;
        doc.SetArray();
        for (const _bench_slot_t &slot : inventory->slots) {
            json_value_t *object = _slot_json(&doc, &view, &slot.def, slot.sub_index, 1);
            if (object)
                doc.PushBack(*object, doc.GetAllocator());
        }
        benchmark::DoNotOptimize(doc.Size());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)inventory->slots.size());
}
BENCHMARK(BM_SlotJsonFullInventory)->Unit(benchmark::kMicrosecond);

} // namespace
