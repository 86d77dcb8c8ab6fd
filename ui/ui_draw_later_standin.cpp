// Stand-in for the drawing operations that later parts of the interface fill
// (item slots, item tooltips): they draw nothing and answer nothing.
#include "ui/ui_draw.h"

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
