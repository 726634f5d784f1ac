#pragma once
// Site access, the front header of src/platforms: what pasted text names, the live-status
// probes of Twitch, Kick, YouTube, Rumble and (through yt-dlp) other sites, the pacing gate and
// failure classifiers, and site health.

#include "platforms/address.hpp"
#include "platforms/generic.hpp"
#include "platforms/health.hpp"
#include "platforms/kick.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"
#include "platforms/polite.hpp"
#include "platforms/probe.hpp"
#include "platforms/rumble.hpp"
#include "platforms/site_client.hpp"
#include "platforms/twitch.hpp"
#include "platforms/youtube.hpp"
