-- A message dialog written as a module would write it, on the program's images, for
-- tav-preview --script (and its test). The dialog shows itself with a short animation.

local exclaimText = '网络连接已断开。\nThe connection to the server was lost; the client will try again.'

showAnime = {
  onStart = function(anime)
    drawMemoryBitmap(anime)
  end,
  onTick = function(anime, p)
    local dw, dh
    if p <= 60 then
      dw = -80 + 120 * p / 60
      dh = -50 + 80 * p / 60
    else
      dw = 40 * (100 - p) / 40
      dh = 30 * (100 - p) / 40
    end
    updateFrame(anime, {0, 0}, {math.floor(dw), math.floor(dh)}, math.floor(10 + 245 * p / 100))
  end,
  onComplete = function(anime)
    sendCommand('Show')
  end,
}

function onLoad(dialog)
  main = getModuleHandle()
end

function onCreate()
  setLayout('wh', {360, 250})
  loadBackgroundImage(main, 300, {20, 120, 20, 20})
  setTextStyle('Noto Sans CJK SC', 13)
  setData('Text', 'Quillon')

  local title = createWidget('TavStaticText', 'title', 'Quillon 提示')
  setWidgetData(title, 'TextStyle', 'Noto Sans CJK SC', 14, 'b')
  setWidgetData(title, 'TextColorRGB', 255, 255, 255)
  addWidget(title, 'ltrh', {16, 10, 80, 20})

  local close = createWidget('TavButton', 'close', '')
  setWidgetData(close, 'SingleResource', main, 310, 'nhpd')
  addWidget(close, 'rtwh', {8, 0, 34, 17})

  local exclaim = createWidget('TavPictureBox', 'exclaim', '')
  setWidgetData(exclaim, 'SingleImage', main, 301)
  addWidget(exclaim, 'ltwh', {24, 60, 44, 44})

  local text = createWidget('TavStaticText', 'message', exclaimText)
  setWidgetData(text, 'TextColorRGB', 40, 48, 60)
  addWidget(text, 'ltrh', {84, 60, 24, 80})

  local remember = createWidget('TavCheckBox', 'remember', 'Do not show again')
  setWidgetData(remember, 'DoubleResource', main, 331, 'nhpd', 332, 'nhpd')
  addWidget(remember, 'lbwh', {24, 22, 160, 16})

  local ok = createWidget('TavButton', 'ok', '确定')
  setWidgetData(ok, 'MultipleResources', main, 'nhpd', 321, 322, 323, 321)
  addWidget(ok, 'rbwh', {20, 16, 80, 25})
  setData('DefaultKeyWidget', 'Enter', ok)
end

function onAfterCreate()
  queueAnimation('showAnime', 300)
end

function onCommand(command, widget)
  if widget == 'ok' or widget == 'close' then
    sendCommand('EndModal', 1)
  end
end
