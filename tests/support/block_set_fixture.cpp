// Block set fixture: JSON block files in a temporary folder, loaded into the
// real block registry.
#include "tests/support/block_set_fixture.h"

#include <gtest/gtest.h>

#include "content/blocks.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/support/registry_set_fixture.h"

// Turns JSON texts into registered blocks: they are written to a temporary folder, which start()
// reads into the asset store before the block registry is built on it. Blocks added later are not
// loaded. stop() tears down registry first, store last.
void block_set_t::add(const std::string &name, const std::string &json)
{
    dir_.write("ns/blocks/" + name + ".json", json);
}

void block_set_t::start()
{
    ASSERT_FALSE(started_);
    ASSERT_NE(assets_init(), nullptr);
    // Set before the load, so stop() still tears down when a later assertion returns early.
    started_ = true;
    ASSERT_TRUE(assets_folder_load(dir_.path().c_str()));
    events_flush();
    ASSERT_TRUE(block_registry_init(registry_set_fixture()));
    events_flush();
}

void block_set_t::stop()
{
    if (!started_)
        return;
    started_ = false;
    block_registry_shutdown();
    registry_set_fixture_clear();
    assets_shutdown(assets_get());
    events_flush();
}

uint16_t block_set_t::id(const std::string &name) const
{
    return blocks_id_get(intern_get(("ns:" + name).c_str()));
}
