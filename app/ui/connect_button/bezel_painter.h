// The ring of 60 ticks around the connect button. It paints one still ring; the
// busy spin turns the whole item (its tail of brightening ticks turns with it),
// so spinning costs no repaint.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace velkin::app {

class BezelPainter : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor kindColor MEMBER kindColor_ WRITE setKindColor NOTIFY changed)
  Q_PROPERTY(QColor lineColor MEMBER lineColor_ WRITE setLineColor NOTIFY changed)
  Q_PROPERTY(bool busy MEMBER busy_ WRITE setBusy NOTIFY changed)
  Q_PROPERTY(bool on MEMBER on_ WRITE setOn NOTIFY changed)
  Q_PROPERTY(bool reduceMotion MEMBER reduceMotion_ WRITE setReduceMotion NOTIFY changed)

 public:
  explicit BezelPainter(QQuickItem* parent = nullptr);
  void paint(QPainter* p) override;

  // The opacity of tick i (of 60) while busy: a tail that brightens towards its head.
  static double busyOpacity(int i, bool reduceMotion);

  void setKindColor(const QColor& c);
  void setLineColor(const QColor& c);
  void setBusy(bool v);
  void setOn(bool v);
  void setReduceMotion(bool v);

 signals:
  void changed();

 private:
  QColor kindColor_ = Qt::green;
  QColor lineColor_ = Qt::gray;
  bool busy_ = false;
  bool on_ = false;
  bool reduceMotion_ = false;
};

}  // namespace velkin::app
