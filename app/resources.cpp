// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/resources.h"

#include <QPainter>
#include <QSvgRenderer>

#include "res/resource.h"

// Draws the window's pictures from SVG sources compiled into the program. Each loader registers
// the resources first, then renders at fixed sizes; an id it does not know gives an empty result.
// This helper stands outside the unnamed namespace because Q_INIT_RESOURCE cannot be used inside
// one.
static void InitResourcesOnce() {
  Q_INIT_RESOURCE(tarvisp);
}

void InitTarvispResources() {
  static const bool done = (InitResourcesOnce(), true);
  (void)done;
}

namespace {

QPixmap Render(const QString& path, QSize size) {
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  QPixmap pixmap(size);
  // A new pixmap's pixels are undefined, so whatever the drawing leaves uncovered must be cleared
  // first.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

}  // namespace

QPixmap LoadBitmapResource(int id) {
  InitTarvispResources();
  if (id == IDB_LOGO) return Render(QStringLiteral(":/res/logo131.svg"), QSize(55, 40));
  return {};
}

QIcon LoadIconResource(int id) {
  InitTarvispResources();
  if (id != IDR_MAINFRAME) return {};
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64})
    icon.addPixmap(Render(QStringLiteral(":/res/icon130.svg"), QSize(size, size)));
  return icon;
}

AnimationClip LoadAnimationResource(int id) {
  InitTarvispResources();
  AnimationClip clip;
  if (id != IDR_LAMP) return clip;
  clip.frames.push_back(Render(QStringLiteral(":/res/lamp134-lit.svg"), QSize(16, 16)));
  clip.frames.push_back(Render(QStringLiteral(":/res/lamp134-unlit.svg"), QSize(16, 16)));
  clip.frameMs = 250;
  return clip;
}
