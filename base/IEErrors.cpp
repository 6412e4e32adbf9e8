/*
 * Builds the list index error's text; a negative count is worded as empty, so no range like 0..-1
 * can appear.
 */
#include "base/IEErrors.h"

EListError EListError::IndexOutOfBounds(long long index, long long count,
                                        const std::string& className)
{
    std::string msg = "List index out of bounds (" + std::to_string(index) + ")";
    if (count <= 0)
        msg += ".  " + className + " is empty";
    else
        msg += ".  " + className + " range is 0.." + std::to_string(count - 1);
    return EListError(msg);
}
