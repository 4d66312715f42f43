// Symbol visibility of the component framework library: KES_FRAMEWORK_EXPORT marks what
// modules and programs may use; everything else stays hidden.

#pragma once

#define KES_FRAMEWORK_EXPORT __attribute__((visibility("default")))
