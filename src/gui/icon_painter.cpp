/*
 * Paints the program's icons from code, with no picture files read. paint_icon looks a name up in
 * one table, prepares a transparent square image and scales the painter so that 64 canvas units
 * fill it, then hands the painter to the function found. Each drawing function sets the pens and
 * brushes it needs itself, because the painter keeps them from one call to the next. Later shapes
 * cover earlier ones, so the order of calls within a function is part of the picture. The
 * functions keep no state between icons, and the table is built once, on first use.
 */
#include "gui/icon_painter.h"

#include <cmath>
#include <functional>
#include <map>

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace korvex {
namespace {

// Toolbar glyphs are one neutral grey that reads on both the light and the dark background.
const QColor GLYPH(0x6b, 0x72, 0x80);

QPen glyph_pen(qreal width) {
  QPen pen(GLYPH, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Every painter works on a 64 by 64 canvas; the caller scales it.
void draw_close(QPainter& p) {
  p.setPen(glyph_pen(6));
  p.drawLine(QPointF(18, 18), QPointF(46, 46));
  p.drawLine(QPointF(46, 18), QPointF(18, 46));
}

void draw_clear(QPainter& p) {
  // A waste bin: lid with handle, tapered body with three ribs.
  p.setPen(glyph_pen(4.5));
  // A brush would also fill the open body path, since filling closes a path implicitly.
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(12, 17), QPointF(52, 17));
  p.drawRoundedRect(QRectF(25, 9, 14, 8), 2, 2);
  QPainterPath body;
  // The body starts and ends on the lid line at y 17 and is left open there, because the lid
  // already draws that edge.
  body.moveTo(17, 17);
  body.lineTo(20, 53);
  body.quadTo(20.5, 56, 24, 56);
  body.lineTo(40, 56);
  body.quadTo(43.5, 56, 44, 53);
  body.lineTo(47, 17);
  p.drawPath(body);
  p.setPen(glyph_pen(3.5));
  // The outer ribs lean inwards by one unit, 27 to 28 and 37 to 36, to follow the taper of the
  // sides.
  p.drawLine(QPointF(27, 26), QPointF(28, 47));
  p.drawLine(QPointF(32, 26), QPointF(32, 47));
  p.drawLine(QPointF(37, 26), QPointF(36, 47));
}

void draw_compact(QPainter& p) {
  // Two arrows pressing towards a middle line.
  p.setPen(glyph_pen(4.5));
  p.drawLine(QPointF(12, 32), QPointF(52, 32));
  // The arrow tips stop at y 24 and y 40, eight units either side of the middle line, so the round
  // caps do not run into it.
  p.drawLine(QPointF(32, 6), QPointF(32, 24));
  p.drawLine(QPointF(23, 15), QPointF(32, 24));
  p.drawLine(QPointF(41, 15), QPointF(32, 24));
  p.drawLine(QPointF(32, 58), QPointF(32, 40));
  p.drawLine(QPointF(23, 49), QPointF(32, 40));
  p.drawLine(QPointF(41, 49), QPointF(32, 40));
}

void draw_history(QPainter& p) {
  // A clock face whose rim turns back on itself as an arrow: going back in time.
  p.setPen(glyph_pen(4.5));
  p.setBrush(Qt::NoBrush);
  QPainterPath rim;
  // Angles are in degrees, counter-clockwise from three o'clock, and a negative sweep goes
  // clockwise. The rim starts at 200, left and a little below the centre, and ends at 200 - 320 =
  // -120, which leaves a gap of 40 degrees at the lower left.
  rim.arcMoveTo(QRectF(10, 10, 44, 44), 200);
  rim.arcTo(QRectF(10, 10, 44, 44), 200, -320);
  p.drawPath(rim);
  // The arrowhead hangs on the start of the rim, about (11.3, 39.5), so it follows if the start
  // angle changes.
  const QPointF tail = rim.pointAtPercent(0);
  p.drawLine(tail, tail + QPointF(-1, -11));
  p.drawLine(tail, tail + QPointF(10, -3));
  p.drawLine(QPointF(32, 32), QPointF(32, 20));
  p.drawLine(QPointF(32, 32), QPointF(41, 38));
}

void draw_new_chat(QPainter& p) {
  // A speech bubble with a plus inside.
  p.setPen(glyph_pen(4.5));
  p.setBrush(Qt::NoBrush);
  QPainterPath bubble;
  bubble.moveTo(16, 10);
  bubble.lineTo(48, 10);
  bubble.quadTo(56, 10, 56, 18);
  bubble.lineTo(56, 38);
  bubble.quadTo(56, 46, 48, 46);
  // The tail leaves the lower edge at x 28, drops to (16, 56) and comes back at x 17, just before
  // the rounded lower left corner.
  bubble.lineTo(28, 46);
  bubble.lineTo(16, 56);
  bubble.lineTo(17, 46);
  bubble.quadTo(8, 46, 8, 38);
  bubble.lineTo(8, 18);
  bubble.quadTo(8, 10, 16, 10);
  p.drawPath(bubble);
  p.drawLine(QPointF(32, 18), QPointF(32, 38));
  p.drawLine(QPointF(22, 28), QPointF(42, 28));
}

void draw_settings(QPainter& p) {
  // A gear: eight teeth around a ring.
  QPainterPath gear;
  const int teeth = 8;
  const QPointF c(32, 32);
  // Four points make one tooth: the first two lie on radius 27, the next two on radius 20. Points
  // are 360 / 32 = 11.25 degrees apart, counted from the top and shifted by half a step, so points
  // 0 and 1 lie at about -84.4 and -73.1 degrees.
  for (int i = 0; i < teeth * 4; ++i) {
    const double angle = (i / double(teeth * 4)) * 2 * M_PI - M_PI / 2;
    const double r = (i % 4 == 0 || i % 4 == 1) ? 27 : 20;
    const QPointF pt(c.x() + r * std::cos(angle + M_PI / (teeth * 4)), c.y() + r * std::sin(angle + M_PI / (teeth * 4)));
    if (i == 0)
      gear.moveTo(pt);
    else
      gear.lineTo(pt);
  }
  gear.closeSubpath();
  // The hole is cut out of the shape rather than painted over, so the background shows through it.
  QPainterPath hole;
  hole.addEllipse(c, 8, 8);
  p.setPen(QPen(GLYPH, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(GLYPH);
  p.drawPath(gear.subtracted(hole));
}

void draw_sun(QPainter& p) {
  const QColor sun(0xf5, 0xa6, 0x23);
  p.setPen(Qt::NoPen);
  p.setBrush(sun);
  p.drawEllipse(QPointF(32, 32), 12, 12);
  QPen ray(sun, 5);
  ray.setCapStyle(Qt::RoundCap);
  p.setPen(ray);
  // Eight rays, 45 degrees apart. They start 19 units from the centre; with the round cap of 2.5
  // that leaves 4.5 units of air around the disc of radius 12.
  for (int i = 0; i < 8; ++i) {
    const double a = i * M_PI / 4;
    p.drawLine(QPointF(32 + 19 * std::cos(a), 32 + 19 * std::sin(a)), QPointF(32 + 27 * std::cos(a), 32 + 27 * std::sin(a)));
  }
}

void draw_moon(QPainter& p) {
  QPainterPath disc;
  disc.addEllipse(QPointF(30, 34), 24, 24);
  // Subtracting a second circle, up and to the right, leaves the crescent and keeps the bitten
  // part transparent.
  QPainterPath bite;
  bite.addEllipse(QPointF(44, 22), 20, 20);
  QLinearGradient fill(QPointF(10, 10), QPointF(50, 58));
  fill.setColorAt(0, QColor(0x9f, 0xa8, 0xda));
  fill.setColorAt(1, QColor(0x5c, 0x6b, 0xc0));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawPath(disc.subtracted(bite));
  p.setBrush(QColor(0x9f, 0xa8, 0xda));
  p.drawEllipse(QPointF(50, 44), 2.5, 2.5);
  p.drawEllipse(QPointF(42, 54), 1.8, 1.8);
}

// Both flags use this shape as clip and as outline, so the border follows the cut edge exactly.
QPainterPath flag_shape() {
  QPainterPath shape;
  shape.addRoundedRect(QRectF(4, 14, 56, 38), 6, 6);
  return shape;
}

void draw_flag_ru(QPainter& p) {
  p.setClipPath(flag_shape());
  // Each stripe is 38 / 3 = 12.67 units high and painted half a unit longer, so the next one
  // overlaps it and no antialiased seam shows between them. The clip cuts the surplus of the last.
  p.fillRect(QRectF(4, 14, 56, 38 / 3.0 + 0.5), QColor(0xff, 0xff, 0xff));
  p.fillRect(QRectF(4, 14 + 38 / 3.0, 56, 38 / 3.0 + 0.5), QColor(0x1c, 0x57, 0xa5));
  p.fillRect(QRectF(4, 14 + 2 * 38 / 3.0, 56, 38 / 3.0 + 0.5), QColor(0xd5, 0x2b, 0x1e));
  // The clip goes before the outline is drawn, or the outer half of the line would be cut away.
  p.setClipping(false);
  p.setPen(QPen(QColor(0, 0, 0, 60), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawPath(flag_shape());
}

void draw_flag_en(QPainter& p) {
  const QColor blue(0x01, 0x21, 0x69), red(0xc8, 0x10, 0x2e);
  p.setClipPath(flag_shape());
  p.fillRect(QRectF(4, 14, 56, 38), blue);
  // From the back forwards: white diagonals, narrower red ones on them, then the upright cross in
  // white and in red, which covers the middle of the diagonals. The wide line ends that pass the
  // corners are cut by the clip.
  p.setPen(QPen(Qt::white, 9));
  p.drawLine(QPointF(4, 14), QPointF(60, 52));
  p.drawLine(QPointF(60, 14), QPointF(4, 52));
  p.setPen(QPen(red, 3));
  p.drawLine(QPointF(4, 14), QPointF(60, 52));
  p.drawLine(QPointF(60, 14), QPointF(4, 52));
  p.setPen(Qt::NoPen);
  p.fillRect(QRectF(4, 27, 56, 12), Qt::white);
  p.fillRect(QRectF(26, 14, 12, 38), Qt::white);
  p.fillRect(QRectF(4, 29.5, 56, 7), red);
  p.fillRect(QRectF(28.5, 14, 7, 38), red);
  p.setClipping(false);
  p.setPen(QPen(QColor(0, 0, 0, 60), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawPath(flag_shape());
}

void draw_app_icon(QPainter& p) {
  QLinearGradient fill(QPointF(0, 0), QPointF(64, 64));
  fill.setColorAt(0, QColor(0x3b, 0x82, 0xf6));
  fill.setColorAt(1, QColor(0x63, 0x3a, 0xd6));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(3, 3, 58, 58), 14, 14);
  // A "K" made of three strokes, with a spark at its joint.
  QPen stroke(Qt::white, 7.5);
  stroke.setCapStyle(Qt::RoundCap);
  stroke.setJoinStyle(Qt::RoundJoin);
  p.setPen(stroke);
  p.drawLine(QPointF(22, 16), QPointF(22, 48));
  p.drawLine(QPointF(44, 16), QPointF(27, 33));
  p.drawLine(QPointF(29, 33), QPointF(45, 48));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xff, 0xd5, 0x4f));
  p.drawEllipse(QPointF(47, 17), 4, 4);
}

// An empty label gives the plain page with text lines, and the accent is then not used.
void draw_file(QPainter& p, const QColor& accent, const QString& label) {
  // A page with a folded corner and a coloured band naming the format.
  QPainterPath page;
  page.moveTo(14, 6);
  page.lineTo(40, 6);
  page.lineTo(52, 18);
  page.lineTo(52, 56);
  page.quadTo(52, 59, 49, 59);
  page.lineTo(15, 59);
  page.quadTo(12, 59, 12, 56);
  page.lineTo(12, 9);
  page.quadTo(12, 6, 15, 6);
  page.closeSubpath();
  p.setPen(QPen(QColor(0x9c, 0xa3, 0xaf), 2));
  p.setBrush(QColor(0xfa, 0xfa, 0xfb));
  p.drawPath(page);
  // The fold is left open along its diagonal: the fill closes it, and the page outline has already
  // drawn that edge.
  QPainterPath fold;
  fold.moveTo(40, 6);
  fold.lineTo(40, 15);
  fold.quadTo(40, 18, 43, 18);
  fold.lineTo(52, 18);
  p.setBrush(QColor(0xe5, 0xe7, 0xeb));
  p.drawPath(fold);
  if (label.isEmpty()) {
    p.setPen(QPen(QColor(0xb0, 0xb6, 0xc0), 3, Qt::SolidLine, Qt::RoundCap));
    // The last line stops at 36 instead of 44, like the end of a paragraph.
    for (int y : {28, 36, 44}) p.drawLine(QPointF(20, y), QPointF(y == 44 ? 36 : 44, y));
    return;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(accent);
  p.drawRoundedRect(QRectF(6, 32, 40, 18), 3, 3);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setBold(true);
  // A pixel size on the 64 unit canvas grows with the icon and does not depend on the screen's
  // resolution. Labels of four letters, such as DOCX, take 10 so that they fit the 40 unit band;
  // CSV takes 12.
  font.setPixelSize(label.size() > 3 ? 10 : 12);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRectF(6, 32, 40, 18), Qt::AlignCenter, label);
}

using Painter = std::function<void(QPainter&)>;

// The names match ICON_NAMES in icons.cpp, so an icon added here belongs in that list as well.
const std::map<std::string, Painter>& painters() {
  static const std::map<std::string, Painter> table = {
      {"app_icon", draw_app_icon},
      {"clear", draw_clear},
      {"close", draw_close},
      {"compact", draw_compact},
      {"file_csv", [](QPainter& p) { draw_file(p, QColor(0x0f, 0x9d, 0x8a), QStringLiteral("CSV")); }},
      {"file_docx", [](QPainter& p) { draw_file(p, QColor(0x2b, 0x57, 0x9a), QStringLiteral("DOCX")); }},
      {"file_generic", [](QPainter& p) { draw_file(p, {}, {}); }},
      {"file_html", [](QPainter& p) { draw_file(p, QColor(0xe3, 0x4f, 0x26), QStringLiteral("HTML")); }},
      {"file_js", [](QPainter& p) { draw_file(p, QColor(0xd4, 0xa0, 0x17), QStringLiteral("JS")); }},
      {"file_json", [](QPainter& p) { draw_file(p, QColor(0x7b, 0x4f, 0xc9), QStringLiteral("JSON")); }},
      {"file_pdf", [](QPainter& p) { draw_file(p, QColor(0xd9, 0x30, 0x25), QStringLiteral("PDF")); }},
      {"file_py", [](QPainter& p) { draw_file(p, QColor(0x36, 0x70, 0xa0), QStringLiteral("PY")); }},
      {"file_txt", [](QPainter& p) { draw_file(p, QColor(0x6b, 0x72, 0x80), QStringLiteral("TXT")); }},
      {"file_xlsx", [](QPainter& p) { draw_file(p, QColor(0x21, 0x73, 0x46), QStringLiteral("XLSX")); }},
      {"file_zip", [](QPainter& p) { draw_file(p, QColor(0x8d, 0x6e, 0x4a), QStringLiteral("ZIP")); }},
      {"flag_en", draw_flag_en},
      {"flag_ru", draw_flag_ru},
      {"history", draw_history},
      {"moon", draw_moon},
      {"new_chat", draw_new_chat},
      {"settings", draw_settings},
      {"sun", draw_sun},
  };
  return table;
}

}  // namespace

QImage paint_icon(const std::string& name, int size) {
  const auto it = painters().find(name);
  if (it == painters().end() || size <= 0) return {};
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it must be cleared before anything is painted.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // The drawing functions keep working in 64 units: at size 32 the factor is 0.5 and a line to x
  // 46 ends at pixel 23.
  painter.scale(size / 64.0, size / 64.0);
  it->second(painter);
  // The painter lets go of the image before it is handed to the caller.
  painter.end();
  return image;
}

}  // namespace korvex
