-- The second subtitle line, drawn where the page placed it, and the boxes
-- of both lines for the page's drag handles.
--
-- Message from the page:
--   script-message-to sublines place <1|0> <x> <y> <top|bottom>
-- x, y: fractions of the window; y is the line's top or bottom edge.
-- Published (as user-data, or as shared-script-properties on libraries
-- without user-data):
--   sublines/second  "x0 y0 x1 y1"            fractions of the window
--   sublines/main    "x0 y0 x1 y1 pos range"  pos is sub-pos; a drag of dy
--                    pixels moves sub-pos by dy / (height * range) * 100
local utils = require "mp.utils"

local REF_H = 720 -- the scale of mpv's subtitle sizes and margins

local place = { shown = false, x = 0.5, y = 22 / REF_H, edge = "top" }
local second = mp.create_osd_overlay("ass-events")
local measure = mp.create_osd_overlay("ass-events")
measure.hidden = true
measure.compute_bounds = true
local published = {}

local function publish(key, text)
  if published[key] == text then return end
  published[key] = text
  if utils.shared_script_property_set then
    utils.shared_script_property_set(key, text)
  else
    mp.set_property("user-data/" .. key, text)
  end
end

local function fmt(n) return string.format("%.4f", n) end

-- ASS text of a plain subtitle line: braces and backslashes kept literal.
local function ass_text(s)
  s = s:gsub("\\", "\\\239\187\191"):gsub("{", "\\{"):gsub("}", "\\}")
  return (s:gsub("\r?\n", "\\N"))
end

local function frame()
  local w, h = mp.get_osd_size()
  if not w or not h or w <= 0 or h <= 0 then w, h = 1280, 720 end
  return math.floor(REF_H * w / h + 0.5), REF_H
end

local function font_size()
  local size = mp.get_property_number("sub-font-size", 55)
  local scale = mp.get_property_number("sub-scale", 1)
  return size * scale
end

local function style()
  local font = mp.get_property("sub-font", "sans-serif")
  return string.format("\\fn%s\\fs%.1f\\bord%.1f\\shad0\\1c&HFFFFFF&\\3c&H000000&", font, font_size(),
    mp.get_property_number("sub-border-size", 3))
end

local function bounds(overlay, rx, ry)
  local r = overlay:update()
  if not r or not r.x0 or r.x1 <= r.x0 or r.y1 <= r.y0 then return nil end
  return r.x0 / rx, r.y0 / ry, r.x1 / rx, r.y1 / ry
end

local function draw_second()
  local text = mp.get_property("secondary-sub-text", "")
  if not place.shown or text == "" then
    second:remove()
    publish("sublines/second", "")
    return
  end
  local rx, ry = frame()
  local an = place.edge == "bottom" and 2 or 8
  local data = string.format("{\\an%d\\pos(%.1f,%.1f)%s}%s", an, place.x * rx, place.y * ry, style(), ass_text(text))
  second.res_x, second.res_y = rx, ry
  second.data = data
  second.z = 10
  second.compute_bounds = true
  local x0, y0, x1, y1 = bounds(second, rx, ry)
  publish("sublines/second", x0 and table.concat({ fmt(x0), fmt(y0), fmt(x1), fmt(y1) }, " ") or "")
end

-- Where mpv draws the main line: bottom-centred, sub-pos percent of the way
-- down the frame less the bottom margin.
local function measure_main()
  local text = mp.get_property("sub-text", "")
  local visible = mp.get_property_bool("sub-visibility", true)
  if text == "" or not visible then
    publish("sublines/main", "")
    return
  end
  local rx, ry = frame()
  local pos = mp.get_property_number("sub-pos", 100)
  local margin = mp.get_property_number("sub-margin-y", 22)
  local range = (ry - margin) / ry
  local bottom = (ry - margin) * pos / 100
  measure.res_x, measure.res_y = rx, ry
  measure.data = string.format("{\\an2\\pos(%.1f,%.1f)%s}%s", rx / 2, bottom, style(), ass_text(text))
  local x0, y0, x1, y1 = bounds(measure, rx, ry)
  if not x0 then
    publish("sublines/main", "")
    return
  end
  publish("sublines/main", table.concat({ fmt(x0), fmt(y0), fmt(x1), fmt(y1), fmt(pos), fmt(range) }, " "))
end

mp.register_script_message("place", function(shown, x, y, edge)
  local nx, ny = tonumber(x), tonumber(y)
  place.shown = shown == "1"
  if nx and ny and nx >= 0 and nx <= 1 and ny >= 0 and ny <= 1 then place.x, place.y = nx, ny end
  if edge == "top" or edge == "bottom" then place.edge = edge end
  draw_second()
end)

for _, name in ipairs({ "secondary-sub-text", "osd-dimensions", "sub-font-size", "sub-scale", "sub-font",
  "sub-border-size" }) do
  mp.observe_property(name, "native", draw_second)
end
for _, name in ipairs({ "sub-text", "sub-pos", "sub-margin-y", "sub-visibility", "osd-dimensions",
  "sub-font-size", "sub-scale" }) do
  mp.observe_property(name, "native", measure_main)
end
