// Electric test fixture: blocks along the x axis at y = z = 0.
#include "tests/support/electric_fixture.h"

#include "content/blocks.h"
#include "content/items.h"

// Builds small circuits in an electric store from placed blocks and wires between cells on the x
// axis. SetUp only writes the copper, wire and cable assets; a test adds its own through block and
// then calls start, which starts the content, creates the store and looks up the item ids. place,
// wire and tick need that store, and member and reading inspect the result.
void electric_test_t::block(const std::string &name, const std::string &electric)
{
    content.write("base/blocks/" + name + ".json", "{\"electric\": " + electric + "}");
}

void electric_test_t::SetUp()
{
    // A wire of 1 m^2 copper: its resistance is negligible beside any element.
    content.write("base/blocks/copper.json",
                  R"({"properties": {"density": {"solid": 8960}, "electrical_conductivity": 59600000}})");
    content.write("base/items/wire.json", R"({"material": "base:copper", "wire": {"max_span": 16, "cross_section": 1}})");
    content.write("base/items/cable.json",
                  R"({"material": "base:copper", "wire": {"max_span": 16, "cross_section": 1, "bus": true}})");
}

void electric_test_t::start()
{
    content.start();
    store = electric_store_create();
    ASSERT_NE(store, nullptr);
    wire_item = items_id_get("base:wire");
    bus_item = items_id_get("base:cable");
    ASSERT_NE(wire_item, 0);
}

void electric_test_t::TearDown()
{
    // The store goes first, while the content it was created under is still running.
    electric_store_destroy(store);
    content.stop();
}

void electric_test_t::place(const char *name, int32_t x, int32_t y, int32_t z, uint8_t orientation)
{
    uint16_t id = blocks_id_get(name);
    ASSERT_NE(id, 0) << name;
    // The cell state carries the block id in its low bits and the orientation from bit 24 up: id 5
    // with orientation 2 gives 0x02000005.
    electric_cell_update(store, x, y, z, (uint64_t)id | ((uint64_t)orientation << 24), nullptr, nullptr);
    ASSERT_NE(electric_member_get(store, x, y, z, nullptr), nullptr) << name << " is not electric";
}

void electric_test_t::wire(int32_t ax, uint8_t ta, int32_t bx, uint8_t tb, bool bus)
{
    int r = electric_wire_connect(store, ax, 0, 0, ta, bx, 0, 0, tb, bus ? bus_item : wire_item, 293.0f);
    ASSERT_LE(r, ELECTRIC_WIRE_STRAND) << electric_wire_result_name(r) << " wiring " << ax << "." << (int)ta << " to "
                                      << bx << "." << (int)tb;
}

void electric_test_t::tick(float dt, const electric_world_ops_t *ops)
{
    electric_step(store, dt);
    // The solve runs in the loop condition, so it happens at least once and stops at the first
    // false result or after three calls.
    for (int i = 0; i < 3 && electric_solve(store, ops); i++) {
    }
}

electric_member_t *electric_test_t::member(int32_t x)
{
    return electric_member_get(store, x, 0, 0, nullptr);
}

electric_reading_t electric_test_t::reading(int32_t x)
{
    electric_reading_t r;
    electric_read(store, x, 0, 0, &r);
    return r;
}
