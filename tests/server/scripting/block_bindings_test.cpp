// BlockObject snapshots of cells written straight into a running world
// service's chunks, for the states that scripts and the physics cannot make on
// demand: part-filled runs, a given gas record and the dimension's own air.
#include "server/scripting/block_bindings.h"

#include <gtest/gtest.h>

#include <string>

#include "content/blocks.h"
#include "tests/server/world/ws_fixture.h"
#include "world/chunk_cells.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// High above the terrain: chunk (0, 3, 0) holds only the medium.
constexpr int32_t kY = 3 * 64 + 10;

class BlockSnapshot : public ws_test::fixture_t {
protected:
    lua_State *L = nullptr;

    void SetUp() override
    {
        ws_test::fixture_t::SetUp();
        ASSERT_TRUE(start());
        ASSERT_NE(ws_dim_chunk_load(dim(), 0, 3, 0), nullptr);
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override
    {
        if (L)
            lua_close(L);
        ws_test::fixture_t::TearDown();
    }
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    void word_set(int32_t x, uint64_t word)
    {
        ws_edit_lock();
        chunk_store_block_set(dim()->store, x, kY, 0, word);
        ws_edit_unlock();
    }
    // The object of cell (x, kY, 0) as the global b, then what expr gives.
    std::string eval(int32_t x, const std::string &expr)
    {
        block_bindings_push(L, 0, x, kY, 0);
        lua_setglobal(L, "b");
        if (luaL_dostring(L, ("return " + expr).c_str()) != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + error;
        }
        std::string out;
        for (int i = 1, n = lua_gettop(L); i <= n; i++) {
            lua_getglobal(L, "tostring");
            lua_pushvalue(L, i);
            lua_call(L, 1, 1);
            out += (i > 1 ? "|" : "") + std::string(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
        return out;
    }
};

TEST_F(BlockSnapshot, PartFilledRunsShowTheirHeightInLayersAndFillTheirSlots)
{
    const uint16_t stone = blocks_id_get("base:stone");
    ASSERT_NE(stone, 0);
    struct {
        uint16_t top;
        const char *fill;
    } cases[] = {{24, "1.5"}, {128, "8"}, {256, "16"}, {16, "1"}};
    for (const auto &c : cases) {
        word_set(1, block_word_make(stone, 0, 0, 0, c.top));
        EXPECT_EQ(eval(1, "b.fill, b.id, b.phase, b.is_solid"), std::string(c.fill) + "|base:stone|solid|true")
            << c.top;
    }
    // A run 1.5 layers high holds slots 1 and 2; the third lies above it.
    word_set(1, block_word_make(stone, 0, 0, 0, 24));
    EXPECT_EQ(eval(1, "b:getLayer(1).id, b:getLayer(2).id, b:getLayer(2).static.id, b:getLayer(3).id ~= 'base:stone'"),
              "base:stone|base:stone|base:stone|true");
}

TEST_F(BlockSnapshot, GasRecordSharesTheCellsPressureByQuantity)
{
    const uint16_t stone = blocks_id_get("base:stone");
    word_set(2, block_word_make(stone, 0, 0, 0, 128));
    const uint16_t water = blocks_id_get("base:water");
    ASSERT_NE(water, 0);
    const cell_gas_species_t gases[2] = {{water, 16}, {stone, 48}};
    ws_edit_lock();
    ASSERT_TRUE(chunk_store_gas_set(dim()->store, 2, kY, 0, gases, 2));
    ws_edit_unlock();
    EXPECT_EQ(eval(2, "#b.gases, b.gases[1].id, b.gases[1].quantity, b.gases[2].quantity, b.pressure > 0, "
                      "math.abs(b.gases[1].pressure - b.pressure / 4) < 1e-6 * b.pressure, "
                      "math.abs(b.gases[2].pressure - 3 * b.pressure / 4) < 1e-6 * b.pressure, b.is_gas"),
              "2|base:water|1|3|true|true|true|false");
}

TEST_F(BlockSnapshot, TheDimensionsAirIsNoGasRun)
{
    EXPECT_EQ(eval(3, "b.index == " + std::to_string(dim()->medium) + ", b.phase, b.is_gas, b.is_solid, b.is_liquid, "
                      "#b.layers, #b.gases, b.pos.x, b.pos.y, b.pos.z, b.color"),
              "true|gas|false|false|false|0|0|3|" + std::to_string(kY) + "|0|nil");
}

// Most objects are made by one table constructor and the rest field by
// field; both must give the same object. Each cell is read both ways (the
// maker put aside) and dumped whole, nested tables and metatable included.
TEST_F(BlockSnapshot, MadeObjectsHoldWhatFieldByFieldObjectsHold)
{
    const uint16_t stone = blocks_id_get("base:stone"), water = blocks_id_get("base:water");
    ASSERT_NE(stone, 0);
    ASSERT_NE(water, 0);
    word_set(4, block_word_make(stone, 0, 0, 0, 24));
    word_set(5, block_word_make(stone, 0, 0, 0, 128));
    word_set(6, block_word_make(water, 0, 0, 1, 256));
    word_set(7, block_word_make(stone, 0, 5, 0, 256));
    const cell_gas_species_t gases[2] = {{water, 16}, {stone, 48}};
    ws_edit_lock();
    ASSERT_TRUE(chunk_store_gas_set(dim()->store, 5, kY, 0, gases, 2));
    // Warmer than the air, so that no two of the temperatures agree.
    for (int32_t x = 4; x <= 7; x++)
        ASSERT_TRUE(chunk_store_dynamics_wake(dim()->store, x, kY, 0, 10.0f * (float)x, 0.0f, CHUNK_TIER_HEAT));
    ws_edit_unlock();
    ASSERT_EQ(luaL_dostring(L, "function Dump(v) if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end "
                               "local k = {} for key in pairs(v) do k[#k + 1] = key end "
                               "table.sort(k, function(a, b) return tostring(a) < tostring(b) end) local out = {} "
                               "for _, key in ipairs(k) do out[#out + 1] = tostring(key) .. '=' .. Dump(v[key]) end "
                               "return '{' .. table.concat(out, ',') .. '}' end"),
              0);
    const struct {
        const char *name;
        int32_t x;
    } cells[] = {{"the dimension's air", 3}, {"a part-filled run", 4}, {"a run under a gas record", 5},
                 {"a full liquid", 6}, {"a turned block", 7}};
    for (const auto &c : cells) {
        const std::string made = eval(c.x, "Dump(b), getmetatable(b) == debug.getregistry()['maplorn.block']");
        lua_getfield(L, LUA_REGISTRYINDEX, "maplorn.block.make");
        EXPECT_TRUE(lua_isfunction(L, -1)) << c.name << ": the maker was not there to make it";
        lua_pop(L, 1);
        lua_pushboolean(L, 0);
        lua_setfield(L, LUA_REGISTRYINDEX, "maplorn.block.make");
        const std::string plain = eval(c.x, "Dump(b), getmetatable(b) == debug.getregistry()['maplorn.block']");
        lua_pushnil(L);
        lua_setfield(L, LUA_REGISTRYINDEX, "maplorn.block.make");
        EXPECT_EQ(made, plain) << c.name;
        EXPECT_NE(made.find("pos={dim=string:"), std::string::npos) << c.name << ": " << made;
        EXPECT_NE(made.find("|true"), std::string::npos) << c.name;
    }
}

} // namespace
