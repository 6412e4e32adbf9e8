// Error types shared by the whole library. Programming errors and states a
// buffer cannot take are reported by exception; failed loads and saves never
// throw (they set the input/output object's abort flag instead).
#pragma once

#include <stdexcept>
#include <string>

class EIEException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ordered-list index error. Its message names the bad index and either the
// valid range or the fact that the list is empty, as callers show it verbatim.
class EListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // "List index out of bounds (5).  TList range is 0..4" or
    // "List index out of bounds (-1).  TList is empty".
    static EListError IndexOutOfBounds(long long index, long long count,
                                       const std::string& className = "TList");
};

class ERangeError : public std::runtime_error {
public:
    ERangeError() : std::runtime_error("Range check error") {}
};

class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
