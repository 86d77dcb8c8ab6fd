// Log capture: reading back what the logger wrote to standard error.
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/test_support.h"

// Reads back the logger's standard error output, through a captured flush or a redirected
// descriptor, and counts needles with overlap: "aa" occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string log_held_lines(void)
{
    testing::internal::CaptureStderr();
    logger_emergency_flush();
    return testing::internal::GetCapturedStderr();
}

stderr_capture_t::stderr_capture_t(const std::string &path) : path_(path)
{
    // Flushed before the switch, so that earlier lines stay out of the file.
    logger_emergency_flush();
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
}

stderr_capture_t::~stderr_capture_t()
{
    // Pending lines must reach the file before descriptor 2 is restored.
    logger_emergency_flush();
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
}

std::string stderr_capture_t::text()
{
    logger_emergency_flush();
    fflush(stderr);
    return test_read_file(path_);
}
