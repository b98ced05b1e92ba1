/*
 * Draws icons from short text recipes and offers them to QML as an item. `icons::paint` looks the
 * name up in a shared table, fits the 24-unit grid into the target rectangle, then parses and
 * draws the shapes in order, so later shapes lie on top of earlier ones. `VelkinIcon` holds a name
 * and two colours. A setter that changes a value emits `changed()`, the connection made in the
 * constructor turns that into `update()`, and Qt later calls `paint()` with the values held at
 * that time.
 */
#include "app/ui/common/icons.h"

#include <QHash>
#include <QPainterPath>
#include <QStringList>

namespace velkin::app {

namespace {

// Each icon is a list of shapes on a 24-unit grid, one shape per ';'-separated
// item. A shape starts with a letter, then numbers:
//   L x y x y ...       a stroked polyline
//   P x y x y ...       a filled polygon
//   C cx cy r           a stroked circle       D cx cy r   a filled circle
//   A cx cy r from span a stroked arc (degrees, counter-clockwise from 3 o'clock)
//   R x y w h r         a stroked rounded rectangle   S x y w h r  filled
//   Q x0 y0 cx cy x y   a stroked quadratic curve
// A shape ending in '!' uses the second colour.
const QHash<QString, QString>& table() {
  // Built on the first call and then shared by `known()` and `paint()`. The order inside an entry
  // matters: "tickCircle" lists its disc first and its tick second, because the reverse would bury
  // the tick.
  static const QHash<QString, QString> t = {
      {"power", "A 12 13 8 120 -300; L 12 3 12 12"},
      {"exclamation", "L 12 5 12 14; D 12 19 1.6"},
      {"padlock", "R 5 11 14 10 2.5; L 8 11 8 8; A 12 8 4 180 -180; L 16 8 16 11; D 12 16 1.5"},
      {"place", "A 12 10 6.5 -40 260; L 7.1 14.2 12 21 16.9 14.2; C 12 10 2.3"},
      {"placeFilled", "P 12 21 6.4 13.8 5.5 10 6.6 6.4 9.6 3.9 12 3.4 14.4 3.9 17.4 6.4 18.5 10 17.6 13.8; D 12 10 2.6!"},
      {"gear", "C 12 12 3; A 12 12 7.5 0 360; L 12 2.5 12 4.5; L 12 19.5 12 21.5; L 2.5 12 4.5 12; L 19.5 12 21.5 12; "
               "L 5.3 5.3 6.7 6.7; L 17.3 17.3 18.7 18.7; L 5.3 18.7 6.7 17.3; L 17.3 6.7 18.7 5.3"},
      {"gearFilled", "D 12 12 8; L 12 2 12 5; L 12 19 12 22; L 2 12 5 12; L 19 12 22 12; L 4.9 4.9 7 7; L 17 17 19.1 19.1; "
                     "L 4.9 19.1 7 17; L 17 7 19.1 4.9; D 12 12 3!"},
      {"globe", "C 12 12 9; L 3 12 21 12; Q 12 3 7.5 12 12 21; Q 12 3 16.5 12 12 21; Q 4.5 7.5 12 9 19.5 7.5; "
                "Q 4.5 16.5 12 15 19.5 16.5"},
      {"chevron", "L 9 6 15 12 9 18"},
      {"back", "L 15 6 9 12 15 18"},
      {"external", "L 17 13 17 19 5 19 5 7 11 7; L 11 13 19 5; L 14 5 19 5 19 10"},
      {"info", "C 12 12 9; L 12 11 12 16.5; D 12 7.8 1.3"},
      {"shield", "L 5 11 5 6 12 3 19 6 19 11; Q 19 11 19 17.5 12 21; Q 12 21 5 17.5 5 11"},
      {"calendarTick", "R 4 5.5 16 15 2.5; L 8 3 8 7; L 16 3 16 7; L 4 10 20 10; L 9 15 11.2 17.2 15.5 13"},
      {"errorOutline", "C 12 12 9; L 12 7 12 13; D 12 16.5 1.3"},
      {"megaphone", "P 4 10 13 6 13 18 4 14; L 13 6 19 3 19 21 13 18; L 6 14 7.5 20 10 20 9 15"},
      {"plane", "P 2.5 13 5 12 8.5 13.5 16.5 9.5 19.5 8.6 21 9.6 20.3 11.2 8.5 17 5.5 15.8; L 3 20.5 21 20.5"},
      {"bolt", "P 13 2 4.5 13.5 11 13.5 10 22 19.5 10 13 10"},
      {"tickCircle", "D 12 12 10; L 7.5 12.3 10.5 15.3 16.5 9.3!"},
      {"tickOutline", "C 12 12 9; L 8 12.3 10.7 15 16 9.6"},
      {"circle", "C 12 12 9"},
      {"wifiOff", "A 12 20 14 55 70; A 12 20 9.5 50 80; A 12 20 5 45 90; D 12 20 1.5; L 3 3 21 21"},
      {"altRoute", "L 12 21 12 13; Q 12 13 12 8 6 5; Q 12 13 12 8 18 5; L 6 9 6 5 10 5; L 14 5 18 5 18 9"},
      {"copy", "R 8 8 12 13 2; L 16 5 16 3 4 3 4 16 6 16"},
      {"search", "C 10.5 10.5 6.5; L 15.5 15.5 20.5 20.5"},
      {"clipboard", "R 5 4.5 14 17 2; R 9 3 6 3.5 1; L 8.5 11 15.5 11; L 8.5 15 13.5 15"},
      {"update", "A 12 12 8 90 -300; L 12 1.5 12 4 14.5 4; L 12 8.5 12 15.5; L 9 12.5 12 15.5 15 12.5"},
      {"close", "L 6 6 18 18; L 18 6 6 18"},
      {"updown", "L 8 10 12 6 16 10; L 8 14 12 18 16 14"},
      {"mark", "P 2.5 4 8.6 4 12 13.2 15.4 4 21.5 4 13.6 21 10.4 21; D 12 4.6 2.1"},
  };
  return t;
}

// Reading stops at the first part that is not a number, with `ok` false and the numbers so far
// returned. An empty text gives an empty list with `ok` true, so the caller has to check the count
// as well.
QList<qreal> numbers(const QString& s, bool& ok) {
  QList<qreal> out;
  ok = true;
  // The text after the shape's letter begins with a space. Without skipping empty parts, that
  // space would yield an empty part, which fails to parse and would drop the shape.
  for (const QString& part : s.split(' ', Qt::SkipEmptyParts)) {
    bool one = false;
    qreal v = part.toDouble(&one);
    if (!one) {
      ok = false;
      return out;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

bool icons::known(const QString& name) { return table().contains(name); }

void icons::paint(QPainter& p, const QString& name, const QRectF& rect, const QColor& color, const QColor& second) {
  auto it = table().constFind(name);
  // Returns before `save()`, so the painter's save and restore calls stay paired. `isEmpty()` also
  // covers negative widths and heights.
  if (it == table().constEnd() || rect.isEmpty()) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The shorter side sets the scale and the drawing is centred on the longer one. For a 100 by 48
  // rectangle at the origin the scale is 2 and the shift is (50 - 24, 24 - 24) = (26, 0), so the
  // grid covers x from 26 to 74.
  qreal scale = std::min(rect.width(), rect.height()) / 24.0;
  p.translate(rect.center().x() - 12 * scale, rect.center().y() - 12 * scale);
  // Must follow the translation: the shift is in the caller's units and would be multiplied by the
  // scale if the two were swapped.
  p.scale(scale, scale);
  for (QString shape : it->split(';', Qt::SkipEmptyParts)) {
    // Items after the first start with a space. Trimming puts the letter at index 0 and a '!' at
    // the very end, where the next steps look for them.
    shape = shape.trimmed();
    bool alt = shape.endsWith('!');
    // A '!' left in place would stick to the last number, as in "2.6!", and make the parse fail.
    if (alt) shape.chop(1);
    QColor c = alt ? second : color;
    // The width is in grid units and grows with the scale: 2 units become 4 pixels at scale 2.
    QPen pen(c, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    QChar kind = shape.at(0);
    bool ok = false;
    QList<qreal> n = numbers(shape.mid(1), ok);
    // Drops this one shape and goes on with the rest of the icon. The `continue` statements inside
    // the switch do the same, as they act on the loop.
    if (!ok) continue;
    QPainterPath path;
    bool fill = false;
    switch (kind.toLatin1()) {
      case 'L':
      case 'P':
        if (n.size() < 4) continue;
        path.moveTo(n[0], n[1]);
        // The bound `i + 1` ignores a last x that has no y.
        for (int i = 2; i + 1 < n.size(); i += 2) path.lineTo(n[i], n[i + 1]);
        fill = kind == 'P';
        if (fill) path.closeSubpath();
        break;
      case 'C':
      case 'D':
        if (n.size() < 3) continue;
        path.addEllipse(QPointF(n[0], n[1]), n[2], n[2]);
        fill = kind == 'D';
        break;
      case 'A':
        if (n.size() < 5) continue;
        // Moving to the start of the arc first avoids a line from the path's origin to it. In
        // "place" the arc runs from -40 through 260 degrees to 220, leaving 100 degrees open at
        // the bottom, where the polyline forms the tip.
        path.arcMoveTo(QRectF(n[0] - n[2], n[1] - n[2], 2 * n[2], 2 * n[2]), n[3]);
        path.arcTo(QRectF(n[0] - n[2], n[1] - n[2], 2 * n[2], 2 * n[2]), n[3], n[4]);
        break;
      case 'R':
      case 'S':
        if (n.size() < 5) continue;
        path.addRoundedRect(QRectF(n[0], n[1], n[2], n[3]), n[4], n[4]);
        fill = kind == 'S';
        break;
      case 'Q':
        if (n.size() < 6) continue;
        path.moveTo(n[0], n[1]);
        path.quadTo(n[2], n[3], n[4], n[5]);
        break;
      default:
        continue;
    }
    if (fill) {
      p.fillPath(path, c);
    } else {
      p.strokePath(path, pen);
    }
  }
  // Gives the caller's painter back its former transform and render hints.
  p.restore();
}

VelkinIcon::VelkinIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  QObject::connect(this, &VelkinIcon::changed, this, [this] { update(); });
}

void VelkinIcon::paint(QPainter* p) { icons::paint(*p, name_, boundingRect(), color_, second_); }

void VelkinIcon::setName(const QString& v) {
  // Setting an equal value stops here, so it causes neither a signal nor a repaint. The colour
  // setters follow the same rule.
  if (v == name_) return;
  name_ = v;
  emit changed();
}

void VelkinIcon::setColor(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  emit changed();
}

void VelkinIcon::setSecond(const QColor& v) {
  if (v == second_) return;
  second_ = v;
  emit changed();
}

}  // namespace velkin::app
