// Draws the demo's background picture: a dark blue to teal field, a faint
// emblem of rings in the upper half and faint line drawings near the bottom.
// Run once by hand; the PNG it writes is committed under tilewright/src/images.
//
//   make-background tilewright/src/images/KIV_HMI_Blue_Background_NoCar-01.png

#include <cmath>
#include <cstdio>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;

// The field runs diagonally, so a stretched copy can be told from a cropped
// or letterboxed one along both axes.
void draw_field(QPainter &p) {
  QLinearGradient field(0, 0, kWidth, kHeight);
  field.setColorAt(0.0, QColor(8, 20, 58));
  field.setColorAt(0.55, QColor(10, 52, 96));
  field.setColorAt(1.0, QColor(12, 110, 118));
  p.fillRect(0, 0, kWidth, kHeight, field);

  QRadialGradient glow(kWidth / 2.0, kHeight * 0.33, kWidth * 0.6);
  glow.setColorAt(0.0, QColor(60, 140, 190, 40));
  glow.setColorAt(1.0, QColor(60, 140, 190, 0));
  p.fillRect(0, 0, kWidth, kHeight, glow);
}

void draw_emblem(QPainter &p) {
  const QPointF centre(kWidth / 2.0, kHeight * 0.30);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 26), 10));
  p.drawEllipse(centre, 400, 400);
  p.setPen(QPen(QColor(255, 255, 255, 18), 4));
  p.drawEllipse(centre, 330, 330);
  p.drawEllipse(centre, 140, 140);
  // Twelve spokes between the inner and the middle ring.
  for (int i = 0; i < 12; ++i) {
    const double a = i * M_PI / 6.0;
    const QPointF dir(std::cos(a), std::sin(a));
    p.drawLine(centre + dir * 160, centre + dir * 310);
  }
}

// A road running into the distance and the outline of a skyline.
void draw_lines(QPainter &p) {
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(200, 240, 255, 30), 3));
  const double horizon = kHeight - 300;
  p.drawLine(QPointF(0, horizon), QPointF(kWidth, horizon));
  p.drawLine(QPointF(kWidth / 2.0 - 20, horizon), QPointF(120, kHeight));
  p.drawLine(QPointF(kWidth / 2.0 + 20, horizon), QPointF(kWidth - 120, kHeight));
  for (int i = 0; i < 4; ++i) {
    const double y0 = horizon + 30 + i * 60;
    const double y1 = y0 + 30;
    p.drawLine(QPointF(kWidth / 2.0, y0), QPointF(kWidth / 2.0, y1));
  }

  QPainterPath skyline;
  skyline.moveTo(0, horizon - 40);
  const int heights[] = {60, 110, 80, 150, 90, 130, 70, 120, 60, 100, 50};
  const double step = kWidth / 11.0;
  for (int i = 0; i < 11; ++i) {
    skyline.lineTo(i * step, horizon - heights[i]);
    skyline.lineTo((i + 1) * step, horizon - heights[i]);
  }
  skyline.lineTo(kWidth, horizon - 40);
  p.setPen(QPen(QColor(200, 240, 255, 22), 2));
  p.drawPath(skyline);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 1;
  }
  QImage image(kWidth, kHeight, QImage::Format_ARGB32);
  image.fill(Qt::black);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw_field(p);
    draw_emblem(p);
    draw_lines(p);
  }
  // Only the colour was blended: make sure no pixel lets anything through.
  for (int y = 0; y < kHeight; ++y) {
    QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < kWidth; ++x) row[x] |= 0xff000000u;
  }
  // ARGB32 is written as 8-bit RGBA, not interlaced.
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
