#pragma once

#include "zolvex/zv_export.h"
