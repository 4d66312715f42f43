-- The about dialog: the product picture, the version, one line about the product and the
-- service's home page. The caller sets before the window is created:
--   _exclaimText   the version line
--   _homepageText  the home page address shown as a link; its click calls the native
--                  handler with "GoHomepage"
-- The close button and "button1" close the dialog with its animation.

local app = 0 -- the main program's images

local INK = {50, 50, 50}
local LINK = {0x2F, 0x80, 0xED}
local WHITE = {255, 255, 255}
local FONT = '微软雅黑'
local ANIMATION_MS = 150

local function colour(widget, rgb)
  setWidgetData(widget, 'TextColorRGB', rgb[1], rgb[2], rgb[3])
end

local function text(name, value, size, rgb, code, numbers)
  local widget = createWidget('TavStaticText', name, value)
  setWidgetData(widget, 'TextStyle', FONT, size)
  colour(widget, rgb)
  setWidgetData(widget, 'TextFlag', {'NoWrap', 'LineCenter'})
  addWidget(widget, code, numbers)
  return widget
end

function onLoad(dialog)
  app = getModuleHandle()
end

function onCreate()
  setLayout('wh', {380, 240})
  setData('BackgroundPieces', app, 300, {20, 120, 20, 20})
  setData('Text', '关于Quillon')
  setTextStyle(FONT, 12)

  local close = createWidget('TavButton', 'XButton', '')
  setWidgetData(close, 'SingleResource', app, 310, 'NHPD')
  addWidget(close, 'trwh', {12, 12, 34, 17})
  setWidgetData(close, 'Tooltip', '关闭')

  text('DialogTitle', '关于Quillon', 13, WHITE, 'ltwh', {17, 15, 160, 15})

  local logo = createWidget('TavPictureBox', 'logo', '')
  setWidgetData(logo, 'SingleImage', app, 800)
  addWidget(logo, 'ltwh', {37, 72, 50, 50})
  text('exclaimText', _exclaimText or '', 13, INK, 'lrth', {105, 30, 68, 20})
  text('aboutText', '企业协作服务的桌面客户端', 12, INK, 'lrth', {105, 30, 92, 18})

  local homepage = createWidget('TavLinkButton', 'linkHomepage', _homepageText or '')
  colour(homepage, LINK)
  addWidget(homepage, 'lrth', {105, 30, 116, 16})

  local button = createWidget('TavButton', 'button1', '关闭')
  setWidgetData(button, 'MultipleResources', app, 'ndhp', 321, 321, 322, 323)
  setWidgetData(button, 'TextStyle', FONT, 12)
  colour(button, WHITE)
  setWidgetData(button, 'TabStop', 1)
  addWidget(button, 'rbwh', {17, 19, 80, 25})
  setData('DefaultKeyWidget', 'Enter', button)
end

function onCommand(command, widget, args)
  if command ~= 'Click' then
    return
  end
  if widget == 'linkHomepage' then
    call('GoHomepage')
  elseif widget == 'button1' or widget == 'XButton' then
    queueAnimation('_closeAnime', ANIMATION_MS)
  end
end

-- Shows itself growing in while fading in; closes growing while fading out.
_showAnime = tavShowAnimation(function(anime)
  sendCommand('Show')
end)
_closeAnime = tavCloseAnimation(1, function(anime)
  sendCommand('Destroy')
end)
