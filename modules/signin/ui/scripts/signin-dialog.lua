-- The sign-in dialog: the form, the progress view, and the error and captcha panels,
-- which are made the first time they are needed. The native dialog fills the fields,
-- reacts to the widgets' commands and calls the on... functions below to switch views.

local module = 0 -- this module's images
local app = 0 -- the main program's images: window buttons, default portrait

local INK = {50, 50, 50}
local PROMPT = {0x99, 0xA3, 0xB1}
local LINK = {0x2F, 0x80, 0xED}
local WHITE = {255, 255, 255}
local FONT = '微软雅黑'

-- The four 14 x 14 states of a check box strip, and of the 16 x 16 edit frames.
local BOX = {{0, 0, 14, 14}, {14, 0, 28, 14}, {28, 0, 42, 14}, {42, 0, 56, 14}}
local FRAME = {{0, 0, 16, 16}, {16, 0, 32, 16}, {32, 0, 48, 16}, {48, 0, 64, 16}}

local function colour(widget, rgb)
  setWidgetData(widget, 'TextColorRGB', rgb[1], rgb[2], rgb[3])
end

local function place(parent, widget, left, top, width, height)
  if parent == 0 then
    addWidget(widget, 'ltwh', {left, top, width, height})
  else
    addChildWidget(parent, widget, 'ltwh', {left, top, width, height})
  end
  return widget
end

-- The container of the four views. It is the dialog's first widget, so that the window
-- buttons and the bubble stay above every view, the ones made later included: a pointer
-- goes to the last-added widget under it, and a view covers the whole dialog.
local views = 0

-- A view covering the whole dialog.
local function panel(name)
  local widget = createWidget('TavContainer', name, '')
  addChildWidget(views, widget, 'ltrb', {0, 0, 0, 0})
  return widget
end

local function button(parent, name, text, image, textColour, tabStop, left, top, width, height)
  local widget = createWidget('TavButton', name, text)
  setWidgetData(widget, 'SingleResource', module, image, 'NHPD')
  setWidgetData(widget, 'TextStyle', FONT, 13)
  colour(widget, textColour)
  setWidgetData(widget, 'TabStop', tabStop)
  return place(parent, widget, left, top, width, height)
end

local function edit(parent, name, prompt, tabStop, left, top, width)
  local widget = createWidget('TavEdit', name, '')
  setWidgetData(widget, 'FrameSingleResource', module, 202, 'nhfd',
                FRAME[1], FRAME[2], FRAME[3], FRAME[4], {5, 5, 5, 5})
  setWidgetData(widget, 'PromptText', prompt, FONT, 12, 0, PROMPT)
  setWidgetData(widget, 'TextMargin', 8, 5)
  colour(widget, INK)
  setWidgetData(widget, 'TabStop', tabStop)
  return place(parent, widget, left, top, width, 26)
end

local function checkBox(parent, name, text, tabStop, left, top)
  local widget = createWidget('TavCheckBox', name, text)
  setWidgetData(widget, 'ImagesDoubleResources', module,
                206, 'nhpd', BOX[1], BOX[2], BOX[3], BOX[4],
                207, 'nhpd', BOX[1], BOX[2], BOX[3], BOX[4])
  colour(widget, INK)
  setWidgetData(widget, 'TabStop', tabStop)
  return place(parent, widget, left, top, 100, 18)
end

local function link(parent, name, text, left, top, width)
  local widget = createWidget('TavLinkButton', name, text)
  colour(widget, LINK)
  return place(parent, widget, left, top, width, 16)
end

local function picture(parent, name, owner, image, left, top, width, height)
  local widget = createWidget('TavPictureBox', name, '')
  setWidgetData(widget, 'SingleImage', owner, image)
  return place(parent, widget, left, top, width, height)
end

local function text(parent, name, value, flags, left, top, width, height)
  local widget = createWidget('TavStaticText', name, value)
  setWidgetData(widget, 'TextStyle', FONT, 13)
  colour(widget, INK)
  setWidgetData(widget, 'TextFlag', flags)
  return place(parent, widget, left, top, width, height)
end

-- A window button at the top right, |right| pixels from the right edge.
local function windowButton(name, image, right, tooltip)
  local widget = createWidget('TavButton', name, '')
  setWidgetData(widget, 'SingleResource', app, image, 'NHPD')
  addWidget(widget, 'trwh', {12, right, 34, 17})
  setWidgetData(widget, 'Tooltip', tooltip)
end

local function show(name, visible)
  setWidgetData(findWidget(name), 'Visible', visible)
end

-- Shows one of the four views and hides the others (the later two may not exist yet).
local function showOnly(view)
  for _, name in ipairs({'firstPanel', 'secondPanel', '_errorPanel', '_captchaPanel'}) do
    show(name, name == view)
  end
end

local function enterPresses(name)
  setData('DefaultKeyWidget', 'Enter', findWidget(name))
end

function onLoad(dialog)
  module = getModuleHandle('KesmSignIn')
  app = getModuleHandle()
end

