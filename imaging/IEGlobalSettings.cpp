#include "imaging/IEGlobalSettings.h"

TIEGlobalSettings& IEGlobalSettings()
{
    static TIEGlobalSettings settings;
    return settings;
}
