// Frame delivery: a finished compressed frame decoded into its read request in a work item,
// time-stamped and completed.
#include "zrcap.h"
#include "zrtrace.h"
