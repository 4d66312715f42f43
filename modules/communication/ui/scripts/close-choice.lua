-- The close-choice dialog: hide the panel or exit, and whether to ask again. Its modal
-- result: 0 for cancel; otherwise the chosen id (1 hide, 2 exit), plus 10 when the choice
-- is to be remembered.

local app = 0 -- the main program's images

local INK = {50, 50, 50}
local WHITE = {255, 255, 255}
local FONT = '微软雅黑'

-- The four 14 x 14 states of a check box or choice strip.
local BOX = {{0, 0, 14, 14}, {14, 0, 28, 14}, {28, 0, 42, 14}, {42, 0, 56, 14}}

local function colour(widget, rgb)
  setWidgetData(widget, 'TextColorRGB', rgb[1], rgb[2], rgb[3])
end

local function text(name, value, size, rgb, left, top, width, height)
  local widget = createWidget('TavStaticText', name, value)
  setWidgetData(widget, 'TextStyle', FONT, size)
  colour(widget, rgb)
  setWidgetData(widget, 'TextFlag', {'NoWrap', 'LineCenter'})
  addWidget(widget, 'ltwh', {left, top, width, height})
end

local function button(number, caption, right)
  local widget = createWidget('TavButton', 'button' .. number, caption)
  setWidgetData(widget, 'MultipleResources', app, 'ndhp', 321, 321, 322, 323)
  setWidgetData(widget, 'TextStyle', FONT, 12)
  colour(widget, WHITE)
  setWidgetData(widget, 'TabStop', 10 + number)
  addWidget(widget, 'rbwh', {right, 19, 80, 25})
  return widget
end

function onLoad(dialog)
  app = getModuleHandle()
end

function onCreate()
  setLayout('wh', {360, 200})
  setData('BackgroundPieces', app, 300, {20, 120, 20, 20})
  setTextStyle(FONT, 12)

  local close = createWidget('TavButton', 'XButton', '')
  setWidgetData(close, 'SingleResource', app, 310, 'NHPD')
  addWidget(close, 'trwh', {12, 12, 34, 17})
  setWidgetData(close, 'Tooltip', '关闭')
  setWidgetData(close, 'Disable', true)

  text('DialogTitle', 'Quillon提示', 13, WHITE, 17, 15, 120, 15)
  text('question', '你点击了关闭按钮，你是想：', 13, INK, 37, 60, 280, 18)

  local choice = createWidget('TavComboGroup', 'choice', '')
  setWidgetData(choice, 'DoubleResources', app,
                341, 'nhpd', BOX[1], BOX[2], BOX[3], BOX[4],
                342, 'nhpd', BOX[1], BOX[2], BOX[3], BOX[4])
  setWidgetData(choice, 'ItemSize', {280, 24})
  colour(choice, INK)
  addWidget(choice, 'ltwh', {47, 83, 280, 48})
  setWidgetData(choice, 'AddItem', 1, '隐藏到任务栏通知区域，不退出程序', 1)
  setWidgetData(choice, 'AddItem', 2, '退出程序', 2)
  setWidgetData(choice, 'SelectedId', 1)

  local remember = createWidget('TavCheckBox', 'remember', '不再提示')
  setWidgetData(remember, 'ImagesDoubleResources', app,
                331, 'nhpd', BOX[1], BOX[2], BOX[3], BOX[4],
                332, 'nhpd', BOX[1], BOX[2], BOX[3], BOX[4])
  colour(remember, INK)
  setWidgetData(remember, 'TabStop', 3)
  addWidget(remember, 'lbwh', {17, 21, 100, 20})

  setData('DefaultKeyWidget', 'Escape', button(1, '取消', 105))
  setData('DefaultKeyWidget', 'Enter', button(2, '确定', 17))
end

function onCommand(command, widget, args)
  if command ~= 'Click' then
    return
  end
  if widget == 'button2' then
    local result = getWidgetData(findWidget('choice'), 'SelectedId') or 0
    if getWidgetData(findWidget('remember'), 'IsChecked') then
      result = result + 10
    end
    _modalResult = result
  elseif widget == 'button1' or widget == 'XButton' then
    _modalResult = 0
  else
    return
  end
  queueAnimation('_closeAnime', 200)
end

-- Shows itself growing in while fading in; closes growing while fading out.
_showAnime = tavShowAnimation(function(anime)
  sendCommand('Show')
end)
_closeAnime = tavCloseAnimation(1, function(anime)
  sendCommand('EndModal', _modalResult or 0)
end)
