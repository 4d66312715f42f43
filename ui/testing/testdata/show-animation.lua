-- The show animation of the toolkit's tests and of the preview's sample: the dialog grows
-- from 80 x 50 pixels smaller than itself to 40 x 30 larger during the first 60 % and then
-- settles at its own size, while it fades in.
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
