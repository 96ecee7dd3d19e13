// SPDX-License-Identifier: GPL-3.0-or-later
// The window's pictures, drawn from the SVG sources in res/.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <vector>

// Registers the compiled-in resources; safe to call more than once.
void InitTarvispResources();

// Bitmap 131 at its own size (55 x 40); a null pixmap for an unknown id.
QPixmap LoadBitmapResource(int id);
// Icon 130 (32 x 32, and the smaller sizes a window manager asks for).
QIcon LoadIconResource(int id);

// The frames of an animation resource with their duration: 134 is two 16 x 16 frames at 250 ms.
struct AnimationClip {
  std::vector<QPixmap> frames;
  int frameMs = 0;
  bool empty() const { return frames.empty(); }
};
AnimationClip LoadAnimationResource(int id);
