// Stand-in for the item slot and heads-up widget kinds (slot, tag_slot,
// radial, tile, key, bar): registered in their place in the built-in order,
// they draw nothing until their own module lands.
#include "ui/widget.h"
#include "ui/widgets_basic_parts.h"

static void _ui_widgets_hud_standin_render(ui_widget_t *widget, uint64_t window)
{
    (void)widget, (void)window;
}

static void _ui_widgets_hud_standin_free(ui_widget_t *widget)
{
    (void)widget;
}

void ui_widgets_slot_register(void)
{
    for (const char *name : {"slot", "tag_slot"}) {
        const ui_widget_type_t kind = {name, nullptr, _ui_widgets_hud_standin_render, _ui_widgets_hud_standin_free};
        ui_widget_type_register(&kind);
    }
}

void ui_widgets_basic_hud_register(void)
{
    for (const char *name : {"radial", "tile", "key", "bar"}) {
        const ui_widget_type_t kind = {name, nullptr, _ui_widgets_hud_standin_render, _ui_widgets_hud_standin_free};
        ui_widget_type_register(&kind);
    }
}
