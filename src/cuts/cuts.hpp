#pragma once
// The front of cuts and clips: the job list, the save-failure sentences, what yt-dlp says
// about a published video, and the waiting cuts file.

#include "cuts/jobs.hpp"
#include "cuts/past_cut.hpp"
#include "cuts/pending.hpp"
#include "cuts/save_failure.hpp"
#include "cuts/video_info.hpp"
