// Writes the app's icon (the brand mark on a night-coloured rounded square) as a PNG.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/common/icons.h"

// Takes the output path and the side length in pixels. The exit code is 2 for bad arguments, 1
// when saving fails and 0 on success.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int size = std::atoi(argv[2]);
  // Text that atoi cannot read gives 0, so this range check turns it away too.
  if (size < 16 || size > 1024) return 2;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath square;
  square.addRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
  QLinearGradient night(0, 0, 0, size);
  night.setColorAt(0, QColor("#0B1D18"));
  night.setColorAt(1, QColor("#06120F"));
  p.fillPath(square, night);
  // At size 100 the mark fills 20 to 80 on both axes.
  qreal inset = size * 0.2;
  velkin::app::icons::paint(p, "mark", QRectF(inset, inset, size - 2 * inset, size - 2 * inset), QColor("#4FB89A"),
                            QColor("#4FB89A"));
  // The painter must let go of the image before it is saved.
  p.end();
  return image.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
