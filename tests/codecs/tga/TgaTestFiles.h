// Small TGA files spelled out field by field for the tests, and the reader
// and writer in the shape the shared helpers call them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "codecs/tga/tga.h"
#include "tests/codecs/pcx/PcxTgaTestUtil.h"

namespace pxtest {

inline void TgaReader(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m)
{
    ReadTgaStream(s, b, p, prog, m);
}

inline void TgaHeaderReader(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog, std::unique_ptr<TIEMask>& m)
{
    TTgaReadOptions o;
    o.ParamsOnly = true;
    ReadTgaStream(s, b, p, prog, m, o);
}

inline void TgaWriter(TStream& s, TIEBitmap& b, TIOParams& p, TProgressRec& prog)
{
    WriteTgaStream(s, b, p, prog);
}

// The extension area's fields a test gives.
struct TTgaExtFields {
    std::string Author, Job;
    int Month = 0, Day = 0, Year = 0, Hour = 0, Minute = 0, Second = 0;
    std::uint8_t KeyR = 0, KeyG = 0, KeyB = 0;
    int AspectNum = 0, AspectDen = 0, GammaNum = 0, GammaDen = 0;
};

// A TGA file: header fields, ID, colour map bytes, pixel data as given,
// then optionally the extension area and the footer.
struct TTgaFile {
    int IdLength = -1; // -1: Id's length
    int MapType = 0, Type = 2, MapFirst = 0, MapLength = 0, MapEntrySize = 0;
    int XOrigin = 0, YOrigin = 0, Width = 1, Height = 1, Depth = 24, Descriptor = 0;
    std::string Id;
    TBytes Map, Data;
    std::optional<TTgaExtFields> Ext;
    bool Footer = false;            // a footer without extension area when Ext is empty
    std::int64_t ExtOffset = -1;    // -1: where the extension area is written

    TBytes Build() const
    {
        TBytes b;
        auto u8 = [&](int v) { b.push_back(std::uint8_t(v)); };
        auto u16 = [&](int v) {
            b.push_back(std::uint8_t(v));
            b.push_back(std::uint8_t(v >> 8));
        };
        u8(IdLength >= 0 ? IdLength : int(Id.size()));
        u8(MapType);
        u8(Type);
        u16(MapFirst);
        u16(MapLength);
        u8(MapEntrySize);
        u16(XOrigin);
        u16(YOrigin);
        u16(Width);
        u16(Height);
        u8(Depth);
        u8(Descriptor);
        b.insert(b.end(), Id.begin(), Id.end());
        b.insert(b.end(), Map.begin(), Map.end());
        b.insert(b.end(), Data.begin(), Data.end());
        std::int64_t ext = 0;
        if (Ext) {
            ext = std::int64_t(b.size());
            TBytes e(495, 0);
            e[0] = 495 & 0xFF;
            e[1] = 495 >> 8;
            std::copy(Ext->Author.begin(), Ext->Author.end(), e.begin() + 2);
            const int date[6] = {Ext->Month, Ext->Day, Ext->Year, Ext->Hour, Ext->Minute, Ext->Second};
            for (int i = 0; i < 6; ++i) {
                e[std::size_t(367 + 2 * i)] = std::uint8_t(date[i]);
                e[std::size_t(368 + 2 * i)] = std::uint8_t(date[i] >> 8);
            }
            std::copy(Ext->Job.begin(), Ext->Job.end(), e.begin() + 379);
            e[470] = Ext->KeyB;
            e[471] = Ext->KeyG;
            e[472] = Ext->KeyR;
            const int ratios[4] = {Ext->AspectNum, Ext->AspectDen, Ext->GammaNum, Ext->GammaDen};
            for (int i = 0; i < 4; ++i) {
                e[std::size_t(474 + 2 * i)] = std::uint8_t(ratios[i]);
                e[std::size_t(475 + 2 * i)] = std::uint8_t(ratios[i] >> 8);
            }
            b.insert(b.end(), e.begin(), e.end());
        }
        if (Ext || Footer) {
            const std::int64_t off = ExtOffset >= 0 ? ExtOffset : ext;
            for (int i = 0; i < 4; ++i)
                b.push_back(std::uint8_t(off >> (8 * i)));
            b.insert(b.end(), 4, 0);
            const std::string sig = "TRUEVISION-XFILE.";
            b.insert(b.end(), sig.begin(), sig.end());
            b.push_back(0);
        }
        return b;
    }
};

} // namespace pxtest
