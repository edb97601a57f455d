// Seeded random histories, side by side on the mount of a real daemon, while it is killed and its
// server goes down. In the end the server and the volume must equal a local folder that got the
// same operations.
//
// MOFS_SEEDS asks for a longer run, and MOFS_FIRST_SEED says where it begins.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "support/servers/folder_account.h"

enum Faults { NO_FAULTS = 0, KILLS = 1, OUTAGES = 2, KILLS_AND_OUTAGES = KILLS | OUTAGES };

// Plays every seed with each of the faults, with one worker and with four. Most of the time goes
// into waiting for the queue, so these mounts all run at once, each with a server of its own.
void play_mounted_histories(const std::function<std::unique_ptr<FolderAccount>()>& make_account,
                            const std::vector<Faults>& faults);
