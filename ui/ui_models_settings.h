// Settings model: the settings window's tabs (one per settings group, by
// weight), their sections (one per subgroup) and one row per user-visible
// configuration key with what its control needs; the input tab lists the
// input actions instead. Built as JSON text for the window manager to merge.
#pragma once

#include <cstdint>

struct window_mode_t;

// Compact JSON text the caller frees with mem_free; NULL when the document
// cannot be made. Main thread.
char *ui_models_settings_json_alloc(void);

// Where the model takes what the hardware offers; a null member (or a null
// source) keeps the program's own: the client window's full-screen modes, the
// device's highest sample count, the playback devices. For tests.
struct ui_models_settings_source_t {
    const window_mode_t *(*modes)(uint32_t *count);
    int32_t (*msaa_max)(void);
    uint32_t (*devices)(const char **names, uint32_t capacity);
};
void ui_models_settings_source_set(const ui_models_settings_source_t *source);
