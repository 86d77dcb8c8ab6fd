// Stand-in for the drawing operations that later parts of the interface fill
// (log view, command line, radial menu, item slots, item tooltips, theme
// styling): they draw nothing and answer nothing.
#include "ui/ui_draw.h"

void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich)
{
    (void)id, (void)w, (void)h, (void)lines, (void)count, (void)state, (void)rich;
}

bool ui_input_line(const char *id, char *buffer, uint64_t size, bool *focus, ui_line_history_fn history,
                   ui_line_complete_fn complete, void *user)
{
    (void)id, (void)buffer, (void)size, (void)focus, (void)history, (void)complete, (void)user;
    return false;
}

void ui_slot(const ui_slot_desc_t *slot, ui_slot_result_t *result)
{
    (void)slot, (void)result;
}

void ui_item_tooltip(const char *item)
{
    (void)item;
}

void ui_item_tooltip_note(const char *item, const char *note)
{
    (void)item, (void)note;
}

int32_t ui_radial(const char *id, const ui_radial_entry_t *entries, int32_t count, float radius, float inner)
{
    (void)id, (void)entries, (void)count, (void)radius, (void)inner;
    return -1;
}
