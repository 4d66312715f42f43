-- The update notification: the product picture, the new version, what it brings, and two
-- buttons. The texts come from the program through call('Text', key), as values, never as
-- script source:
--   title      the title in the header
--   headline   the new version line
--   current    the installed version line (may be empty)
--   details    the update's description (may be empty; wraps, cut at the box's end)
--   button1    the first caption (declines or postpones)
--   button2    the second caption (upgrades)
-- A button sets _modalResult to its number, the close button to 0; the dialog then closes
-- with its animation and ends its modal run with that result.

local app = 0 -- the program's images

local INK = {50, 50, 50}
local GREY = {120, 130, 145}
local WHITE = {255, 255, 255}
local FONT = '微软雅黑'

local function textOf(key)
  local value = call('Text', key)
  if type(value) ~= 'string' then
    return ''
  end
  return value
end

local function text(name, value, size, rgb, flags, code, numbers, style)
  local widget = createWidget('TavStaticText', name, value)
  if style then
    setWidgetData(widget, 'TextStyle', FONT, size, style)
  else
    setWidgetData(widget, 'TextStyle', FONT, size)
  end
  setWidgetData(widget, 'TextColorRGB', rgb[1], rgb[2], rgb[3])
  setWidgetData(widget, 'TextFlag', flags)
  addWidget(widget, code, numbers)
  return widget
end

-- Button |number|, anchored to the bottom right |right| pixels from the right edge.
local function button(number, caption, right)
  local widget = createWidget('TavButton', 'button' .. number, caption)
  setWidgetData(widget, 'MultipleResources', app, 'ndhp', 321, 321, 322, 323)
  setWidgetData(widget, 'TextStyle', FONT, 12)
  setWidgetData(widget, 'TextColorRGB', WHITE[1], WHITE[2], WHITE[3])
  setWidgetData(widget, 'TabStop', number)
  addWidget(widget, 'rbwh', {right, 19, 80, 25})
  return widget
end

function onLoad(dialog)
  app = getModuleHandle()
end

function onCreate()
  setLayout('wh', {380, 250})
  setData('BackgroundPieces', app, 300, {20, 120, 20, 20})
  setTextStyle(FONT, 12)

  local close = createWidget('TavButton', 'XButton', '')
  setWidgetData(close, 'SingleResource', app, 310, 'NHPD')
  addWidget(close, 'trwh', {12, 12, 34, 17})
  setWidgetData(close, 'Tooltip', '关闭')

  text('DialogTitle', textOf('title'), 13, WHITE, {'NoWrap', 'LineCenter'},
       'ltwh', {17, 15, 240, 15}, 'b')

  local picture = createWidget('TavPictureBox', 'logo', '')
  setWidgetData(picture, 'SingleImage', app, 800)
  addWidget(picture, 'ltwh', {28, 66, 50, 50})

  text('headline', textOf('headline'), 14, INK, {'NoWrap', 'LineCenter'},
       'lrth', {94, 24, 64, 24}, 'b')
  local current = textOf('current')
  if current ~= '' then
    text('current', current, 12, GREY, {'NoWrap', 'LineCenter'}, 'lrth', {94, 24, 90, 18})
  end
  local details = textOf('details')
  if details ~= '' then
    text('details', details, 12, INK, {}, 'lrtb', {94, 24, 114, 56})
  end

  local later = button(1, textOf('button1'), 105)
  local upgrade = button(2, textOf('button2'), 17)
  setData('DefaultKeyWidget', 'Enter', upgrade)
  setData('DefaultKeyWidget', 'Escape', later)
end

local results = {XButton = 0, button1 = 1, button2 = 2}

function onCommand(command, widget, args)
  local result = results[widget]
  if command == 'Click' and result and not _modalResult then
    _modalResult = result
    queueAnimation('_closeAnime', 200)
  end
end

-- Shows itself growing in while fading in; closes growing while fading out.
_showAnime = tavShowAnimation(function(anime)
  sendCommand('Show')
end)
_closeAnime = tavCloseAnimation(1, function(anime)
  sendCommand('EndModal', _modalResult or 0)
end)
