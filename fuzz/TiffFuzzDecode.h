// What the TIFF decoder fuzz targets share: the rows of a strip, with the
// decoders' promise checked on the way: whole rows, and, for decoders that
// cannot find their way back into damaged data, nothing but the fill byte
// in every row after the one where the data failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "codecs/tiff/TiffDecoders.h"

namespace tifffuzz {

struct TDecodeRule {
    std::size_t MaxRows = SIZE_MAX; // also held to 4 MiB of rows
    bool Sticky = true;             // after a failure only Fill follows; stop one row later
    std::uint8_t Fill = 0;
};

inline std::vector<std::uint8_t> DecodeAll(TTiffDecoder& Decoder, std::span<const std::uint8_t> Data,
                                           std::size_t RowBytes, const TDecodeRule& Rule = {})
{
    const std::size_t maxRows = std::min(Rule.MaxRows, std::max<std::size_t>(1, (std::size_t(4) << 20) / RowBytes));
    Decoder.Begin(Data, RowBytes);
    std::vector<std::uint8_t> out, scratch(RowBytes, 0xA5);
    bool failed = false;
    for (std::size_t i = 0; i < maxRows; ++i) {
        const std::uint8_t* row = Decoder.NextRow(scratch.data());
        if (failed && Rule.Sticky && !std::all_of(row, row + RowBytes, [&](std::uint8_t v) { return v == Rule.Fill; }))
            std::abort();
        out.insert(out.end(), row, row + RowBytes);
        if (failed && Rule.Sticky)
            break;
        failed = Decoder.Failed();
    }
    return out;
}

} // namespace tifffuzz
