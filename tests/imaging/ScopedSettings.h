// Changes global storage settings for the length of a test and restores them,
// so that a test that sends buffers to disk (or keeps them off it) leaves the
// process as it found it.
#pragma once

#include <string>

#include "imaging/IEGlobalSettings.h"

class ScopedStorageSettings {
public:
    ScopedStorageSettings() : saved_(IEGlobalSettings()) {}
    ~ScopedStorageSettings() { IEGlobalSettings() = saved_; }
    ScopedStorageSettings(const ScopedStorageSettings&) = delete;
    ScopedStorageSettings& operator=(const ScopedStorageSettings&) = delete;

    // Temporary files go to a folder that does not exist: sizes beyond
    // memory then fail whatever disk the machine has.
    static void NoDisk() { IEGlobalSettings().TempPath = "/nonexistent-dapplemere-folder"; }

private:
    TIEGlobalSettings saved_;
};
