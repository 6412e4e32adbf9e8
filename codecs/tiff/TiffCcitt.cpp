// CCITT bilevel decoding and encoding: modified Huffman runs (ITU-T T.4
// section 4.1, TIFF 6.0 section 10), T.4 one- and two-dimensional rows
// with optional EOLs (T.4 section 4.2, TIFF 6.0 section 11) and T.6 (ITU-T
// T.6).
//
// Codes are looked up 13 bits at a time in one table per colour, built
// once from the code lists of T.4's tables 2 and 3. Each row is decoded
// into its changing elements (where a run of the other colour starts),
// which are then filled into the row's bits and kept as the reference for
// the next row.
//
// Tolerated: rows without EOLs, fill bits before an EOL, runs that pass the
// row's end (clipped), an EOL in the middle of a row (the row ends there).
// After a code that is not in the tables, a T.4 strip with EOLs goes on at
// the next EOL; any other strip ends there. What is not decoded is white.
#include "codecs/tiff/TiffDecoders.h"
#include "codecs/tiff/TiffEncoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace {

struct TCode {
    std::uint16_t Run;
    const char* Bits;
};

constexpr TCode WhiteCodes[] = {
    {0, "00110101"}, {1, "000111"}, {2, "0111"}, {3, "1000"}, {4, "1011"}, {5, "1100"}, {6, "1110"},
    {7, "1111"}, {8, "10011"}, {9, "10100"}, {10, "00111"}, {11, "01000"}, {12, "001000"}, {13, "000011"},
    {14, "110100"}, {15, "110101"}, {16, "101010"}, {17, "101011"}, {18, "0100111"}, {19, "0001100"},
    {20, "0001000"}, {21, "0010111"}, {22, "0000011"}, {23, "0000100"}, {24, "0101000"}, {25, "0101011"},
    {26, "0010011"}, {27, "0100100"}, {28, "0011000"}, {29, "00000010"}, {30, "00000011"}, {31, "00011010"},
    {32, "00011011"}, {33, "00010010"}, {34, "00010011"}, {35, "00010100"}, {36, "00010101"}, {37, "00010110"},
    {38, "00010111"}, {39, "00101000"}, {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"},
    {44, "00101101"}, {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"}, {49, "01010010"},
    {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"}, {54, "00100101"}, {55, "01011000"},
    {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"}, {60, "01001011"}, {61, "00110010"},
    {62, "00110011"}, {63, "00110100"},
    {64, "11011"}, {128, "10010"}, {192, "010111"}, {256, "0110111"}, {320, "00110110"}, {384, "00110111"},
    {448, "01100100"}, {512, "01100101"}, {576, "01101000"}, {640, "01100111"}, {704, "011001100"},
    {768, "011001101"}, {832, "011010010"}, {896, "011010011"}, {960, "011010100"}, {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"},
    {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},
    {1728, "010011011"},
};

constexpr TCode BlackCodes[] = {
    {0, "0000110111"}, {1, "010"}, {2, "11"}, {3, "10"}, {4, "011"}, {5, "0011"}, {6, "0010"}, {7, "00011"},
    {8, "000101"}, {9, "000100"}, {10, "0000100"}, {11, "0000101"}, {12, "0000111"}, {13, "00000100"},
    {14, "00000111"}, {15, "000011000"}, {16, "0000010111"}, {17, "0000011000"}, {18, "0000001000"},
    {19, "00001100111"}, {20, "00001101000"}, {21, "00001101100"}, {22, "00000110111"}, {23, "00000101000"},
    {24, "00000010111"}, {25, "00000011000"}, {26, "000011001010"}, {27, "000011001011"}, {28, "000011001100"},
    {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"}, {32, "000001101010"},
    {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"}, {36, "000011010100"},
    {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"}, {40, "000001101100"},
    {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"}, {44, "000001010100"},
    {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"}, {48, "000001100100"},
    {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"}, {52, "000000100100"},
    {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"}, {56, "000000101000"},
    {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"}, {60, "000000101100"},
    {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
    {64, "0000001111"}, {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"}, {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// The make-up codes both colours share (T.4 table 3, continued).
constexpr TCode ExtendedCodes[] = {
    {1792, "00000001000"}, {1856, "00000001100"}, {1920, "00000001101"}, {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

constexpr int LookupBits = 13;
// A table entry: the run in the low 12 bits and the code's length above;
// the two special runs below mark an EOL and a code that is not in the table.
constexpr std::uint16_t RunEol = 4094;
constexpr std::uint16_t RunInvalid = 4095;

using TRunTable = std::array<std::uint16_t, 1 << LookupBits>;

int Length(const char* s) { return int(std::strlen(s)); }
std::uint32_t Value(const char* s)
{
    std::uint32_t v = 0;
    for (; *s; ++s)
        v = v << 1 | std::uint32_t(*s == '1');
    return v;
}

void Put(TRunTable& t, const char* bits, std::uint16_t run)
{
    const int len = Length(bits);
    const std::uint32_t first = Value(bits) << (LookupBits - len);
    for (std::uint32_t i = 0; i < (1u << (LookupBits - len)); ++i)
        t[first | i] = std::uint16_t(run | len << 12);
}

TRunTable BuildTable(const TCode* codes, std::size_t n)
{
    TRunTable t;
    t.fill(RunInvalid);
    for (std::size_t i = 0; i < n; ++i)
        Put(t, codes[i].Bits, codes[i].Run);
    for (const TCode& c : ExtendedCodes)
        Put(t, c.Bits, c.Run);
    Put(t, "000000000001", RunEol);
    return t;
}

const TRunTable& WhiteTable()
{
    static const TRunTable t = BuildTable(WhiteCodes, std::size(WhiteCodes));
    return t;
}

const TRunTable& BlackTable()
{
    static const TRunTable t = BuildTable(BlackCodes, std::size(BlackCodes));
    return t;
}

// Two-dimensional modes (T.4 table 4), looked up 7 bits at a time.
enum TMode : std::uint8_t { mPass, mHorizontal, mV0, mVR1, mVR2, mVR3, mVL1, mVL2, mVL3, mExtension, mInvalid };
struct TModeEntry {
    TMode Mode;
    std::uint8_t Len;
};

const std::array<TModeEntry, 128>& ModeTable()
{
    static const std::array<TModeEntry, 128> t = [] {
        std::array<TModeEntry, 128> m;
        m.fill({mInvalid, 7});
        const struct {
            const char* Bits;
            TMode Mode;
        } modes[] = {{"1", mV0},      {"011", mVR1},     {"010", mVL1},     {"001", mHorizontal},
                     {"0001", mPass}, {"000011", mVR2},  {"000010", mVL2},  {"0000011", mVR3},
                     {"0000010", mVL3}, {"0000001", mExtension}};
        for (const auto& e : modes) {
            const int len = Length(e.Bits);
            const std::uint32_t first = Value(e.Bits) << (7 - len);
            for (std::uint32_t i = 0; i < (1u << (7 - len)); ++i)
                m[first | i] = {e.Mode, std::uint8_t(len)};
        }
        return m;
    }();
    return t;
}

const std::array<std::uint8_t, 256>& ReverseTable()
{
    static const std::array<std::uint8_t, 256> t = [] {
        std::array<std::uint8_t, 256> r{};
        for (int i = 0; i < 256; ++i) {
            int v = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b))
                    v |= 0x80 >> b;
            r[std::size_t(i)] = std::uint8_t(v);
        }
        return r;
    }();
    return t;
}

// Bits by run: Value over the inclusive-exclusive range [From, To).
void SetRun(std::uint8_t* row, std::uint32_t From, std::uint32_t To, bool Value)
{
    if (From >= To)
        return;
    std::uint32_t a = From >> 3, b = To >> 3;
    const std::uint8_t headMask = std::uint8_t(0xFF >> (From & 7));
    const std::uint8_t tailMask = std::uint8_t(0xFF00 >> (To & 7));
    if (a == b) {
        const std::uint8_t m = headMask & tailMask;
        row[a] = Value ? std::uint8_t(row[a] | m) : std::uint8_t(row[a] & ~m);
        return;
    }
    row[a] = Value ? std::uint8_t(row[a] | headMask) : std::uint8_t(row[a] & ~headMask);
    if (b > a + 1)
        std::memset(row + a + 1, Value ? 0xFF : 0x00, b - a - 1);
    if (To & 7)
        row[b] = Value ? std::uint8_t(row[b] | tailMask) : std::uint8_t(row[b] & ~tailMask);
}

class TCcittDecoder final : public TTiffDecoder {
public:
    explicit TCcittDecoder(const TTiffCcittOptions& o)
        : fOpt(o), fWhite(WhiteTable()), fBlack(BlackTable()), fModes(ModeTable())
    {
    }

    void Begin(std::span<const std::uint8_t> Data, std::size_t RowBytes) override
    {
        fIn = Data;
        fPos = 0;
        fBits = 0;
        fCount = 0;
        fRowBytes = RowBytes;
        fFailed = false;
        fDone = false;
        fFirst = true;
        fResync = false;
        fRef.assign(3, fOpt.Width);
        fCur.clear();
        // A row of real data has at most a change per pixel: room for that
        // once, so that no change costs a reallocation.
        const std::size_t room = std::size_t(std::min<std::uint32_t>(fOpt.Width, 1u << 20)) + 8;
        fRef.reserve(room);
        fCur.reserve(room);
    }

    std::uint8_t* NextRow(std::uint8_t* Scratch) override
    {
        fCur.clear();
        bool ok = false;
        if (!fDone) {
            switch (fOpt.Mode) {
            case tccModifiedHuffman:
                if (!fFirst)
                    Align();
                ok = Decode1D();
                break;
            case tccT4: {
                const bool eol = SkipEol() || std::exchange(fResync, false);
                bool oneD = !(fOpt.T4Options & 1);
                if (!oneD && eol)
                    oneD = ReadBit();
                else if (!oneD && fFirst)
                    oneD = true;
                ok = oneD ? Decode1D() : Decode2D();
                break;
            }
            case tccT6:
                ok = Decode2D();
                break;
            }
            if (!ok) {
                fFailed = true;
                // Only T.4 data with EOLs can find its way back.
                if (fOpt.Mode != tccT4 || !FindEol())
                    fDone = true;
            }
        } else {
            fFailed = true;
        }
        fFirst = false;
        Fill(Scratch);
        fCur.resize(fCur.size() + 3, fOpt.Width);
        std::swap(fRef, fCur);
        return Scratch;
    }

private:
    // --- bits
    void Refill()
    {
        // Eight bytes at a time while they are there: as many whole bytes
        // as fit below the bits still held.
        if (std::endian::native == std::endian::little && !fOpt.ReverseBits && fCount <= 56 && fIn.size() - fPos >= 8) {
            std::uint64_t v;
            std::memcpy(&v, fIn.data() + fPos, 8);
            v = __builtin_bswap64(v);
            const int take = (64 - fCount) >> 3;
            const int held = fCount + 8 * take;
            fBits |= (v >> fCount) & (held == 64 ? ~std::uint64_t(0) : ~(~std::uint64_t(0) >> held));
            fPos += std::size_t(take);
            fCount = held;
            return;
        }
        const auto& rev = ReverseTable();
        while (fCount <= 56 && fPos < fIn.size()) {
            const std::uint8_t b = fOpt.ReverseBits ? rev[fIn[fPos]] : fIn[fPos];
            ++fPos;
            fBits |= std::uint64_t(b) << (56 - fCount);
            fCount += 8;
        }
    }
    // The next N bits (zeros past the end of the data).
    std::uint32_t Peek(int N)
    {
        if (fCount < N)
            Refill();
        return std::uint32_t(fBits >> (64 - N));
    }
    bool Skip(int N)
    {
        if (fCount < N) {
            Refill();
            if (fCount < N) {
                fBits = 0;
                fCount = 0;
                fDone = true;
                return false;
            }
        }
        fBits <<= N;
        fCount -= N;
        return true;
    }
    bool ReadBit()
    {
        const bool b = Peek(1);
        Skip(1);
        return b;
    }
    bool AtEnd() { return fCount == 0 && fPos >= fIn.size(); }
    void Align() { Skip(fCount & 7); }

    // An EOL (with fill zeros before it) at the current position, consumed.
    bool SkipEol()
    {
        bool found = false;
        for (;;) {
            if (fCount < 24)
                Refill();
            const std::uint32_t v = Peek(12);
            if (v != 1) {
                if (v == 0 && fCount >= 12) {
                    // Fill zeros: step over them to the 1 that ends the EOL.
                    int zeros = 0;
                    while (Peek(1) == 0 && fCount > 0 && zeros < 4096) {
                        Skip(1);
                        ++zeros;
                    }
                    if (fCount == 0)
                        return found;
                    Skip(1);
                    found = true;
                    continue;
                }
                return found;
            }
            Skip(12);
            found = true;
        }
    }
    // Skips to just after the next EOL; false when there is none.
    bool FindEol()
    {
        int zeros = 0;
        while (!AtEnd()) {
            if (Peek(1)) {
                Skip(1);
                if (zeros >= 11) {
                    // The tag bit of a two-dimensional strip follows; the
                    // row's own EOL check finds none and reads on from here.
                    fResync = true;
                    return true;
                }
                zeros = 0;
            } else {
                Skip(1);
                ++zeros;
            }
        }
        return false;
    }

    // --- runs
    // One run of a colour: make-up codes and a terminating code. -1 for a
    // code not in the table or an EOL.
    int Run(bool Black)
    {
        const TRunTable& t = Black ? fBlack : fWhite;
        int total = 0;
        for (;;) {
            const std::uint16_t e = t[Peek(LookupBits)];
            const std::uint16_t run = e & 0xFFF;
            if (run == RunInvalid || run == RunEol)
                return -1;
            if (!Skip(e >> 12))
                return -1;
            total += run;
            if (run < 64)
                return total;
            if (total > int(fOpt.Width) + 2560)
                return -1;
        }
    }

    void Change(std::uint32_t At) { fCur.push_back(std::min(At, fOpt.Width)); }

    bool Decode1D()
    {
        const std::uint32_t w = fOpt.Width;
        std::uint32_t a0 = 0;
        bool black = false;
        while (a0 < w) {
            const int r = Run(black);
            if (r < 0)
                return false;
            a0 = std::min<std::uint32_t>(w, a0 + std::uint32_t(r));
            Change(a0);
            black = !black;
        }
        // A row that ends black leaves a change at the end, which does no harm.
        return true;
    }

    bool Decode2D()
    {
        const std::uint32_t w = fOpt.Width;
        const std::vector<std::uint32_t>& ref = fRef;
        const std::size_t n = ref.size();
        std::int64_t a0 = -1;
        bool black = false;
        std::size_t i = 0;
        while (a0 < std::int64_t(w)) {
            // b1: the first change on the reference row past a0 to the
            // colour opposite a0's; b2 the change after it. The search may
            // have stepped past one change of the wrong colour; step back.
            if (i > 0)
                --i;
            while (i + 2 < n && (std::int64_t(ref[i]) <= a0 || (i & 1) != std::size_t(black)))
                ++i;
            const std::uint32_t b1 = ref[i], b2 = ref[std::min(i + 1, n - 1)];
            const TModeEntry m = fModes[Peek(7)];
            if (m.Mode == mInvalid || m.Mode == mExtension)
                return false;
            Skip(m.Len);
            switch (m.Mode) {
            case mPass:
                a0 = b2;
                break;
            case mHorizontal: {
                const std::uint32_t start = std::uint32_t(std::max<std::int64_t>(a0, 0));
                const int r1 = Run(black);
                if (r1 < 0)
                    return false;
                const int r2 = Run(!black);
                if (r2 < 0)
                    return false;
                const std::uint32_t a1 = std::min<std::uint32_t>(w, start + std::uint32_t(r1));
                const std::uint32_t a2 = std::min<std::uint32_t>(w, a1 + std::uint32_t(r2));
                Change(a1);
                Change(a2);
                a0 = a2;
                break;
            }
            default: {
                static constexpr int delta[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
                const std::int64_t a1 = std::int64_t(b1) + delta[m.Mode];
                if (a1 < 0 || a1 > std::int64_t(w) || a1 < a0)
                    return false;
                Change(std::uint32_t(a1));
                a0 = a1;
                black = !black;
                break;
            }
            }
        }
        return true;
    }

    // The row's bits from its changes: runs alternate from white.
    void Fill(std::uint8_t* row)
    {
        const bool white = fOpt.WhiteIsOne;
        std::memset(row, white ? 0xFF : 0x00, fRowBytes);
        const std::uint32_t w = std::min<std::uint32_t>(fOpt.Width, std::uint32_t(fRowBytes * 8));
        for (std::size_t k = 0; k < fCur.size(); k += 2) {
            const std::uint32_t from = std::min(fCur[k], w);
            const std::uint32_t to = k + 1 < fCur.size() ? std::min(fCur[k + 1], w) : w;
            SetRun(row, from, to, !white);
        }
    }

    TTiffCcittOptions fOpt;
    const TRunTable& fWhite;
    const TRunTable& fBlack;
    const std::array<TModeEntry, 128>& fModes;
    std::span<const std::uint8_t> fIn;
    std::size_t fPos = 0;
    std::uint64_t fBits = 0;
    int fCount = 0;
    std::size_t fRowBytes = 0;
    bool fDone = false;
    bool fFirst = true;
    bool fResync = false;
    std::vector<std::uint32_t> fRef, fCur;
};

} // namespace

// --- the encoder ------------------------------------------------------------------------
//
// A row's changing elements (where a run of the other colour starts) are
// found from its bits, then coded: as runs (one-dimensional) or against the
// row above (two-dimensional: pass, vertical and horizontal modes, T.4
// section 4.2.1.3).

namespace {

struct TCodeWord {
    std::uint16_t Bits = 0;
    std::uint8_t Len = 0;
};

// The code of every run length a table has: terminating codes 0 to 63,
// make-up codes by multiples of 64 (the shared ones up to 2560).
struct TRunCodes {
    TCodeWord Terminating[64];
    TCodeWord MakeUp[41]; // index n: a run of 64 n
};

TRunCodes BuildCodes(const TCode* codes, std::size_t n)
{
    TRunCodes t;
    auto put = [&](const TCode& c) {
        const TCodeWord w{std::uint16_t(Value(c.Bits)), std::uint8_t(Length(c.Bits))};
        if (c.Run < 64)
            t.Terminating[c.Run] = w;
        else
            t.MakeUp[c.Run / 64] = w;
    };
    for (std::size_t i = 0; i < n; ++i)
        put(codes[i]);
    for (const TCode& c : ExtendedCodes)
        put(c);
    return t;
}

const TRunCodes& WhiteCodeWords()
{
    static const TRunCodes t = BuildCodes(WhiteCodes, std::size(WhiteCodes));
    return t;
}

const TRunCodes& BlackCodeWords()
{
    static const TRunCodes t = BuildCodes(BlackCodes, std::size(BlackCodes));
    return t;
}

class TCcittEncoder final : public TTiffEncoder {
public:
    explicit TCcittEncoder(const TTiffCcittOptions& o) : fOpt(o), fWhite(WhiteCodeWords()), fBlack(BlackCodeWords()) {}

    void Begin(std::size_t RowBytes) override
    {
        fRowBytes = RowBytes;
        fAcc = 0;
        fBits = 0;
        fFirst = true;
        // The row above the first is white: no change but the row's end.
        fRef.assign(2, fOpt.Width);
    }

    void Row(const std::uint8_t* Row, std::vector<std::uint8_t>& Out) override
    {
        Changes(Row);
        const std::size_t at = Out.size();
        // A change of this row costs at most a horizontal mode and two
        // terminating codes, one of the row above a pass mode, the make-up
        // codes of the whole row a few bits each 64 pixels.
        Out.resize(at + (fCur.size() + fRef.size() + 4) * 8 + std::size_t(fOpt.Width) / 64 * 4 + 32);
        fOut = Out.data() + at;
        switch (fOpt.Mode) {
        case tccModifiedHuffman:
            Code1D();
            Align();
            break;
        case tccT4:
            Put(1, 12); // EOL
            if (fOpt.T4Options & 1) {
                Put(fFirst ? 1 : 0, 1);
                if (fFirst)
                    Code1D();
                else
                    Code2D();
            } else {
                Code1D();
            }
            break;
        case tccT6:
            Code2D();
            break;
        }
        fFirst = false;
        Out.resize(std::size_t(fOut - Out.data()));
        std::swap(fRef, fCur);
    }

    bool End(std::vector<std::uint8_t>& Out) override
    {
        const std::size_t at = Out.size();
        Out.resize(at + 8);
        fOut = Out.data() + at;
        if (fOpt.Mode == tccT6) {
            Put(1, 12); // end of facsimile block: two EOLs
            Put(1, 12);
        }
        Align();
        Out.resize(std::size_t(fOut - Out.data()));
        return true;
    }

private:
    void Put(std::uint32_t Code, int Len)
    {
        fAcc = fAcc << Len | Code;
        fBits += Len;
        while (fBits >= 8) {
            fBits -= 8;
            *fOut++ = std::uint8_t(fAcc >> fBits);
        }
    }
    void Align()
    {
        if (fBits > 0)
            Put(0, 8 - fBits);
    }
    void PutRun(std::uint32_t Run, bool Black)
    {
        const TRunCodes& t = Black ? fBlack : fWhite;
        while (Run >= 2560) {
            Put(t.MakeUp[40].Bits, t.MakeUp[40].Len);
            Run -= 2560;
        }
        if (Run >= 64) {
            const TCodeWord& m = t.MakeUp[Run / 64];
            Put(m.Bits, m.Len);
            Run %= 64;
        }
        Put(t.Terminating[Run].Bits, t.Terminating[Run].Len);
    }

    // The row's changes, from white: where each run of the other colour
    // starts, then the row's end twice.
    void Changes(const std::uint8_t* Row)
    {
        const std::uint32_t w = std::min<std::uint32_t>(fOpt.Width, std::uint32_t(fRowBytes * 8));
        fCur.clear();
        bool black = false;
        std::uint32_t x = 0;
        while (x < w) {
            // Whole bytes of the current colour at a time.
            const std::uint8_t same = black ? 0xFF : 0x00;
            if ((x & 7) == 0) {
                while (x + 8 <= w && Row[x >> 3] == same)
                    x += 8;
                if (x >= w)
                    break;
            }
            const bool bit = Row[x >> 3] & (0x80 >> (x & 7));
            if (bit != black) {
                fCur.push_back(x);
                black = bit;
            }
            ++x;
        }
        fCur.push_back(fOpt.Width);
        fCur.push_back(fOpt.Width);
    }

    void Code1D()
    {
        std::uint32_t a0 = 0;
        bool black = false;
        for (std::size_t i = 0;; ++i) {
            const std::uint32_t a1 = fCur[i];
            PutRun(a1 - a0, black);
            if (a1 >= fOpt.Width)
                break;
            a0 = a1;
            black = !black;
        }
    }

    void Code2D()
    {
        const std::uint32_t w = fOpt.Width;
        std::int64_t a0 = -1;
        bool black = false;
        std::size_t ia = 0, ib = 0;
        while (a0 < std::int64_t(w)) {
            // a1: the next change on this row past a0; b1: the next change
            // on the row above past a0 to the colour opposite a0's (at even
            // places the changes to black, at odd ones those to white).
            while (std::int64_t(fCur[ia]) <= a0 && fCur[ia] < w)
                ++ia;
            const std::uint32_t a1 = fCur[ia];
            while (ib + 2 < fRef.size() && (std::int64_t(fRef[ib]) <= a0 || (ib & 1) != std::size_t(black)))
                ++ib;
            const std::uint32_t b1 = fRef[ib], b2 = fRef[std::min(ib + 1, fRef.size() - 1)];
            if (b2 < a1) {
                Put(1, 4); // pass: 0001
                a0 = b2;
                continue;
            }
            const std::int64_t d = std::int64_t(a1) - std::int64_t(b1);
            if (d >= -3 && d <= 3) {
                static constexpr TCodeWord vertical[7] = {{2, 7}, {2, 6}, {2, 3}, {1, 1}, {3, 3}, {3, 6}, {3, 7}};
                Put(vertical[d + 3].Bits, vertical[d + 3].Len);
                a0 = a1;
                black = !black;
                if (ib > 0)
                    --ib;
                continue;
            }
            // Horizontal: 001, then the run up to a1 and the one up to a2.
            const std::uint32_t a2 = fCur[std::min(ia + 1, fCur.size() - 1)];
            Put(1, 3);
            PutRun(a1 - std::uint32_t(std::max<std::int64_t>(a0, 0)), black);
            PutRun(a2 - a1, !black);
            a0 = a2;
            if (ib > 0)
                --ib;
        }
    }

    TTiffCcittOptions fOpt;
    const TRunCodes& fWhite;
    const TRunCodes& fBlack;
    std::size_t fRowBytes = 0;
    std::uint64_t fAcc = 0;
    int fBits = 0;
    bool fFirst = true;
    std::uint8_t* fOut = nullptr;
    std::vector<std::uint32_t> fRef, fCur;
};

} // namespace

std::unique_ptr<TTiffDecoder> IETiffCcittDecoder(const TTiffCcittOptions& Options)
{
    return std::make_unique<TCcittDecoder>(Options);
}

std::unique_ptr<TTiffEncoder> IETiffCcittEncoder(const TTiffCcittOptions& Options)
{
    return std::make_unique<TCcittEncoder>(Options);
}
