// Symbol visibility of the foundation library.
//
// The library is built with hidden visibility; KES_EXPORT marks the classes and
// functions that other libraries, modules and programs may use.

#pragma once

#define KES_EXPORT __attribute__((visibility("default")))
