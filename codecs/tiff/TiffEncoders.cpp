// LZW, PackBits and Deflate strip encoders and the predictor; the CCITT
// encoder lives with the decoder in TiffCcitt.cpp, whose code tables it
// shares.
#include "codecs/tiff/TiffEncoders.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

class TRawEncoder final : public TTiffEncoder {
public:
    void Begin(std::size_t RowBytes) override { fRowBytes = RowBytes; }
    void Row(const std::uint8_t* Row, std::vector<std::uint8_t>& Out) override
    {
        Out.insert(Out.end(), Row, Row + fRowBytes);
    }
    bool End(std::vector<std::uint8_t>&) override { return true; }

private:
    std::size_t fRowBytes = 0;
};

// --- LZW ------------------------------------------------------------------------------
//
// The table maps a string (a code and the byte after it) to its code through
// an open-addressed hash. Its slots carry the number of the table they
// belong to, so a clear code starts a new table without wiping the slots.
class TLzwEncoder final : public TTiffEncoder {
public:
    TLzwEncoder() : fKeys(Slots, 0), fCodes(Slots, 0) {}

    void Begin(std::size_t RowBytes) override
    {
        fRowBytes = RowBytes;
        fAcc = 0;
        fBits = 0;
        fPrefix = -1;
        NewTable();
        fStartPending = true;
    }

    void Row(const std::uint8_t* Row, std::vector<std::uint8_t>& Out) override
    {
        // A code costs at most 12 bits for each byte of input, and a clear
        // for every few thousand codes.
        const std::size_t at = Out.size();
        Out.resize(at + fRowBytes * 3 / 2 + fRowBytes / 1024 + 16);
        std::uint8_t* o = Out.data() + at;
        if (fStartPending) {
            Put(o, ClearCode);
            fStartPending = false;
        }
        std::size_t i = 0;
        if (fPrefix < 0 && fRowBytes > 0)
            fPrefix = Row[i++];
        int prefix = fPrefix;
        for (; i < fRowBytes; ++i) {
            const std::uint32_t key = std::uint32_t(prefix) << 8 | Row[i];
            const std::uint32_t tagged = fGeneration << 20 | key;
            std::uint32_t h = (key * 2654435761u) >> (32 - SlotBits);
            int code = -1;
            while (fKeys[h] >> 20 == fGeneration) {
                if (fKeys[h] == tagged) {
                    code = fCodes[h];
                    break;
                }
                h = (h + 1) & (Slots - 1);
            }
            if (code >= 0) {
                prefix = code;
                continue;
            }
            Put(o, prefix);
            fKeys[h] = tagged;
            fCodes[h] = std::uint16_t(fNext);
            Added(o);
            prefix = Row[i];
        }
        fPrefix = prefix;
        Out.resize(std::size_t(o - Out.data()));
    }

    bool End(std::vector<std::uint8_t>& Out) override
    {
        const std::size_t at = Out.size();
        Out.resize(at + 16);
        std::uint8_t* o = Out.data() + at;
        if (fStartPending)
            Put(o, ClearCode);
        if (fPrefix >= 0) {
            Put(o, fPrefix);
            // The reader adds a string for this code before it reads the
            // next, and may widen its codes then.
            ++fNext;
            if (fNext > (1 << fWidth) - 1 && fWidth < 12)
                ++fWidth;
        }
        Put(o, EndCode);
        if (fBits > 0)
            *o++ = std::uint8_t(fAcc << (8 - fBits));
        fBits = 0;
        Out.resize(std::size_t(o - Out.data()));
        return true;
    }

private:
    static constexpr int ClearCode = 256, EndCode = 257;
    // A clear code goes out one entry before the table's last usable one,
    // so that the entry the reader adds for the strip's last code still fits.
    static constexpr int ClearAt = 4093;
    static constexpr int SlotBits = 14;
    static constexpr std::uint32_t Slots = 1u << SlotBits;

    void NewTable()
    {
        fNext = 258;
        fWidth = 9;
        if (++fGeneration == 1u << 12) {
            // The table numbers have come round: start the slots afresh.
            std::fill(fKeys.begin(), fKeys.end(), 0u);
            fGeneration = 1;
        }
    }
    void Put(std::uint8_t*& o, int Code)
    {
        fAcc = fAcc << fWidth | std::uint32_t(Code);
        fBits += fWidth;
        while (fBits >= 8) {
            fBits -= 8;
            *o++ = std::uint8_t(fAcc >> fBits);
        }
    }
    // After a new string took code fNext.
    void Added(std::uint8_t*& o)
    {
        ++fNext;
        if (fNext >= ClearAt) {
            Put(o, ClearCode);
            NewTable();
        } else if (fNext > (1 << fWidth) - 1) {
            ++fWidth;
        }
    }

