-- The build shape picker. A tap of the shape key swaps the full block and the
-- last shape in use; holding it shows every shape round the screen's centre,
-- the pointer's movement picks one and releasing the key takes it.
local last = 0

local function first_shape(win)
  local entries = win.model.entries or {}
  return entries[2] and entries[2].shape or 0
end

return {
  on_draw = function(win, ui)
    if not win.model.open then return end
    local outer = ui.themeSize('picker_radius', 150)
    local side = 2 * outer + 12
    local _, h = ui.avail()
    ui.spacer(math.max(0, (h - side) / 2))
    ui.alignCenter(side)
    win.model.hover = ui.radial('shape_picker', win.model.entries or {}, outer, 46)
  end,

  tap = function(win, ctx)
    local current = Client.buildShape()
    if current ~= 0 then
      last = current
      Client.setBuildShape(0)
    else
      Client.setBuildShape(last ~= 0 and last or first_shape(win))
    end
  end,

  pick = function(win, ctx)
    local entry = (win.model.entries or {})[ctx.index]
    if not entry then return end
    if entry.shape ~= 0 then last = entry.shape end
    Client.setBuildShape(entry.shape)
  end,
}
