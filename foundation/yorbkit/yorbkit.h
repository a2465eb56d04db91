// The utility library of the service: the exception type, handle and key holders, locks and
// scoped lockers, typed enumeration values (multitype), the atomic counter, scratch buffers,
// text conversions and base64.
#pragma once

#include "foundation/yorbkit/atomic.h"
#include "foundation/yorbkit/attributes.h"
#include "foundation/yorbkit/base64.h"
#include "foundation/yorbkit/buffers.h"
#include "foundation/yorbkit/conversions.h"
#include "foundation/yorbkit/exception.h"
#include "foundation/yorbkit/holders.h"
#include "foundation/yorbkit/locks.h"
#include "foundation/yorbkit/multitype.h"
#include "foundation/yorbkit/service_registry.h"
