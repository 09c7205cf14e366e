#pragma once

// Symbols of the engine library that other modules and hosts may use. Every
// other symbol stays hidden (-fvisibility=hidden), which is also what keeps
// the plug-in's private copy of the common code from binding to the engine's.
#define TARSIN_API __attribute__((visibility("default")))
