-- Console window: runs a typed line (Lua, or a /command) in the shared
-- "GUI Console" session, echoes it and keeps it in the shared history.
return {
  run = function(win, ctx)
    local line = ctx.text or ""
    if line == "" then
      return
    end
    UI.consoleEcho("> " .. line, "echo")
    UI.consoleHistoryPush(line)
    local history = win.model.history
    if type(history) == "table" and history[#history] ~= line then
      history[#history + 1] = line
    end
    UI.consoleExecute(win.model.session, line)
  end,
}
