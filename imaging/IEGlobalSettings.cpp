/*
 * Builds the shared settings on first call and reads the temporary folder from them afresh at each
 * request.
 */
#include "imaging/IEGlobalSettings.h"

#include "platform/IESystemInfo.h"

TIEGlobalSettings& IEGlobalSettings()
{
    static TIEGlobalSettings settings;
    return settings;
}

std::string IETempFolder()
{
    std::string folder = IEGlobalSettings().TempPath;
    if (folder.empty())
        folder = IESystemTempFolder();
    if (folder.back() != '/')
        folder += '/';
    return folder;
}
