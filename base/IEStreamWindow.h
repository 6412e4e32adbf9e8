// The bytes of a stream from its position on, up to a length, read a window
// at a time: a decoder walks them through Data() and Advance(), memory stays
// small however long the data is, and every byte is copied once into a
// window that stays in the cache. A read that comes back short ends the
// data: the stream knows its length best, whatever a header said.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/TStream.h"

class TIEStreamWindow {
public:
    // At most Length bytes are read; WindowBytes bounds what Need may ask.
    TIEStreamWindow(TStream& Stream, std::int64_t Length, std::size_t WindowBytes)
        : fStream(Stream), fLeft(std::max<std::int64_t>(0, Length)), fBuf(WindowBytes)
    {
    }

    // Makes at least n bytes (n well below the window) available at Data();
    // false when the data ends before.
    bool Need(std::size_t n)
    {
        if (fEnd - fPos >= n)
            return true;
        std::memmove(fBuf.data(), fBuf.data() + fPos, fEnd - fPos);
        fEnd -= fPos;
        fConsumedBefore += std::int64_t(fPos);
        fPos = 0;
        const std::int64_t want = std::min(std::int64_t(fBuf.size() - fEnd), fLeft);
        if (want > 0) {
            const std::int64_t got = std::max<std::int64_t>(0, fStream.Read(fBuf.data() + fEnd, want));
            fEnd += std::size_t(got);
            fLeft = got == want ? fLeft - got : 0;
        }
        return fEnd - fPos >= n;
    }
    const std::uint8_t* Data() const { return fBuf.data() + fPos; }
    std::size_t Available() const { return fEnd - fPos; }
    // n at most Available().
    void Advance(std::size_t n) { fPos += n; }
    // Bytes taken from the data so far.
    std::int64_t Consumed() const { return fConsumedBefore + std::int64_t(fPos); }

    // Drops up to n bytes (n within the window), as far as they are there.
    void Skip(std::size_t n)
    {
        Need(n);
        fPos += std::min(n, fEnd - fPos);
    }
    // Copies n bytes to Out; answers how many there were.
    std::size_t Copy(std::uint8_t* Out, std::size_t n)
    {
        std::size_t done = 0;
        while (done < n && (Available() || Need(1))) {
            const std::size_t k = std::min(Available(), n - done);
            std::memcpy(Out + done, Data(), k);
            Advance(k);
            done += k;
        }
        return done;
    }

private:
    TStream& fStream;
    std::int64_t fLeft;
    std::vector<std::uint8_t> fBuf;
    std::size_t fPos = 0, fEnd = 0;
    std::int64_t fConsumedBefore = 0;
};
