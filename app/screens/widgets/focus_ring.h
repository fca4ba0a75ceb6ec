#pragma once

// The keyboard focus ring: shown only while the keyboard is in use, painted the same by every
// control.

#include <QPainter>
#include <QRectF>
#include <QWidget>

namespace tessaril::app {

// Keyboard focus is drawn only while the keyboard is in use: a key press shows the ring on the
// focused control, a mouse press hides it again. Widgets that draw a ring call this when built.
void trackFocusVisibility();
// Whether `widget` has the focus and it came from the keyboard.
bool focusRingShown(const QWidget* widget);
// The focus ring: 2 px in the primary colour, just inside `rect`.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

}  // namespace tessaril::app
