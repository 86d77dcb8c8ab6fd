// Screenshots: requests queue a job, the frame loop captures the swapchain
// image of the next frame and hands the pixels here, and the file is encoded
// as PNG with a "Maplorn" iTXt chunk of JSON metadata right after IHDR and
// written under "screenshots" (via "<name>.tmp" and a rename; a name already
// taken moves to the next counter). Windowed client only: the graphics front
// starts and stops the module.
#pragma once

#include <cstddef>
#include <cstdint>

#define SCREENSHOT_DIR "screenshots"
#define SCREENSHOT_PATH_MAX 64
#define SCREENSHOT_ERROR_MAX 128

#define SCREENSHOT_CHAT_MAX 160

struct shot_job_t {
    uint8_t hide_ui;
    uint8_t async;
    uint8_t chat; // post a chat line with the outcome
    char chat_texts[2][SCREENSHOT_CHAT_MAX]; // saved and failed templates
    uint8_t done;
    uint8_t *pixels; // RGB, rows top first, owned by the job
    uint32_t width;
    uint32_t height;
    char *meta; // JSON text, owned by the job
    char path[SCREENSHOT_PATH_MAX];
    char error[SCREENSHOT_ERROR_MAX];
    shot_job_t *next;
};

// Main thread (graphics front).
bool screenshot_init(void);
bool screenshot_frame_pending(uint8_t *out_hide_ui);
// Takes ownership of pixels (may be NULL, then reason says why).
void screenshot_frame_deliver(uint8_t *pixels, uint32_t width, uint32_t height, const char *reason);
void screenshot_pending_fail(const char *message);
// Fails every queued job and every later request with message: the frame
// loop has ended and will deliver nothing more.
void screenshot_refuse(const char *message);
void screenshot_shutdown(void);

// Any thread but the one drawing frames when wait is true. Queues a job and
// copies its path; with wait, blocks until the file is written (or failed)
// and leaves the failure text in error.
bool screenshot_take(bool hide_ui, bool wait, char *path, size_t path_size, char *error, size_t error_size);

// A chat template with its first "%s" replaced by the text (the template
// unchanged without one), at most 511 characters.
void screenshot_chat_line(const char *format, const char *text, char *out, size_t size);

// The stem of a file name made from a local time text: blanks become "_",
// colons "."; "screenshot" for NULL or an empty text.
void screenshot_stem_make(const char *timestamp, char *out, size_t size);
// Encodes RGB pixels as PNG with meta (may be NULL) as the iTXt chunk right
// after IHDR. New buffer the caller frees with mem_free, or NULL.
uint8_t *screenshot_png_build(const uint8_t *rgb, uint32_t width, uint32_t height, const char *meta,
                              size_t *out_size);
