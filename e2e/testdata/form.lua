-- A small sign-in form for the window tests, on the program's and tav-preview's images:
-- two edits (the second a password edit), a check box, a link and two buttons. Enter
-- presses "ok"; "ok" ends the dialog with 1 and the close button with 2.

local PROMPT = {0x99, 0xA3, 0xB1}

function onLoad(dialog)
  main = getModuleHandle()
end

local function edit(name, prompt, tabStop, top)
  local widget = createWidget('TavEdit', name, '')
  setWidgetData(widget, 'FrameMultiResource', main, 'nhfd', 109, 110, 111, 112, {4, 4, 4, 4})
  setWidgetData(widget, 'PromptText', prompt, 'Noto Sans CJK SC', 12, 0, PROMPT)
  setWidgetData(widget, 'TextMargin', 6, 4)
  setWidgetData(widget, 'TextColorRGB', 40, 48, 60)
  setWidgetData(widget, 'TabStop', tabStop)
  addWidget(widget, 'ltwh', {84, top, 240, 26})
  return widget
end

function onCreate()
  setLayout('wh', {360, 250})
  loadBackgroundImage(main, 300, {20, 120, 20, 20})
  setTextStyle('Noto Sans CJK SC', 13)
  setData('Text', 'Quillon window test')

  local title = createWidget('TavStaticText', 'title', 'Sign in')
  setWidgetData(title, 'TextStyle', 'Noto Sans CJK SC', 14, 'b')
  setWidgetData(title, 'TextColorRGB', 255, 255, 255)
  addWidget(title, 'ltrh', {16, 10, 80, 20})

  local close = createWidget('TavButton', 'close', '')
  setWidgetData(close, 'SingleResource', main, 310, 'nhpd')
  setWidgetData(close, 'Tooltip', 'Close')
  addWidget(close, 'rtwh', {8, 0, 34, 17})

  local portrait = createWidget('TavPictureBox', 'exclaim', '')
  setWidgetData(portrait, 'SingleImage', main, 301)
  setWidgetData(portrait, 'Tooltip', 'Notice')
  addWidget(portrait, 'ltwh', {24, 60, 44, 44})

  edit('account', 'Account', 1, 56)
  local password = edit('password', 'Password', 2, 92)
  setWidgetData(password, 'PasswordMode', true)

  local remember = createWidget('TavCheckBox', 'remember', 'Remember me')
  setWidgetData(remember, 'DoubleResource', main, 331, 'nhpd', 332, 'nhpd')
  setWidgetData(remember, 'TabStop', 3)
  addWidget(remember, 'ltwh', {84, 128, 160, 16})

  local help = createWidget('TavLinkButton', 'help', 'Help')
  setWidgetData(help, 'TextColorRGB', 0x2F, 0x80, 0xED)
  addWidget(help, 'ltwh', {84, 154, 60, 16})

  local ok = createWidget('TavButton', 'ok', 'OK')
  setWidgetData(ok, 'MultipleResources', main, 'nhpd', 321, 322, 323, 321)
  setWidgetData(ok, 'TabStop', 4)
  addWidget(ok, 'rbwh', {20, 16, 80, 25})
  setData('DefaultKeyWidget', 'Enter', ok)
end

function onCommand(command, widget)
  if widget == 'ok' then
    sendCommand('EndModal', 1)
  elseif widget == 'close' then
    sendCommand('EndModal', 2)
  end
end
