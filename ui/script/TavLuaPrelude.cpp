// Lua run in every dialog script's state before the script itself: the show and close
// animations that the product's dialogs share. They reach the global functions by name when
// they run, so they work although those are registered after the script's chunk.

#include "TavLuaGlobals.h"

namespace tav::internal {

const char kLuaPrelude[] = R"lua(
local function div(a, b)
  return math.floor(a / b)
end

-- Grows from 80 x 50 pixels smaller than the dialog to 40 x 30 larger in the first 60 %,
-- then settles, while fading in; |onComplete| runs at the end (usually sendCommand('Show')).
function tavShowAnimation(onComplete)
  return {
    onStart = function(anime)
      drawMemoryBitmap(anime)
    end,
    onTick = function(anime, p)
      local dw, dh
      if p < 60 then
        local q = div(p * 100, 60)
        dw, dh = -80 + div(120 * q, 100), -50 + div(80 * q, 100)
      else
        local r = div((p - 60) * 100, 40)
        dw, dh = 40 - div(40 * r, 100), 30 - div(30 * r, 100)
      end
      updateFrame(anime, {0, 0}, {dw, dh}, 10 + div(245 * p, 100))
    end,
    onComplete = onComplete,
  }
end

-- Grows (|direction| 1) or shrinks (-1) by up to 40 x 30 pixels while fading out;
-- |onComplete| runs at the end.
function tavCloseAnimation(direction, onComplete)
  return {
    onStart = function(anime)
      drawMemoryBitmap(anime)
    end,
    onTick = function(anime, p)
      updateFrame(anime, {0, 0}, {direction * div(40 * p, 100), direction * div(30 * p, 100)},
                  255 - div(245 * p, 100))
    end,
    onComplete = onComplete,
  }
end
)lua";

}  // namespace tav::internal
