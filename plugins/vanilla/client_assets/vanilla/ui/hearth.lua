-- A hearth with one fire burning and one gone cold, side by side.
return {
  on_open = function(win)
    win.model.burning = true
    win.model.cold = false
  end,
}
