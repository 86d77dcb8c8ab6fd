// The UI texture registry on an injected clock and image source: lazy loads
// within the budget, missing images, names matched by pointer, registered
// textures and dropping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/graphics/graphics_texture.h"
#include "engine/intern.h"
#include "ui/ui_texture.h"

namespace {

// Runs the texture registry against fake_source_t, whose clock, ready flag and image loader the
// tests control. The fixture installs callbacks that record loads and destroys in the fake, and
// each test asks ui_texture_get for names and compares the results with those records. Time moves
// only when a test adds to now, so a budget window opens at an exact millisecond. Interning has to
// be up before a name is made, and the registry is dropped while the callbacks are still
// installed.
struct fake_source_t {
    uint64_t now = 1000;
    bool ready = true;
    std::vector<std::string> loads;
    std::vector<graphics_texture_t *> destroyed;
    std::vector<graphics_texture_t *> made;
};

// The callbacks capture nothing, so they find the running test's state through this pointer.
fake_source_t *g_fake = nullptr;

class Textures : public ::testing::Test {
protected:
    fake_source_t fake;
    void SetUp() override
    {
        ASSERT_TRUE(intern_init());
        g_fake = &fake;
        ui_texture_source_t source{};
        source.now_ms = [] { return g_fake->now; };
        source.ready = [] { return g_fake->ready; };
        // Names starting with "none:" have no image.
        source.load = [](const char *key) -> graphics_texture_t * {
            g_fake->loads.push_back(key);
            if (strncmp(key, "none:", 5) == 0)
                return nullptr;
            graphics_texture_t *texture = new graphics_texture_t{};
            // The texture's own address serves as its id, so each one differs and a result can be
            // compared with the texture itself.
            texture->texture_id = texture;
            g_fake->made.push_back(texture);
            return texture;
        };
        // Only records the call; the memory stays until TearDown deletes it through made, so a
        // destroyed pointer can still be compared.
        source.destroy = [](graphics_texture_t *texture) { g_fake->destroyed.push_back(texture); };
        ui_texture_source_set(&source);
    }
    void TearDown() override
    {
        // The drop can call destroy, which writes through g_fake, so it must come before the
        // source is removed and g_fake cleared.
        ui_textures_drop();
        ui_texture_source_set(nullptr);
        for (graphics_texture_t *texture : fake.made)
            delete texture;
        g_fake = nullptr;
        intern_shutdown();
    }
};

TEST_F(Textures, LoadsLazilyWithinTheBudget)
{
    fake.ready = false;
    bool missing = true;
    // missing starts true, so the check below proves that a source not yet ready writes false.
    EXPECT_EQ(ui_texture_get(intern_get("base:a"), &missing), nullptr);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(fake.loads.empty());
    fake.ready = true;
    EXPECT_EQ(ui_texture_get(nullptr, &missing), nullptr);
    EXPECT_EQ(ui_texture_get(intern_get(""), &missing), nullptr);

    const char *names[6];
    for (int i = 0; i < 6; i++)
        names[i] = intern_get(("base:t" + std::to_string(i)).c_str());
    // Four new names load in one 4 ms window; the fifth waits, not missing.
    for (int i = 0; i < 4; i++)
        EXPECT_NE(ui_texture_get(names[i], &missing), nullptr) << i;
    EXPECT_EQ(ui_texture_get(names[4], &missing), nullptr);
    EXPECT_FALSE(missing);
    // Exactly four also shows that "base:a", null and the empty name above never reached load.
    EXPECT_EQ(fake.loads.size(), 4u);
    fake.now += 3;
    EXPECT_EQ(ui_texture_get(names[4], &missing), nullptr);
    // Known names answer without counting against the budget.
    EXPECT_NE(ui_texture_get(names[0], &missing), nullptr);
    EXPECT_EQ(fake.loads.size(), 4u);
    // The window opened at 1000: at 1003 it is still spent, at 1004 a new one takes the fifth and
    // sixth names.
    fake.now += 1;
    EXPECT_NE(ui_texture_get(names[4], &missing), nullptr);
    EXPECT_NE(ui_texture_get(names[5], &missing), nullptr);
    EXPECT_EQ(fake.loads.size(), 6u);
}

TEST_F(Textures, MissingImagesAreTriedOnceAndNamesMatchByPointer)
{
    bool missing = false;
    const char *gone = intern_get("none:gone");
    EXPECT_EQ(ui_texture_get(gone, &missing), nullptr);
    EXPECT_TRUE(missing);
    // With the clock far past the window, the budget can't be what prevents a second load.
    fake.now += 100;
    missing = false;
    EXPECT_EQ(ui_texture_get(gone, &missing), nullptr);
    EXPECT_TRUE(missing);
    EXPECT_EQ(fake.loads.size(), 1u);

    // The same text at another address is another slot.
    char copy[] = "base:same";
    const char *interned = intern_get(copy);
    ASSERT_NE(interned, (const char *)copy);
    void *first = ui_texture_get(interned, nullptr);
    void *second = ui_texture_get(copy, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(fake.loads.size(), 3u);
}

TEST_F(Textures, RegisteredTexturesBelongToTheirOwner)
{
    graphics_texture_t own{};
    own.texture_id = &own;
    const char *icon = intern_get("server:icon"), *pending = intern_get("server:pending");
    const char *loaded = intern_get("base:loaded");
    ui_texture_register(icon, &own);
    // A null texture makes the name known but without an image: it reports missing and load is not
    // asked.
    ui_texture_register(pending, nullptr);
    bool missing = true;
    EXPECT_EQ(ui_texture_get(icon, &missing), &own);
    EXPECT_FALSE(missing);
    EXPECT_EQ(ui_texture_get(pending, &missing), nullptr);
    EXPECT_TRUE(missing);
    void *made = ui_texture_get(loaded, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(fake.loads, std::vector<std::string>{"base:loaded"});

    // Dropping frees what the registry loaded, never the owner's, and
    // forgets the registered names: they load as images until registered again.
    ui_textures_drop();
    EXPECT_EQ(fake.destroyed, std::vector<graphics_texture_t *>{(graphics_texture_t *)made});
    fake.now += 100;
    EXPECT_NE(ui_texture_get(icon, &missing), &own);
    EXPECT_EQ(fake.loads.back(), "server:icon");
    ui_texture_register(icon, &own);
    EXPECT_EQ(ui_texture_get(icon, &missing), &own);
}

} // namespace
