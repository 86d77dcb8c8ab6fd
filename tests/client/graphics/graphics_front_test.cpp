// The graphics front in this process on a private Xvfb screen with lavapipe:
// frames, the early returns that must fail queued screenshots, and requests
// after the frame loop has ended.
#include "client/graphics/graphics.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/graphics/graphics_texture.h"
#include "client/graphics/screenshot.h"
#include "client/graphics/vk_context.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/platform.h"
#include "tests/support/log_env.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

// The graphics stack's own leaks (driver, LLVM, X, SDL's input-method bus).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libX11.so\nleak:libxcb\nleak:libdbus-1.so\n";
}

static testing::Environment *const _env = testing::AddGlobalTestEnvironment(new log_env_t(LOG_DEBUG));

namespace {

class GraphicsFront : public testing::Test {
protected:
    static xvfb_display_t *x;
    temp_dir_t dir;
    engine_t engine{};
    std::string old_cwd;
    int draws = 0;

    static void SetUpTestSuite()
    {
        x = new xvfb_display_t();
        ASSERT_TRUE(x->start(712, 400));
        setenv("DISPLAY", x->display.c_str(), 1);
        setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
    }
    static void TearDownTestSuite()
    {
        delete x;
        x = nullptr;
    }
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0); // screenshots land in the test's folder
        engine.events = events_get();
        engine.cmdline = cmdline_init();
        const char *argv[] = {"maplorn"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        graphics_config_register();
        config_string_set("graphics.resolution", "640x360");
        config_bool_set("graphics.fullscreen", false);
    }
    void TearDown() override
    {
        graphics_shutdown();
        events_flush();
        config_shutdown();
        cmdline_shutdown();
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }
    static void count_draw(graphics_t *graphics, void *user)
    {
        (void)graphics;
        (*(int *)user)++;
    }
    void window_event(uint8_t kind)
    {
        graphics_t *g = graphics_get();
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = kind;
        e.window.windowID = SDL_GetWindowID(*(SDL_Window **)graphics_window_get(g));
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
};

xvfb_display_t *GraphicsFront::x = nullptr;

} // namespace

TEST_F(GraphicsFront, OneObjectFramesAndANullFrame)
{
    EXPECT_FALSE(graphics_frame(nullptr));
    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(graphics_init(), g);
    EXPECT_EQ(graphics_get(), g);
    vk_context_t *vk = graphics_vk_get(g);
    ASSERT_NE(vk, nullptr);
    EXPECT_EQ(vk->width, 640u);
    EXPECT_EQ(vk->height, 360u);
    graphics_ui_draw_set(g, count_draw, &draws);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(graphics_frame(g));
    EXPECT_EQ(draws, 3);
}

TEST_F(GraphicsFront, MinimisedFramesDrawNothingAndFailTheQueuedShot)
{
    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    graphics_ui_draw_set(g, count_draw, &draws);
    ASSERT_TRUE(graphics_frame(g));
    char path[SCREENSHOT_PATH_MAX], error[SCREENSHOT_ERROR_MAX];
    ASSERT_TRUE(screenshot_take(false, false, path, sizeof path, error, sizeof error));
    window_event(SDL_WINDOWEVENT_MINIMIZED);
    int before = draws;
    EXPECT_TRUE(graphics_frame(g));
    EXPECT_EQ(draws, before);
    EXPECT_NE(log_text().find(std::string("Screenshot ") + path + " failed: the window is minimized"),
              std::string::npos);
    EXPECT_FALSE(screenshot_frame_pending(nullptr));
    // Restored, the next request is served by the next frame.
    window_event(SDL_WINDOWEVENT_RESTORED);
    ASSERT_TRUE(screenshot_take(true, false, path, sizeof path, error, sizeof error));
    EXPECT_TRUE(graphics_frame(g));
    EXPECT_EQ(draws, before + 1);
    graphics_shutdown(); // waits for the writer
    EXPECT_TRUE(test_read_file(dir.file(path)).size() > 33) << path;
}

TEST_F(GraphicsFront, RequestsAfterTheLastFrameFailAtOnce)
{
    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    char path[SCREENSHOT_PATH_MAX], error[SCREENSHOT_ERROR_MAX];
    ASSERT_TRUE(screenshot_take(false, false, path, sizeof path, error, sizeof error));
    graphics_quit_request(g);
    EXPECT_FALSE(graphics_frame(g));
    EXPECT_NE(log_text().find(std::string("Screenshot ") + path + " failed: the client is shutting down"),
              std::string::npos);
    // A waiting caller would otherwise wait for a frame that never comes.
    EXPECT_FALSE(screenshot_take(false, true, path, sizeof path, error, sizeof error));
    EXPECT_STREQ(error, "the client is shutting down");
    graphics_shutdown();
    EXPECT_FALSE(screenshot_take(false, true, path, sizeof path, error, sizeof error));
    EXPECT_STREQ(error, "the client is shutting down");
}

