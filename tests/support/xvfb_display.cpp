// A private X server for windowed tests: see xvfb_display.h.
#include "tests/support/xvfb_display.h"

#include <chrono>
#include <thread>

xvfb_display_t::~xvfb_display_t()
{
    if (process) {
        process_signal_send(process, PROCESS_SIGNAL_STOP);
        process_wait(process);
        process_destroy(process);
    }
}

bool xvfb_display_t::start(int width, int height)
{
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset: by default the server resets when its last client leaves, and a
    // client connecting during that reset (the next test's window) is refused.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    process = process_create("/usr/bin/Xvfb", argv.data());
    if (!process)
        return false;
    // Xvfb writes the display number once it accepts clients.
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        char buffer[64];
        int64_t n = process_stdout_read(process, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, (size_t)n);
        size_t end = out.find('\n');
        if (end != std::string::npos) {
            display = ":" + out.substr(0, end);
            return true;
        }
        if (n < 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> xvfb_display_t::client_env() const
{
    return {"DISPLAY=" + display, std::string("VK_ICD_FILENAMES=") + XVFB_LAVAPIPE_ICD,
            std::string("LSAN_OPTIONS=suppressions=") + MAPLORN_SOURCE_DIR + "/tests/support/lsan_graphics.supp"};
}