function onCreate()
  setData('LayoutFitBackgroundImage', module, 201)
  setTextStyle(FONT, 12)

  views = createWidget('TavContainer', 'views', '')
  addWidget(views, 'ltrb', {0, 0, 0, 0})
  windowButton('XButton', 310, 12, '关闭')
  windowButton('minButton', 320, 46, '最小化')

  local form = panel('firstPanel')
  picture(form, 'portraitBack', module, 127, 23, 22, 64, 64)
  picture(form, 'portrait', app, 200, 30, 29, 50, 50)
  edit(form, 'editEnterprise', '企业帐号', 1, 96, 80, 236)
  edit(form, 'editUser', '个人帐号', 2, 96, 112, 236)
  local password = edit(form, 'editPassword', '密码', 3, 96, 144, 236)
  setWidgetData(password, 'PasswordMode', true)
  checkBox(form, 'remember', '记住密码', 4, 96, 178)
  checkBox(form, 'autoSignIn', '自动登录', 5, 232, 178)
  local signIn = button(form, 'buttonSignIn', '登录', 203, WHITE, 10, 96, 206, 236, 32)
  setWidgetData(signIn, 'TextStyle', FONT, 14)
  colour(signIn, WHITE)
  link(form, 'linkSignUp', '注册帐号', 96, 262, 56)
  picture(form, 'devider', module, 208, 158, 264, 1, 12)
  link(form, 'linkForgetPassword', '找回帐号或密码', 166, 262, 110)

  local progress = panel('secondPanel')
  text(progress, 'signInText', '正在登录...', {'NoWrap', 'Center', 'LineCenter'}, 20, 110, 320, 30)
  button(progress, 'buttonCancelSignIn', '取消', 204, INK, 100, 132, 196, 96, 30)
  setWidgetData(progress, 'Visible', false)

  -- Above the views, so that it shows over the form; placed by the native dialog.
  local bubble = createWidget('TavBubble', 'bubble', '提示')
  setWidgetData(bubble, 'BubbleImage', module, 209, {24, 12, 8, 8})
  setWidgetData(bubble, 'TextMargin', {10, 11, 10, 5})
  colour(bubble, INK)
  addWidget(bubble, 'lt', {96, 106})
  setWidgetData(bubble, 'Visible', false)

  enterPresses('buttonSignIn')
end

local function errorPanel()
  if findWidget('_errorPanel') == 0 then
    local view = panel('_errorPanel')
    picture(view, 'exclaim', module, 226, 96, 100, 44, 44)
    text(view, 'exclaimText', '', {'LineCenter'}, 150, 96, 180, 52)
    button(view, 'buttonReturnSignIn', '确定', 205, WHITE, 101, 132, 196, 96, 30)
  end
end

local function captchaPanel()
  if findWidget('_captchaPanel') == 0 then
    local view = panel('_captchaPanel')
    picture(view, 'exclaimOfCaptcha', module, 210, 40, 96, 20, 20)
    text(view, 'exclaimTextOfCaptcha', '为了您的帐号安全，本次登录需输入验证码', {}, 66, 94, 270, 40)
    edit(view, 'editCaptcha', '验证码', 801, 96, 142, 90)
    picture(view, 'boxOfCaptcha', module, 211, 194, 144, 60, 22)
    link(view, 'linkReloadCaptcha', '看不清，换一张', 262, 147, 88)
    button(view, 'buttonSubmitCaptcha', '确定', 205, WHITE, 802, 236, 196, 96, 30)
    button(view, 'buttonCancelSignInOfCaptcha', '取消', 204, INK, 803, 132, 196, 96, 30)
  end
end

function onStartSignIn()
  showOnly('secondPanel')
  show('buttonCancelSignIn', true)
  setWidgetData(findWidget('XButton'), 'Disable', true)
  enterPresses('buttonCancelSignIn')
end

function onCancelSignIn()
  showOnly('firstPanel')
  setWidgetData(findWidget('XButton'), 'Disable', false)
  enterPresses('buttonSignIn')
end

function onShowErrorPanel(tipError)
  errorPanel()
  setWidgetData(findWidget('exclaimText'), 'Text', tipError)
  showOnly('_errorPanel')
  setWidgetData(findWidget('XButton'), 'Disable', false)
  enterPresses('buttonReturnSignIn')
end

function onShowCaptchaPanel()
  captchaPanel()
  showOnly('_captchaPanel')
  setWidgetData(findWidget('XButton'), 'Disable', false)
  enterPresses('buttonSubmitCaptcha')
end

function onStartSignOut()
  showOnly('secondPanel')
  show('buttonCancelSignIn', false)
end

function onCompleteSignOut()
  showOnly('firstPanel')
  show('buttonCancelSignIn', true)
  enterPresses('buttonSignIn')
end

-- Shows itself growing in while fading in; closes shrinking while fading out.
_showAnime = tavShowAnimation(function(anime)
  sendCommand('Show')
end)
_closeAnime = tavCloseAnimation(-1, function(anime)
  sendCommand('Destroy')
end)