TEST_F(GraphicsFront, ShotsCountWithinTheSecondAndNeverReplaceOrFollowAFile)
{
    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    char *now = time_timestamp_create(true, true);
    char stem[24];
    screenshot_stem_make(now, stem, sizeof stem);
    mem_free(now);
    std::string base = std::string("screenshots/") + stem;
    dir.write(base + ".png", "an older shot");
    dir.write("elsewhere.txt", "not a screenshot");
    ASSERT_EQ(symlink(dir.file("elsewhere.txt").c_str(), dir.file(base + "_2.png").c_str()), 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        char path[SCREENSHOT_PATH_MAX], error[SCREENSHOT_ERROR_MAX];
        ASSERT_TRUE(screenshot_take(false, false, path, sizeof path, error, sizeof error)) << error;
        paths.push_back(path);
    }
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(graphics_frame(g));
    graphics_shutdown(); // waits for the writers
    EXPECT_EQ(test_read_file(dir.file(base + ".png")), "an older shot");
    EXPECT_EQ(test_read_file(dir.file("elsewhere.txt")), "not a screenshot");
    // Queued microseconds apart, the three share the second unless it just
    // ended: consecutive counters past the taken file and link (an earlier
    // test's shot in the same second may hold the next one).
    if (paths[2].rfind(base, 0) == 0 && paths[0].rfind(base + "_", 0) == 0) {
        const int first = atoi(paths[0].c_str() + base.size() + 1);
        EXPECT_GE(first, 3) << paths[0];
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(paths[i], base + "_" + std::to_string(first + i) + ".png");
    }
    for (const std::string &p : paths)
        EXPECT_GT(test_read_file(dir.file(p)).size(), 33u) << p;
}

TEST_F(GraphicsFront, TexturesFromPixelsAndImagesAndRefusedBytes)
{
    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    vk_context_t *vk = graphics_vk_get(g);
    const uint8_t one[4] = {200, 100, 50, 255};
    graphics_texture_t *t = graphics_texture_create(vk, one, 1, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->texture_id, nullptr);
    EXPECT_EQ(t->width, 1u);
    EXPECT_TRUE(graphics_frame(g));
    graphics_texture_destroy(vk, t);
    EXPECT_EQ(graphics_texture_create(vk, one, 0, 1), nullptr);
    EXPECT_EQ(graphics_texture_create(nullptr, one, 1, 1), nullptr);
    // The project's own icon decodes; bytes that are no image are refused with a warning.
    std::string icon = test_read_file(std::string(MAPLORN_BASE_CLIENT_ASSETS_DIR) + "/base/textures/ui/icon.png");
    graphics_texture_t *decoded = graphics_texture_create_from_memory(vk, icon.data(), icon.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->width, 32u);
    graphics_texture_destroy(vk, decoded);
    const char junk[] = "not an image at all";
    EXPECT_EQ(graphics_texture_create_from_memory(vk, junk, sizeof junk), nullptr);
    EXPECT_NE(log_text().find("Failed to decode an image: "), std::string::npos);
    EXPECT_EQ(graphics_texture_create_from_memory(nullptr, icon.data(), icon.size()), nullptr);
    EXPECT_EQ(graphics_texture_create_from_file(vk, dir.file("missing.png").c_str()), nullptr);
}

// A frame whose fence does not come back within the frame's wait neither
// holds the loop nor counts as a lost device: the loop goes round, a quit
// asked meanwhile ends it, and frames resume once the fence comes.
TEST_F(GraphicsFront, AFrameWhoseFenceIsLateLetsTheLoopGoRoundAndStop)
{
    graphics_t *g = graphics_init();
    ASSERT_NE(g, nullptr);
    vk_context_t *vk = graphics_vk_get(g);
    graphics_ui_draw_set(g, count_draw, &draws);
    ASSERT_TRUE(graphics_frame(g));
    ASSERT_TRUE(graphics_frame(g));
    // Nothing is submitted with the next frame's fence: it stays unsignalled.
    ASSERT_EQ(vkDeviceWaitIdle(vk->device), VK_SUCCESS);
    VkFence fence = vk->frames[vk->frame_index].fence;
    ASSERT_EQ(vkResetFences(vk->device, 1, &fence), VK_SUCCESS);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(graphics_frame(g));
        EXPECT_FALSE(vk->device_lost);
        EXPECT_EQ(vkGetFenceStatus(vk->device, fence), VK_NOT_READY);
    }
    // The fence comes: the frame draws again.
    ASSERT_EQ(vkQueueSubmit(vk->queue, 0, nullptr, fence), VK_SUCCESS);
    const int before = draws;
    EXPECT_TRUE(graphics_frame(g));
    EXPECT_FALSE(vk->device_lost);
    EXPECT_EQ(draws, before + 1);

    // Late again, a quit asked between two late frames ends the loop.
    ASSERT_EQ(vkDeviceWaitIdle(vk->device), VK_SUCCESS);
    fence = vk->frames[vk->frame_index].fence;
    ASSERT_EQ(vkResetFences(vk->device, 1, &fence), VK_SUCCESS);
    EXPECT_TRUE(graphics_frame(g));
    graphics_quit_request(g);
    EXPECT_FALSE(graphics_frame(g));
    EXPECT_FALSE(vk->device_lost);
    ASSERT_EQ(vkQueueSubmit(vk->queue, 0, nullptr, fence), VK_SUCCESS);
}
