// The windowed client's start-up failures that no outside condition can
// cause: the app failing after the window opened, and the start-up thread
// not starting. The client runs in a forked child on a private Xvfb screen.
#include "client/program/client_main.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

namespace {

app_t *_app_init_fails(engine_t *engine)
{
    (void)engine;
    return nullptr;
}

thread_t *_thread_create_fails(thread_fn_t fn, void *arg)
{
    (void)fn, (void)arg;
    return nullptr;
}

// Runs the client in this (forked) process with its folders in tmp and ends
// the process with its exit code; no leak check or destructors of the parent.
[[noreturn]] void run_client(const xvfb_display_t &x, const temp_dir_t &tmp, const client_main_seams_t &seams)
{
    for (const std::string &entry : x.client_env()) {
        size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    if (chdir(tmp.path().c_str()) != 0)
        _exit(100);
    std::vector<std::string> args = {"maplorn",
                                     "--config=" + tmp.file("config.json"),
                                     "--log-level=debug",
                                     "--logs-dir=" + tmp.file("logs"),
                                     "--worlds-dir=" + tmp.file("worlds"),
                                     "--plugins-dir=" + tmp.file("plugins"),
                                     std::string("--assets-dir=") + MAPLORN_BASE_CLIENT_ASSETS_DIR,
                                     "--graphics.resolution=640x360",
                                     "--graphics.fullscreen=false"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    _exit(client_main((int)args.size(), argv.data(), &seams));
}

struct exit_case_t {
    const char *name;
    client_main_seams_t seams;
    int code;
    const char *logged; // the step's own error line
};

} // namespace

TEST(ClientMainExit, AStartUpStepFailingAfterTheWindowOpenedEndsWithItsCode)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    xvfb_display_t x;
    ASSERT_TRUE(x.start(712, 400));
    const exit_case_t cases[] = {
        {"app", {_app_init_fails, nullptr}, 2, "Failed to initialize app"},
        {"thread", {nullptr, _thread_create_fails}, 4, "Failed to start the startup thread"},
    };
    for (const exit_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t tmp;
        EXPECT_EXIT(run_client(x, tmp, c.seams), testing::ExitedWithCode(c.code), "");
        std::string log = client_process_t::logs_in(tmp.file("logs"));
        size_t window = log.find("Graphics initialized successfully");
        size_t failed = log.find(c.logged);
        EXPECT_NE(window, std::string::npos) << log;
        ASSERT_NE(failed, std::string::npos) << log;
        EXPECT_LT(window, failed) << log;
    }
}
