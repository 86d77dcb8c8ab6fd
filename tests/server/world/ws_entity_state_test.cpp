// A scripted block entity whose saved text does not load, in a running world
// service: the message names its cell, and the text goes back out unchanged
// through a save and a restart rather than being replaced by an empty state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "content/block_entities.h"
#include "net/net_buffer.h"
#include "server/scripting/entity_vm.h"
#include "server/world/world_service.h"
#include "server/world/ws_block_ops.h"
#include "server/world/ws_use.h"
#include "tests/server/world/ws_fixture.h"
#include "tests/support/log_capture.h"
#include "world/chunk_cells.h"

namespace {

testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new world_content_env_t);

// High above the terrain, in chunk (0, 3, 0).
constexpr int32_t kX = 5, kY = 3 * 64 + 10, kZ = 6;
const std::string k_broken = "{\"label\":\"a\xff\"}";

class EntityState : public ws_test::fixture_t {
protected:
    ws_dimension_t *dim() { return &g_service.dimensions[0]; }
    // Starts the service with the Lua type 'test:keep' registered.
    void open()
    {
        ASSERT_TRUE(start());
        ws_edit_lock();
        const int failed = luaL_dostring(entity_vm_state(),
                                         "BlockEntities.register('test:keep', {create = function() return {} end})");
        ws_edit_unlock();
        ASSERT_EQ(failed, 0);
        type = block_entity_type_by_id(block_entity_type_index("test:keep"));
        ASSERT_NE(type, nullptr);
    }
    // The cell's entity saved as its type writes it, "<none>" without one.
    std::string saved()
    {
        ws_edit_lock();
        block_entity_t *entity = chunk_store_block_entity_get(dim()->store, kX, kY, kZ);
        std::string out = "<none>";
        uint8_t bytes[256];
        net_buffer_t w = net_buffer_writer(bytes, sizeof bytes);
        if (entity && entity->payload && type->ops.serialize(type, entity->payload, &w))
            out.assign((const char *)bytes + 4, (size_t)w.position - 4);
        ws_edit_unlock();
        return out;
    }
    const block_entity_type_t *type = nullptr;
};

TEST_F(EntityState, SavedTextThatDoesNotLoadIsLoggedWithItsCellAndKept)
{
    open();
    ws_edit_lock();
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 3, 0), nullptr);
    std::vector<uint8_t> frame(4 + k_broken.size());
    const uint32_t length = (uint32_t)k_broken.size();
    memcpy(frame.data(), &length, 4);
    memcpy(frame.data() + 4, k_broken.data(), k_broken.size());
    net_buffer_t r = net_buffer_reader(frame.data(), frame.size());
    block_entity_t entity{};
    entity.type_id = block_entity_type_index("test:keep");
    entity.type_name = type->name;
    entity.payload = type->ops.deserialize(type, &r);
    ASSERT_NE(entity.payload, nullptr);
    ASSERT_TRUE(chunk_store_block_entity_put(dim()->store, kX, kY, kZ, &entity));
    ws_block_entity_changed(dim(), kX, kY, kZ);
    ws_edit_unlock();

    // A view needs the state: it does not load, and the line says where.
    const std::string logged = log_during([] {
        mem_free(world_service_block_entity_view_alloc(0, kX, kY, kZ));
        mem_free(world_service_block_entity_view_alloc(0, kX, kY, kZ));
    });
    EXPECT_EQ(count_of(logged, "The saved state of the 'test:keep' entity at (5,202,6) in "), 1u) << logged;
    EXPECT_NE(logged.find("it is kept as saved and the entity stays idle"), std::string::npos) << logged;
    EXPECT_FALSE(world_service_block_entity_apply(0, kX, kY, kZ, "{\"label\":\"b\"}"));
    EXPECT_EQ(saved(), k_broken);

    // Saved at shut-down and read back: still the text it was.
    world_service_shutdown();
    open();
    ws_edit_lock();
    ASSERT_NE(ws_dim_chunk_load(dim(), 0, 3, 0), nullptr);
    ws_edit_unlock();
    EXPECT_EQ(saved(), k_broken);
}

} // namespace
