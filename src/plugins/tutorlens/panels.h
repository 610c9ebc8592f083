// The side panels the controller feeds.
#pragma once

#include "imagepanels.h"
#include "spectrapanels.h"
