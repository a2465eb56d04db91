// The Win32 subset of the platform layer, in one include for code above it.
#pragma once

#include "pal/errors.h"
#include "pal/file.h"
#include "pal/handle.h"
#include "pal/paths.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "pal/types.h"
