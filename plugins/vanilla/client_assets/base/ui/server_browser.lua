-- Server browser: every stored or discovered server with its icon, status,
-- players and round trip; Join connects with the stored password.
local function status(server)
  if not server.online then
    return Locale and Locale.get and Locale.get('base:ui.servers.offline') or 'offline'
  end
  return string.format('%d/%d  %d ms', server.players or 0, server.max_players or 0, server.rtt_ms or 0)
end

local function tr(key)
  return Locale and Locale.get and Locale.get(key) or key
end

return {
  on_draw = function(win, ui)
    local servers = win.model.servers or {}
    if #servers == 0 then
      ui.labelDisabled(tr('base:ui.servers.empty'))
      return
    end
    for i, server in ipairs(servers) do
      ui.id(i, function()
        ui.table('server', {44, 0, 110}, function()
          ui.tableNext()
          ui.iconBox(server.icon or '', (server.name or '?'):sub(1, 1), 36, 36)
          ui.tableNext()
          ui.label(server.name ~= '' and server.name or server.address)
          ui.labelDisabled(server.description ~= '' and server.description or server.address)
          ui.tableNext()
          ui.labelRight(status(server), not server.online)
          if Client and Client.connect and ui.button(tr('base:ui.servers.join'), 100, 0) then
            Client.connect(server.address, server.password ~= '' and server.password or nil)
          end
        end)
      end)
      ui.separator()
    end
  end,
}