    std::vector<std::uint32_t> fKeys; // table number << 20 | code << 8 | byte
    std::vector<std::uint16_t> fCodes;
    std::uint32_t fGeneration = 0;
    std::size_t fRowBytes = 0;
    std::uint32_t fAcc = 0;
    int fBits = 0;
    int fWidth = 9;
    int fNext = 258;
    int fPrefix = -1;
    bool fStartPending = true;
};

// --- PackBits -----------------------------------------------------------------------

class TPackBitsEncoder final : public TTiffEncoder {
public:
    void Begin(std::size_t RowBytes) override { fRowBytes = RowBytes; }

    void Row(const std::uint8_t* Row, std::vector<std::uint8_t>& Out) override
    {
        // Every 128 bytes cost at most one more.
        const std::size_t at = Out.size();
        Out.resize(at + fRowBytes + fRowBytes / 128 + 2);
        std::uint8_t* o = Out.data() + at;
        const std::uint8_t* lit = Row; // the literal bytes not yet written
        std::size_t litLen = 0;
        auto flush = [&] {
            while (litLen) {
                const std::size_t n = std::min<std::size_t>(litLen, 128);
                *o++ = std::uint8_t(n - 1);
                std::memcpy(o, lit, n);
                o += n;
                lit += n;
                litLen -= n;
            }
        };
        std::size_t i = 0;
        while (i < fRowBytes) {
            std::size_t run = 1;
            const std::size_t most = std::min<std::size_t>(128, fRowBytes - i);
            while (run < most && Row[i + run] == Row[i])
                ++run;
            if (run >= 4) {
                flush();
                *o++ = std::uint8_t(1 - int(run));
                *o++ = Row[i];
                i += run;
                lit = Row + i;
            } else {
                litLen += run;
                i += run;
            }
        }
        flush();
        Out.resize(std::size_t(o - Out.data()));
    }

    bool End(std::vector<std::uint8_t>&) override { return true; }

private:
    std::size_t fRowBytes = 0;
};

// --- Deflate -------------------------------------------------------------------------

class TDeflateEncoder final : public TTiffEncoder {
public:
    explicit TDeflateEncoder(int Level) : fLevel(std::clamp(Level, 1, 9)) {}
    ~TDeflateEncoder() override
    {
        if (fInit)
            deflateEnd(&fZ);
    }

    void Begin(std::size_t RowBytes) override
    {
        fRowBytes = RowBytes;
        fFailed = false;
        if (!fInit) {
            fZ = {};
            fInit = deflateInit2(&fZ, fLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
            fFailed = !fInit;
        } else {
            fFailed = deflateReset(&fZ) != Z_OK;
        }
    }

    void Row(const std::uint8_t* Row, std::vector<std::uint8_t>& Out) override
    {
        if (fFailed)
            return;
        fZ.next_in = const_cast<Bytef*>(Row);
        fZ.avail_in = uInt(fRowBytes);
        while (fZ.avail_in > 0 && !fFailed)
            Deflate(Out, Z_NO_FLUSH);
    }

    bool End(std::vector<std::uint8_t>& Out) override
    {
        if (!fFailed) {
            fZ.next_in = nullptr;
            fZ.avail_in = 0;
            while (!fFailed && Deflate(Out, Z_FINISH) != Z_STREAM_END) {
            }
        }
        return !fFailed;
    }

private:
    int Deflate(std::vector<std::uint8_t>& Out, int Flush)
    {
        const std::size_t at = Out.size();
        const std::size_t room = std::max<std::size_t>(fRowBytes / 2, 1 << 16);
        Out.resize(at + room);
        fZ.next_out = Out.data() + at;
        fZ.avail_out = uInt(room);
        const int st = deflate(&fZ, Flush);
        Out.resize(at + (room - fZ.avail_out));
        if (st != Z_OK && st != Z_STREAM_END && st != Z_BUF_ERROR)
            fFailed = true;
        return st;
    }

    int fLevel;
    z_stream fZ{};
    bool fInit = false;
    bool fFailed = false;
    std::size_t fRowBytes = 0;
};

} // namespace

std::unique_ptr<TTiffEncoder> IETiffRawEncoder() { return std::make_unique<TRawEncoder>(); }
std::unique_ptr<TTiffEncoder> IETiffLzwEncoder() { return std::make_unique<TLzwEncoder>(); }
std::unique_ptr<TTiffEncoder> IETiffPackBitsEncoder() { return std::make_unique<TPackBitsEncoder>(); }
std::unique_ptr<TTiffEncoder> IETiffDeflateEncoder(int Level) { return std::make_unique<TDeflateEncoder>(Level); }

void IETiffApplyPredictor2(const std::uint8_t* In, std::uint8_t* Out, std::size_t Pixels, int Samples)
{
    const std::size_t s = std::size_t(Samples), n = Pixels * s;
    std::memcpy(Out, In, std::min(s, n));
    for (std::size_t i = s; i < n; ++i)
        Out[i] = std::uint8_t(In[i] - In[i - s]);
}
