-- Zoom and pan of the picture as one step: the page sends
--   script-message-to zoompan zoompan <zoom> <pan x> <pan y>
-- with the values of video-zoom, video-pan-x and video-pan-y.
local function num(v)
  local n = tonumber(v)
  if n == nil or n ~= n or n == math.huge or n == -math.huge then return nil end
  return n
end

mp.register_script_message("zoompan", function(z, x, y)
  local zoom, px, py = num(z), num(x), num(y)
  if zoom == nil or px == nil or py == nil then
    mp.msg.warn("zoompan: ignoring " .. tostring(z) .. " " .. tostring(x) .. " " .. tostring(y))
    return
  end
  mp.set_property_number("video-zoom", zoom)
  mp.set_property_number("video-pan-x", px)
  mp.set_property_number("video-pan-y", py)
end)
