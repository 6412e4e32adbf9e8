// The selection mask: one value per image pixel saying how strongly it is
// selected, with the bounding box of the selected pixels kept alongside so
// that readers of the selection (crop, the view's outline) need not scan the
// bits. Rows are stored bottom-up like the image buffer's: image row 0 is the
// last row in memory. With 1 bit per pixel the most significant bit of a byte
// is the leftmost pixel; with 8 bits per pixel a byte is the strength 0..255.
#pragma once

#include <climits>
#include <cstdint>

class TIEBitmap;

class TIEMask {
public:
    // The box of an empty mask: X1 and Y1 this value, X2 and Y2 zero.
    static constexpr int EmptyBoxStart = INT_MAX;

    TIEMask() = default;
    ~TIEMask();
    TIEMask(const TIEMask&) = delete;
    TIEMask& operator=(const TIEMask&) = delete;

    int Width() const { return fWidth; }
    int Height() const { return fHeight; }
    int BitsPerPixel() const { return fBitsPerPixel; }
    // Bytes per row: Width * BitsPerPixel bits rounded up to 32 bits.
    std::int64_t RowLen() const { return fRowLen; }
    // Bounding box of the selected pixels, inclusive on all sides.
    int X1() const { return fX1; }
    int Y1() const { return fY1; }
    int X2() const { return fX2; }
    int Y2() const { return fY2; }
    // Every pixel fully selected. Kept by SetRect and SetPixel, recomputed by
    // SyncRect.
    bool Full() const { return fFull; }

    // Replaces the bits with a zero-filled mask of the given size; BitsPerPixel
    // is 1 or 8. Any failure (zero or negative size, another depth, a size
    // that overflows or cannot be obtained) leaves an empty 0 x 0 mask and
    // answers false; it never throws.
    bool AllocateBits(int Width, int Height, int BitsPerPixel);
    // A deep copy of Source (bits, box, Full); false leaves an empty 0 x 0 mask.
    bool Assign(const TIEMask& Source);

    // The row of image row Row (0 = top); nullptr without bits or out of range.
    std::uint8_t* Scanline(int Row) const;

    // The strength of a pixel: 0 or 255 for 1-bit masks, the byte for 8-bit
    // ones; 0 outside the mask.
    int GetPixel(int x, int y) const;
    // Sets a pixel (any non-zero value selects it in a 1-bit mask). A non-zero
    // value grows the box; zero does not shrink it (SyncRect does). Outside
    // the mask nothing happens.
    void SetPixel(int x, int y, int v);
    // Sets every pixel of the inclusive rectangle, clamped to the mask; the
    // corners may be given in any order.
    void SetRect(int x1, int y1, int x2, int y2, int v);

    bool IsEmpty() const { return fX1 == EmptyBoxStart; }
    // Clears every bit and the box; the size stays.
    void Empty();
    // Recomputes the box and Full from the bits, after direct writes through
    // Scanline.
    void SyncRect();
    // Whether every pixel of the box is fully selected (set in a 1-bit mask,
    // 255 in an 8-bit one): the selection is a plain rectangle. False for
    // an empty mask.
    bool BoxFullySelected() const;

    // Copies the selected pixels of the box from Source into Dest.
    // DstOnlyMask places the box at Dest's origin (pixel (X1, Y1) goes to
    // (0, 0)), otherwise at image coordinates; SrcOnlyMask reads Source the
    // same way. Only pixels that lie inside both images are touched.
    // - 1-bit mask: a selected pixel becomes the source pixel, when both
    //   buffers have the same pixel format (a palette image takes the
    //   source's palette too).
    // - 8-bit mask of strength m: ie24RGB and ie32RGB colours, and ie8g grey
    //   levels, are blended by m / 255 with rounding, the one merge rule of
    //   the library, so that a fully selected pixel is copied exactly; the
    //   other formats (palette indices, bits and wider samples, which have
    //   no meaningful blend here) take the source pixel where m is not 0.
    //   ie24RGB may be copied into ie32RGB.
    // With UseAlphaChannel, and when either image has an alpha channel,
    // Dest's alpha over the box becomes the source alpha (255 without one)
    // where selected, the smaller of it and m in an 8-bit mask, and 0 where
    // not selected.
    void CopyIEBitmap(TIEBitmap& Dest, TIEBitmap& Source, bool DstOnlyMask, bool SrcOnlyMask,
                      bool UseAlphaChannel) const;

private:
    void Free();
    void ResetBox();
    void GrowBox(int x1, int y1, int x2, int y2);
    std::int64_t ByteSize() const { return fRowLen * fHeight; }

    void* fBlock = nullptr;
    std::uint8_t* fBits = nullptr;
    int fWidth = 0, fHeight = 0;
    int fBitsPerPixel = 1;
    std::int64_t fRowLen = 0;
    int fX1 = EmptyBoxStart, fY1 = EmptyBoxStart, fX2 = 0, fY2 = 0;
    bool fFull = false;
};
