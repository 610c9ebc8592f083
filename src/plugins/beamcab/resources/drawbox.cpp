// Draws the cabinet picture of the X-ray box panel (box1.png, 571 x 201 pixels): the tube on
// its vertical rail at the left, the sample stage in the middle, the detector on its rail at
// the right, and the beam between them. The buttons of the panel sit over the picture, so the
// parts are drawn where their buttons are. Not part of the build; to draw the picture again:
//   g++ -std=c++17 -fPIC drawbox.cpp $(pkg-config --cflags --libs Qt6Gui) -o drawbox && ./drawbox box1.png
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

void arrow(QPainter& p, QPointF from, QPointF to)
{
    p.drawLine(from, to);
    QLineF back(to, from);
    QLineF wing1 = back, wing2 = back;
    wing1.setLength(7);
    wing2.setLength(7);
    wing1.setAngle(back.angle() + 25);
    wing2.setAngle(back.angle() - 25);
    p.drawLine(wing1);
    p.drawLine(wing2);
}

void rail(QPainter& p, double x, double top, double bottom)
{
    p.setPen(QPen(QColor(90, 90, 96), 1));
    p.setBrush(QColor(170, 172, 178));
    p.drawRect(QRectF(x - 4, top, 8, bottom - top));
    p.setPen(QPen(QColor(120, 120, 126), 1));
    for (double y = top + 6; y < bottom - 2; y += 8)
        p.drawLine(QPointF(x - 4, y), QPointF(x + 4, y));
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QImage image(571, 201, QImage::Format_ARGB32);
    image.fill(QColor(236, 238, 240));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The cabinet: a lead-lined box seen from the front, its back wall a little higher.
    p.setPen(QPen(QColor(70, 74, 82), 2));
    QLinearGradient wall(0, 0, 0, 201);
    wall.setColorAt(0, QColor(214, 218, 224));
    wall.setColorAt(1, QColor(190, 196, 204));
    p.setBrush(wall);
    p.drawRoundedRect(QRectF(6, 34, 516, 150), 6, 6);
    p.setBrush(QColor(176, 182, 190));
    QPolygonF floor;
    floor << QPointF(70, 150) << QPointF(470, 150) << QPointF(510, 178) << QPointF(30, 178);
    p.drawPolygon(floor);

    // The beam: a cone from the tube's focus to the detector.
    QPolygonF beam;
    beam << QPointF(70, 104) << QPointF(428, 70) << QPointF(428, 140);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 214, 40, 90));
    p.drawPolygon(beam);

    // The tube on its rail (moved up and down by "Rtg - Z").
    rail(p, 44, 52, 172);
    QLinearGradient tube(30, 0, 70, 0);
    tube.setColorAt(0, QColor(120, 70, 40));
    tube.setColorAt(0.5, QColor(200, 130, 80));
    tube.setColorAt(1, QColor(120, 70, 40));
    p.setPen(QPen(QColor(60, 36, 20), 1.5));
    p.setBrush(tube);
    p.drawRoundedRect(QRectF(28, 84, 36, 40), 5, 5);
    p.setBrush(QColor(80, 80, 86));
    p.drawRect(QRectF(62, 98, 8, 12));
    p.setPen(QPen(QColor(40, 40, 48), 2));
    arrow(p, QPointF(44, 80), QPointF(44, 58));
    arrow(p, QPointF(44, 128), QPointF(44, 150));

    // The sample stage: a plate that moves back and front ("X axis") and left and right
    // ("Y axis"), drawn in perspective.
    QPolygonF plate;
    plate << QPointF(180, 112) << QPointF(300, 112) << QPointF(330, 136) << QPointF(150, 136);
    p.setPen(QPen(QColor(50, 60, 80), 1.5));
    p.setBrush(QColor(120, 140, 170));
    p.drawPolygon(plate);
    p.setBrush(QColor(90, 106, 132));
    p.drawRect(QRectF(150, 136, 180, 8));
    p.setBrush(QColor(96, 100, 108));
    p.drawRect(QRectF(232, 144, 16, 20));
    // The sample on its holder, in the beam.
    p.setBrush(QColor(60, 150, 110));
    p.drawRoundedRect(QRectF(228, 84, 24, 36), 3, 3);
    p.setPen(QPen(QColor(40, 40, 48), 2));
    arrow(p, QPointF(214, 124), QPointF(150, 124));  // left
    arrow(p, QPointF(268, 124), QPointF(336, 124));  // right
    arrow(p, QPointF(268, 100), QPointF(306, 30));   // back
    arrow(p, QPointF(212, 146), QPointF(176, 172));  // front

    // The detector on its rail (moved up and down by "Det - Z"), its sensor facing the tube.
    rail(p, 452, 48, 172);
    p.setPen(QPen(QColor(30, 40, 60), 1.5));
    p.setBrush(QColor(60, 70, 90));
    p.drawRoundedRect(QRectF(434, 78, 34, 54), 4, 4);
    p.setBrush(QColor(150, 110, 200));
    p.drawRect(QRectF(428, 88, 6, 34));
    p.setPen(QPen(QColor(40, 40, 48), 2));
    arrow(p, QPointF(452, 74), QPointF(452, 52));
    arrow(p, QPointF(452, 136), QPointF(452, 158));

    // Captions of the three parts.
    QFont font("Sans", 8, QFont::Bold);
    p.setFont(font);
    p.setPen(QColor(40, 44, 52));
    p.drawText(QRectF(56, 40, 80, 14), Qt::AlignLeft, "X-ray tube");
    p.drawText(QRectF(170, 40, 80, 14), Qt::AlignLeft, "Sample");
    p.drawText(QRectF(372, 40, 80, 14), Qt::AlignLeft, "Detector");
    p.end();
    return image.save(argc > 1 ? argv[1] : "box1.png") ? 0 : 1;
}
