// Turning an image upright by its orientation tag (TIFF 6.0 tag 274, EXIF
// 2.3 section 4.6.4): the readers that honour EXIF_Orientation or
// TIFF_Orientation call this after decoding.
#pragma once

class TIEBitmap;

// Rotates and mirrors Bitmap (and its alpha channel) so that an image
// stored with Orientation shows upright: 2 mirrors left to right, 3 turns
// by 180 degrees, 4 mirrors top to bottom, 5 transposes, 6 turns a quarter
// clockwise, 7 transposes the other way, 8 turns a quarter anticlockwise.
// 5 to 8 swap width and height. Any other value leaves the image alone.
// False when the memory for the turned image cannot be had; the image is
// then unchanged.
bool IEApplyOrientation(TIEBitmap& Bitmap, int Orientation);
