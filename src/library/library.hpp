#pragma once
// The front of the recording files subsystem: the recording-information file, its timeline and
// the clock mapping, how a running recording's timeline grows, and recording names; the library
// listing, the Trash and auto-delete.

#include "library/auto_delete.hpp"
#include "library/info_cache.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "library/timeline.hpp"
#include "library/timeline_fill.hpp"
#include "library/trash.hpp"
