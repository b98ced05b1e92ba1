/*
 * Paints 60 ticks in a circle, with every fifth one longer and thicker, and colours them by state:
 * busy comes before on, and on before idle. The busy look depends on the tick's index and not on
 * time, so the picture changes only with a property or the size. Setters that change a value emit
 * `changed()`, which schedules a repaint.
 */
#include "app/ui/connect_button/bezel_painter.h"

#include <cmath>

#include <QPainter>

namespace velkin::app {

namespace {

// Mixes the four channels linearly, alpha included: `t` 0 gives `from` and 1 gives `to`. Keep `t`
// within 0 to 1, or a channel may leave the range `fromRgbF` accepts.
QColor blend(const QColor& from, const QColor& to, double t) {
  return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                          static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                          static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t),
                          static_cast<float>(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

}  // namespace

BezelPainter::BezelPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  QObject::connect(this, &BezelPainter::changed, this, [this] { update(); });
}

double BezelPainter::busyOpacity(int i, bool reduceMotion) {
  if (reduceMotion) return i < 18 ? 1.0 : 0.25;  // the first 30 per cent of the ticks
  // The cube keeps most of the tail faint: tick 0 gets 0.18, tick 30 gets 0.18 + 0.82 * 0.125 =
  // 0.2825, and tick 59 about 0.96.
  double f = i / 60.0;
  return 0.18 + 0.82 * f * f * f;
}

void BezelPainter::paint(QPainter* p) {
  p->setRenderHint(QPainter::Antialiasing);
  double half = std::min(width(), height()) / 2.0;
  QPointF c(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 60; ++i) {
    bool major = i % 5 == 0;
    double inner = half - (major ? 11.0 : 7.0);
    // The round cap reaches half a pen width past this end, 1.1 on a major tick, so the inset of 2
    // keeps it inside the item.
    double outer = half - 2.0;
    QColor color;
    if (busy_) {
      color = kindColor_;
      color.setAlphaF(static_cast<float>(kindColor_.alphaF() * busyOpacity(i, reduceMotion_)));
    } else if (on_) {
      color = kindColor_;
      color.setAlphaF(static_cast<float>(kindColor_.alphaF() * (major ? 0.9 : 0.45)));
    } else {
      color = blend(lineColor_, kindColor_, major ? 0.55 : 0.28);
    }
    // Tick i at i * 6 degrees clockwise from 12 o'clock.
    double a = i * 6.0 * M_PI / 180.0;
    // y grows downwards, hence the minus: tick 0 points to (0, -1), the top, and tick 15 to (1,
    // 0), the right.
    QPointF dir(std::sin(a), -std::cos(a));
    QPen pen(color, major ? 2.2 : 1.4, Qt::SolidLine, Qt::RoundCap);
    p->setPen(pen);
    p->drawLine(c + dir * inner, c + dir * outer);
  }
}

void BezelPainter::setKindColor(const QColor& c) {
  if (c == kindColor_) return;
  kindColor_ = c;
  emit changed();
}
void BezelPainter::setLineColor(const QColor& c) {
  if (c == lineColor_) return;
  lineColor_ = c;
  emit changed();
}
void BezelPainter::setBusy(bool v) {
  if (v == busy_) return;
  busy_ = v;
  emit changed();
}
void BezelPainter::setOn(bool v) {
  if (v == on_) return;
  on_ = v;
  emit changed();
}
void BezelPainter::setReduceMotion(bool v) {
  if (v == reduceMotion_) return;
  reduceMotion_ = v;
  emit changed();
}

}  // namespace velkin::app
