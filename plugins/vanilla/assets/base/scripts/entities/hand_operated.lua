-- Blocks a player works by hand with the "operate" action: a switch that opens
-- and closes, and machines (the hand crank, the pump) that each use drives for
-- a while. Their block files give the numbers in "block_entity".

-- The switch is a load: its closed resistance, or 0, which the circuit reads as open.
BlockEntities.register('base:switch', {
  create = function(config)
    return {closed = false, ohms = tonumber(config and config.ohms) or 0.01}
  end,
  on_use = function(s, ctx)
    local cell = ctx:at(0, 0, 0)
    if not cell or not cell:electricLoad(s.closed and 0 or s.ohms) then
      return nil, 'base:actions.fail.generic'
    end
    s.closed = not s.closed
    return 0
  end,
  -- Once after placing or loading: the member takes the state the switch shows.
  tick = function(s, ctx)
    local cell = ctx:at(0, 0, 0)
    if cell then
      cell:electricLoad(s.closed and s.ohms or 0)
    end
    return false
  end,
})

-- Sets the block's kinetic source or pipe drive, on or off.
local function hand_drive(s, ctx, on)
  local cell = ctx:at(0, 0, 0)
  if not cell then
    return false
  end
  if s.rpm then
    return cell:kineticSource(on and s.rpm or 0, on and s.torque or 0)
  end
  if s.flow then
    return cell:pipeDrive(on and s.flow or 0)
  end
  return false
end

BlockEntities.register('base:hand_driven', {
  create = function(config)
    config = config or {}
    return {rpm = tonumber(config.rpm), torque = tonumber(config.torque) or 0, flow = tonumber(config.flow),
            seconds = tonumber(config.seconds) or 10, left = 0}
  end,
  on_use = function(s, ctx)
    if not hand_drive(s, ctx, true) then
      return nil, 'base:actions.fail.generic'
    end
    s.left = s.seconds
    -- A use does not wake a sleeping entity: its tick must count the time down.
    ctx:at(0, 0, 0):touch(true)
    return 0
  end,
  tick = function(s, ctx)
    if s.left <= 0 then
      return false
    end
    s.left = s.left - ctx.dt
    if s.left > 0 then
      return true
    end
    s.left = 0
    hand_drive(s, ctx, false)
    return false
  end,
})
