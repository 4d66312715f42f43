-- The floating panel: portrait, name, menu opener, window buttons, and the layouts of the
-- badge row (XML 10) and the four drop panels (XML 11 to 14). The native panel registers
-- the image names the layouts use, fills the name and the portrait, and updates the badges.

local module = 0 -- this module's images
local app = 0 -- the main program's images: the default portrait

local WHITE = {255, 255, 255}
local FONT = '微软雅黑'

local function div(a, b)
  return math.floor(a / b)
end

local function picture(name, owner, image, left, top, width, height)
  local widget = createWidget('TavPictureBox', name, '')
  setWidgetData(widget, 'SingleImage', owner, image)
  addWidget(widget, 'ltwh', {left, top, width, height})
  return widget
end

local function button(name, image, tooltip, code, numbers)
  local widget = createWidget('TavButton', name, '')
  setWidgetData(widget, 'SingleResource', module, image, 'NHPD')
  setWidgetData(widget, 'Tooltip', tooltip)
  addWidget(widget, code, numbers)
  return widget
end

function onLoad(dialog)
  module = getModuleHandle('KesmCommunication')
  app = getModuleHandle()
end

function onCreate()
  setLayout('trwh', {20, 20, 342, 93})
  setData('BackgroundPieces', module, 300, {90, 50, 60, 20})
  setTextStyle(FONT, 12)

  picture('blueBanner', module, 301, 6, 6, 330, 40)
  picture('portraitBack', module, 302, 13, 13, 54, 54)
  local portrait = picture('portrait', app, 200, 15, 15, 50, 50)
  setWidgetData(portrait, 'HandCursor', true)
  button('triangle', 303, '菜单', 'ltwh', {66, 22, 17, 17})

  local name = createWidget('TavStaticText', 'nameText', '')
  setWidgetData(name, 'TextStyle', FONT, 14, 'b')
  setWidgetData(name, 'TextColorRGB', WHITE[1], WHITE[2], WHITE[3])
  setWidgetData(name, 'TextFlag', {'NoWrap', 'LineCenter'})
  addWidget(name, 'ltwh', {86, 22, 150, 17})

  button('minButton', 320, '最小化', 'trwh', {9, 37, 28, 22})
  button('XButton', 310, '关闭', 'trwh', {9, 9, 28, 22})

  for id = 10, 14 do
    runXml(module, id)
  end
end

-- Slides down 20 pixels into place while fading in; then the panel shows itself.
_showAnime = {}
function _showAnime.onStart(anime)
  drawMemoryBitmap(anime)
end
function _showAnime.onTick(anime, p)
  updateFrame(anime, {0, -20 + div(20 * p, 100)}, {0, 0}, 10 + div(245 * p, 100))
end
function _showAnime.onComplete(anime)
  sendCommand('Show')
end

-- Slides up 20 pixels while fading out; then the panel is destroyed.
_closeAnime = {}
function _closeAnime.onStart(anime)
  drawMemoryBitmap(anime)
end
function _closeAnime.onTick(anime, p)
  updateFrame(anime, {0, -div(20 * p, 100)}, {0, 0}, 255 - div(245 * p, 100))
end
function _closeAnime.onComplete(anime)
  sendCommand('Destroy')
end
