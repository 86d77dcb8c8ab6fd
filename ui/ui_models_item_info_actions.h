// Uses and recipes rows of the item information model: which actions make an
// item (recipes) and which consume it or take it as a tool (uses), grouped
// by action type in registry order, each action one row with item slots.
#pragma once

#include "ui/ui_models_item_info.h"

struct item_def_t;

// Writes the rows of both tabs for the item. Main thread; walks the action
// registry (collecting under its lock, resolving after).
void ui_models_item_info_actions_fill(ui_models_info_rows_t *uses, ui_models_info_rows_t *recipes,
                                      const item_def_t *item);
