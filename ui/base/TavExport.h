// Symbol visibility of the UI toolkit library.
//
// The library is built with hidden visibility; TAV_EXPORT marks the classes and functions
// that modules and programs may use.

#pragma once

#define TAV_EXPORT __attribute__((visibility("default")))
