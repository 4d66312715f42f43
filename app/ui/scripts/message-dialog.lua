-- The message dialog: an exclamation, a message, and one to three buttons. The caller sets
-- the globals before the window is created:
--   _exclaimText                the message
--   _moreText                   a second, smaller line under it (optional)
--   _dialogTitle                the title (default "Quillon")
--   _button1Text .. _button3Text  the captions; button 1 defaults to "确定", buttons 2 and 3
--                               exist only when their caption is set
-- A button sets _modalResult to its number, the close button to 0; the dialog then closes
-- with its animation and ends its modal run with that result.

local app = 0 -- the main program's images

local INK = {50, 50, 50}
local WHITE = {255, 255, 255}
local FONT = '微软雅黑'

local function colour(widget, rgb)
  setWidgetData(widget, 'TextColorRGB', rgb[1], rgb[2], rgb[3])
end

local function text(name, value, size, rgb, flags, code, numbers)
  local widget = createWidget('TavStaticText', name, value)
  setWidgetData(widget, 'TextStyle', FONT, size)
  colour(widget, rgb)
  setWidgetData(widget, 'TextFlag', flags)
  addWidget(widget, code, numbers)
  return widget
end

-- Button |number|, anchored to the bottom right |right| pixels from the right edge.
local function button(number, caption, right)
  local widget = createWidget('TavButton', 'button' .. number, caption)
  setWidgetData(widget, 'MultipleResources', app, 'ndhp', 321, 321, 322, 323)
  setWidgetData(widget, 'TextStyle', FONT, 12)
  colour(widget, WHITE)
  setWidgetData(widget, 'TabStop', number)
  addWidget(widget, 'rbwh', {right, 19, 80, 25})
  return widget
end

function onLoad(dialog)
  app = getModuleHandle()
end

function onCreate()
  setLayout('wh', {360, 250})
  setData('BackgroundPieces', app, 300, {20, 120, 20, 20})
  setTextStyle(FONT, 12)

  local close = createWidget('TavButton', 'XButton', '')
  setWidgetData(close, 'SingleResource', app, 310, 'NHPD')
  addWidget(close, 'trwh', {12, 12, 34, 17})
  setWidgetData(close, 'Tooltip', '关闭')
  setWidgetData(close, 'Disable', true)

  text('DialogTitle', _dialogTitle or 'Quillon', 13, WHITE, {'NoWrap', 'LineCenter'},
       'ltwh', {17, 15, 120, 15})

  local picture = createWidget('TavPictureBox', 'exclaim', '')
  setWidgetData(picture, 'SingleImage', app, 301)
  addWidget(picture, 'ltwh', {37, 80, 44, 44})
  text('exclaimText', _exclaimText or '', 13, INK, {'LineCenter'}, 'lrth', {91, 37, 80, 44})
  if _moreText then
    text('moreText', _moreText, 12, INK, {'NoWrap'}, 'lrth', {91, 37, 128, 20})
  end

  local first = button(1, _button1Text or '确定', 17)
  local last = first
  if _button2Text then
    last = button(2, _button2Text, 105)
    if _button3Text then
      last = button(3, _button3Text, 193)
    end
  end
  setData('DefaultKeyWidget', 'Enter', last)
  if last ~= first then
    setData('DefaultKeyWidget', 'Escape', first)
  end
end

local results = {XButton = 0, button1 = 1, button2 = 2, button3 = 3}

function onCommand(command, widget, args)
  local result = results[widget]
  if command == 'Click' and result then
    _modalResult = result
    queueAnimation('_closeAnime', 200)
  end
end

-- Shows itself growing in while fading in; closes growing while fading out.
_showAnime = tavShowAnimation(function(anime)
  sendCommand('Show')
end)
_closeAnime = tavCloseAnimation(1, function(anime)
  if _modalResult then
    sendCommand('EndModal', _modalResult)
  else
    sendCommand('Destroy')
  end
end)
