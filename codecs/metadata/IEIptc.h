// IPTC-NAA records (IPTC IIM 4.2, chapter 5: data sets of tag 0x1C, record,
// data set, length) and the Photoshop image-resource blocks that carry them
// in JPEG APP13 segments ("Photoshop 3.0", then "8BIM" resources; the IPTC
// data is resource 0x0404). TIFF files hold the same records in tag 33723
// and the same resource blocks in tag 34377.
//
// Parsing never reads past the bytes given: a data set or resource whose
// length reaches past them ends the parse, keeping what came before.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/TIOParams.h"

// The IPTC data sets of a run of records.
std::vector<TIEIPTCItem> IEParseIptcRecords(std::span<const std::uint8_t> Bytes);
// Data sets as records; lengths above 32767 bytes use the extended form.
std::vector<std::uint8_t> IEBuildIptcRecords(const std::vector<TIEIPTCItem>& Items);

// The identifier that opens a Photoshop APP13 payload, with its NUL.
inline constexpr char IEPhotoshopSignature[] = "Photoshop 3.0";
inline constexpr std::uint16_t IEPhotoshopIptcResource = 0x0404;

// Whether an APP13 payload is a Photoshop resource block.
bool IEIsPhotoshopPayload(std::span<const std::uint8_t> Payload);
// The data of resource Id in an APP13 payload (after the signature), or
// nothing when the block has no such resource.
std::optional<std::span<const std::uint8_t>> IEFindPhotoshopResource(std::span<const std::uint8_t> Payload,
                                                                    std::uint16_t Id);
// An APP13 payload: Old's resources (when Old is a Photoshop payload) with
// resource Id replaced by Data, or removed when Data is empty; a new block
// when Old is none. Resources after a damaged one are dropped.
std::vector<std::uint8_t> IEReplacePhotoshopResource(std::span<const std::uint8_t> Old, std::uint16_t Id,
                                                     std::span<const std::uint8_t> Data);
