-- Each slot of the view carries its own address, so that a stack dragged out
-- of it or dropped onto it names this entity's slot on the server, and the
-- entity's rule for what it holds. An empty slot arrives as a plain value and
-- becomes a table to carry them. The view replaces the slots whenever it
-- changes, so this runs each frame.
return {
  on_draw = function(win)
    local slots, rules = win.model.slots, win.model.slot_accepts
    if type(slots) ~= "table" then return end
    for i = 1, #slots do
      local slot = slots[i]
      if type(slot) ~= "table" then
        slot = {}
        slots[i] = slot
      end
      slot.at = win.entity:slot(i)
      slot.rule = type(rules) == "table" and type(rules[i]) == "string" and rules[i] or "*"
    end
  end,
}
