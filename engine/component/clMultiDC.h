// The base of the download controls and of their items, each in its own header.
#pragma once

#include "engine/component/clInternetControl.h"
#include "engine/component/clInternetItem.h"
