#pragma once
// Concentric-circle gradient used as the battery gauge's background.
#include <QColor>
#include <QPainter>
#include <QRect>

namespace ui {

// Fills `rect` shrunk by one pixel with colours[0], then draws circle
// outlines (2-pixel pen) from the rim inwards, so the centre shows
// colours[count - 1] and each band blends into the next band outwards.
// Each channel is raised to `gamma` (1.0 changes nothing). A count below 2
// fills only; a control too small for a band width draws each band in its
// own colour without blending.
void DrawRadialGradient(QPainter& painter, const QRect& rect, const QColor* colours, int count,
                        double gamma = 1.0);

}  // namespace ui
