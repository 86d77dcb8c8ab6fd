// The drawing layer on the real graphics front, in this process on a private
// Xvfb screen with lavapipe, styled by the project's own theme and fonts: a
// gallery window that uses every operation of the table, then a window with
// a log, a command line and an open radial menu, each screenshot compared
// with a reviewed golden picture.
#include <gtest/gtest.h>

#include <imgui.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/graphics/graphics.h"
#include "client/graphics/graphics_texture.h"
#include "client/graphics/screenshot.h"
#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "tests/client/ui/ui_gallery.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"
#include "ui/ui_draw.h"
#include "ui/ui_later.h"
#include "ui/ui_theme.h"

// The graphics stack's own leaks (driver, LLVM, X, SDL's input-method bus).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n";
}

static testing::Environment *const _env = testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG));

namespace {

ui_gallery_state_t g_state;
ui_gallery_composite_state_t g_composite;
bool g_composite_page = false;

void gallery(graphics_t *graphics, void *user)
{
    (void)graphics, (void)user;
    if (g_composite_page)
        ui_gallery_composite_draw(ui_draw_vtable(), &g_composite, 0.0f, 0.0f, 640.0f, 360.0f);
    else
        ui_gallery_draw(ui_draw_vtable(), &g_state, 0.0f, 0.0f, 640.0f, 360.0f);
}

// The project's theme and the four fonts it names, as the client loads them
// after its assets: tokens into the style, font slots to the graphics layer.
void theme_load(graphics_t *g, const temp_dir_t &assets)
{
    const std::string source = std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/";
    assets.write("base/ui/theme.json", test_read_file(source + "ui/theme.json"));
    for (const char *font : {"ui", "ui-bold", "monospace", "monospace-bold"})
        assets.write(std::string("base/fonts/") + font + ".ttf", test_read_file(source + "fonts/" + font + ".ttf"));
    ASSERT_TRUE(assets_folder_load(assets.path().c_str()));
    events_flush();
    ASSERT_TRUE(ui_theme_reload());
    ui_theme_apply();
    static const char *const slots[4] = {"body", "bold", "mono", "mono_bold"};
    graphics_fonts_t fonts{};
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(ui_theme_font_get(slots[i], fonts.keys[i], sizeof fonts.keys[i], &fonts.sizes[i])) << slots[i];
    graphics_fonts_set(g, &fonts);
}

// Within 8 per channel on all but 0.5 % of the pixels.
void expect_golden(const std::string &shot_bytes, const std::string &name)
{
    const std::string golden_path = std::string(MAPLORN_SOURCE_DIR) + "/tests/client/ui/golden/" + name;
    if (getenv("MAPLORN_UPDATE_GOLDEN"))
        std::ofstream(golden_path, std::ios::binary) << shot_bytes;
    int w = 0, h = 0, n = 0, gw = 0, gh = 0;
    stbi_uc *shot = stbi_load_from_memory((const stbi_uc *)shot_bytes.data(), (int)shot_bytes.size(), &w, &h, &n, 3);
    std::string golden_bytes = test_read_file(golden_path);
    stbi_uc *golden =
        stbi_load_from_memory((const stbi_uc *)golden_bytes.data(), (int)golden_bytes.size(), &gw, &gh, &n, 3);
    ASSERT_NE(shot, nullptr);
    ASSERT_NE(golden, nullptr) << golden_path;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    if (gw == w && gh == h) {
        size_t off = 0;
        for (size_t i = 0; i < (size_t)w * h * 3; i += 3)
            for (int c = 0; c < 3; c++)
                if (std::abs((int)shot[i + c] - (int)golden[i + c]) > 8) {
                    off++;
                    break;
                }
        EXPECT_LE(off * 200, (size_t)w * h) << name << ": " << off << " pixels differ";
    } else {
        ADD_FAILURE() << name << " is " << gw << " x " << gh;
    }
    stbi_image_free(shot);
    stbi_image_free(golden);
}

} // namespace

TEST(GalleryWindowed, EveryOperationAndTheCompositeControlsDrawInTheThemeAsTheGoldensShow)
{
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
    temp_dir_t dir, assets;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0); // the shots land in the test's folder
    engine_t engine{};
    engine.events = events_get();
    engine.cmdline = cmdline_init();
    const char *argv[] = {"maplorn"};
    ASSERT_TRUE(cmdline_parse(1, argv));
    ASSERT_NE(config_init(&engine, nullptr), nullptr);
    ASSERT_NE(assets_init(), nullptr);
    graphics_config_register();
    config_string_set("graphics.resolution", "640x360");
    config_bool_set("graphics.fullscreen", false);
    config_int_set("graphics.msaa", 0);

    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    ASSERT_NO_FATAL_FAILURE(theme_load(g, assets));
    // A 2 x 2 checker for the image operations.
    const uint8_t pixels[16] = {250, 200, 40, 255, 40, 90, 200, 255, 40, 90, 200, 255, 250, 200, 40, 255};
    graphics_texture_t *texture = graphics_texture_create(graphics_vk_get(g), pixels, 2, 2);
    ASSERT_NE(texture, nullptr);
    ui_standin_texture_set(UI_GALLERY_TEXTURE, texture->texture_id);
    graphics_ui_draw_set(g, gallery, nullptr);
    std::string shots[2];
    const float client_scale = ImGui::GetIO().FontGlobalScale;
    for (int page = 0; page < 2; page++) {
        g_composite_page = page == 1;
        // Every operation fits one 640 x 360 screen with the theme's fonts at
        // their own size; the composite controls show at the client's scale.
        ImGui::GetIO().FontGlobalScale = g_composite_page ? client_scale : 1.0f;
        // Child areas that fit their content settle in their second frame.
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(graphics_frame(g));
        char path[SCREENSHOT_PATH_MAX], error[SCREENSHOT_ERROR_MAX];
        ASSERT_TRUE(screenshot_take(false, false, path, sizeof path, error, sizeof error)) << error;
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(graphics_frame(g));
        shots[page] = dir.file(path);
    }
    graphics_ui_draw_set(g, nullptr, nullptr);
    ui_standin_texture_set(UI_GALLERY_TEXTURE, nullptr);
    graphics_texture_destroy(graphics_vk_get(g), texture);
    graphics_shutdown(); // waits for the writer
    assets_folder_unload(assets.path().c_str());
    events_flush();
    assets_shutdown(assets_get());
    events_flush();
    config_shutdown();
    cmdline_shutdown();
    const std::string gallery_bytes = test_read_file(shots[0]), composite_bytes = test_read_file(shots[1]);
    ASSERT_EQ(chdir(cwd), 0);

    expect_golden(gallery_bytes, "gallery_640x360.png");
    expect_golden(composite_bytes, "gallery_composite_640x360.png");
}
