-- A script stored with a byte-order mark, as editors on the other platform save them.
function onLoad(dialog)
  loadedWith = dialog
  mainModule = getModuleHandle()
end
