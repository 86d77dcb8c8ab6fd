// Settings widget kinds: `setting` (one control per configuration key,
// writing changes back to the configuration) and `keybind` (one input action
// with its capture and clear buttons), drawn from the rows of the settings
// model. Main thread.
#pragma once

#include <cstddef>

// Registers both kinds; called by the UI start-up.
void ui_widgets_settings_register(void);

// The display format of a slider or drag field: "%.0f" for the kind "int",
// else "%.Nf" with the decimals the step asks for (3 without a step).
void ui_settings_format(const char *kind, double step, char *out, size_t size);
// A moved value snapped to the step (from min when ranged) and held in range.
double ui_settings_snap(double value, double min, double max, double step, bool ranged);

// The numeric control being moved and its staged value; false when none.
bool ui_settings_staging_get(char *key, size_t size, double *value);
// Ends staging and text editing (tests, and a UI restart).
void ui_settings_state_reset(void);
