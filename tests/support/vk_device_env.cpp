/*
 * Prepares the process for Vulkan tests without a real screen or GPU. SetUp starts the X server,
 * points environment variables at it, the driver and the validation layer, then opens the logger
 * in a temporary folder. TearDown stops the logger before deleting that folder, and logged reads
 * from it, so logged works only between the two.
 */
#include "tests/support/vk_device_env.h"

#include <cstdlib>
#include <filesystem>

#include "engine/logger.h"

void vk_device_env_t::SetUp()
{
    x = new xvfb_display_t();
    // A failed start returns from SetUp here, leaving dir null.
    ASSERT_TRUE(x->start(width_, height_));
    dir = new temp_dir_t();
    setenv("DISPLAY", x->display.c_str(), 1);
    setenv("VK_ICD_FILENAMES", XVFB_LAVAPIPE_ICD, 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    dir->write("vk_layer_settings.txt", "khronos_validation.report_flags = error\n"
                                        "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                        "khronos_validation.log_filename = " +
                                            dir->file("layer.log") + "\n");
    setenv("VK_LAYER_SETTINGS_PATH", dir->path().c_str(), 1);
    std::filesystem::create_directories(dir->file("logs"));
    logger_init(dir->file("logs").c_str(), LOG_DEBUG, false, "test");
}

void vk_device_env_t::TearDown()
{
    unsetenv("VK_INSTANCE_LAYERS");
    logger_shutdown();
    delete dir;
    dir = nullptr;
    delete x;
    x = nullptr;
}

std::string vk_device_env_t::logged() const
{
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(dir->file("logs")))
        text += test_read_file(entry.path().string());
    return text;
}
