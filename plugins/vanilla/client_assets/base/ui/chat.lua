-- Chat box: hands a typed line to the chat (chat text or a /command) and
-- keeps the lines typed this session for Up and Down.
local HISTORY_MAX = 50

local function remember(win, text)
  local history = win.model.history
  if type(history) ~= "table" then
    history = {}
    win.model.history = history
  end
  if history[#history] ~= text then
    history[#history + 1] = text
    if #history > HISTORY_MAX then
      table.remove(history, 1)
    end
  end
end

return {
  submit = function(win, ctx)
    local text = ctx.text or ""
    if text ~= "" then
      remember(win, text)
    end
    UI.chatSubmit(text)
  end,
  cancel = function(win, ctx)
    UI.chatClose()
  end,
}
