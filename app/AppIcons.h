// The program's own pictures, drawn in code so that they look the same on
// every desktop: the 21 small icons of the window's image list and the
// window's icon (the same picture as app/dapplemere.svg).
#pragma once

#include <QIcon>

class TImageList;

// Number of icons FillImageList adds.
inline constexpr int kImageList1Count = 21;

// Appends the 21 icons to list, in the order of their indices: 0 screen,
// 1 window, 2 window client, 3 zoom, 4 fit, 5 transparency, 6 selection,
// 7 information, 8 palette, 9 disk, 10 picture file, 11 icon file, 12 stack
// of frames (open), 13 undo, 14 save as, 15 clear, 16 remove, 17 crop,
// 18 colours, 19 folder, 20 exit.
void FillImageList(TImageList& list);

QIcon CreateWindowIcon();
