#pragma once

// Symbols of libzolvex.so that hosts and the plug-in may use. Everything else
// stays hidden (-fvisibility=hidden plus the library's version script). Types
// that are caught across modules carry it too, so that their typeinfo is one
// and the same in every module.
#define ZV_API __attribute__((visibility("default")))
// Implementation classes nested in exported classes: kept out of the exports.
#define ZV_LOCAL __attribute__((visibility("hidden")))
