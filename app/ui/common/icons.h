// The app's icons and brand mark, drawn as vectors on a 24-unit grid, so they
// stay sharp at any size and take any colour without image assets.
#pragma once

#include <QColor>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velkin::app {

namespace icons {
// Draws icon `name` into `rect` in `color`; `second` colours the parts drawn on
// a filled shape (the tick of a filled circle). Unknown names draw nothing.
void paint(QPainter& p, const QString& name, const QRectF& rect, const QColor& color, const QColor& second);
bool known(const QString& name);
}  // namespace icons

// An icon for the screens: name, colour, optional second colour.
class VelkinIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(QColor second READ second WRITE setSecond NOTIFY changed)

 public:
  explicit VelkinIcon(QQuickItem* parent = nullptr);
  void paint(QPainter* p) override;

  QString name() const { return name_; }
  void setName(const QString& v);
  QColor color() const { return color_; }
  void setColor(const QColor& v);
  QColor second() const { return second_; }
  void setSecond(const QColor& v);

 signals:
  void changed();

 private:
  QString name_;
  QColor color_ = Qt::black;
  QColor second_ = Qt::white;
};

}  // namespace velkin::app
