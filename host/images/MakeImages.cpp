// MakeImages: draws NimboTest's pictures at build time, so that every image
// the program carries is the project's own.
//
//   MakeImages <output dir>
//
// writes icon.png (icon 128, 32 x 32), logo.png (bitmap 129, the product
// logo, 72 x 128) and game.png (bitmap 131, a game scene of 256 x 192
// pixels), and the same as the Windows build's resource files: icon.ico,
// logo.bmp and game.bmp. Everything is drawn from fixed numbers: the same
// files on every run.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// The Nimbo cloud: a flat-bottomed cumulus of overlapping circles.
QPainterPath Cloud(qreal x, qreal y, qreal w)
{
    const qreal h = w * 0.55;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill); // the circles overlap: one area, no holes
    path.addEllipse(QRectF(x, y + h * 0.35, w * 0.45, h * 0.6));
    path.addEllipse(QRectF(x + w * 0.18, y + h * 0.05, w * 0.42, h * 0.75));
    path.addEllipse(QRectF(x + w * 0.45, y + h * 0.15, w * 0.38, h * 0.65));
    path.addEllipse(QRectF(x + w * 0.62, y + h * 0.4, w * 0.38, h * 0.55));
    path.addRoundedRect(QRectF(x + w * 0.1, y + h * 0.6, w * 0.8, h * 0.35), h * 0.15, h * 0.15);
    return path.simplified();
}

QImage MakeIcon()
{
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient sky(QPointF(12, 10), 24);
    sky.setColorAt(0, QColor(110, 190, 255));
    sky.setColorAt(1, QColor(25, 80, 170));
    p.setPen(QPen(QColor(15, 45, 110), 1.2));
    p.setBrush(sky);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    p.setPen(QPen(QColor(170, 190, 215), 0.8));
    p.setBrush(Qt::white);
    p.drawPath(Cloud(4, 6, 24));
    QFont font("DejaVu Sans", 1, QFont::Black);
    font.setPixelSize(12);
    p.setFont(font);
    p.setPen(QColor(25, 80, 170));
    p.drawText(QRectF(4, 9, 24, 14), Qt::AlignCenter, "N");
    // A small lightning bolt: a script striking.
    QPainterPath bolt;
    bolt.moveTo(19, 20);
    bolt.lineTo(15, 26);
    bolt.lineTo(18, 26);
    bolt.lineTo(15, 31);
    bolt.lineTo(22, 24);
    bolt.lineTo(19, 24);
    bolt.lineTo(22, 20);
    bolt.closeSubpath();
    p.setPen(QPen(QColor(150, 90, 0), 0.6));
    p.setBrush(QColor(255, 210, 40));
    p.drawPath(bolt);
    return image;
}

// Upright, to stand left of the Run, Stop and Exit buttons that share the
// logo's template rectangle.
QImage MakeLogo()
{
    const int w = 72, h = 128;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, QColor(34, 92, 186));
    sky.setColorAt(1, QColor(130, 194, 250));
    p.fillRect(image.rect(), sky);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 55));
    p.drawPath(Cloud(30, 70, 50));
    p.drawPath(Cloud(-18, 96, 46));
    p.setPen(QPen(QColor(160, 185, 215), 1.2));
    p.setBrush(Qt::white);
    p.drawPath(Cloud(8, 8, 56));

    QPainterPath bolt;
    bolt.moveTo(38, 36);
    bolt.lineTo(30, 50);
    bolt.lineTo(36, 50);
    bolt.lineTo(29, 66);
    bolt.lineTo(46, 46);
    bolt.lineTo(39, 46);
    bolt.lineTo(46, 36);
    bolt.closeSubpath();
    p.setPen(QPen(QColor(160, 100, 0), 1));
    p.setBrush(QColor(255, 214, 48));
    p.drawPath(bolt);

    // The name, with a drop shadow.
    QFont font("DejaVu Sans", 1, QFont::Black);
    font.setPixelSize(17);
    font.setItalic(true);
    QPainterPath name;
    name.addText(0, 0, font, "Nimbo");
    const QRectF rcName = name.boundingRect();
    name.translate((w - rcName.width()) / 2 - rcName.left(), 92);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 20, 60, 110));
    p.drawPath(name.translated(1.5, 1.5));
    QLinearGradient gold(0, 78, 0, 92);
    gold.setColorAt(0, QColor(255, 244, 190));
    gold.setColorAt(1, QColor(255, 190, 40));
    p.setPen(QPen(QColor(120, 70, 0), 0.8));
    p.setBrush(gold);
    p.drawPath(name);

    QFont small("DejaVu Sans", 1, QFont::Bold);
    small.setPixelSize(9);
    p.setFont(small);
    p.setPen(QColor(10, 35, 90));
    p.drawText(QRectF(0, 98, w, 12), Qt::AlignHCenter | Qt::AlignVCenter, "C++ scripts");
    p.drawText(QRectF(0, 109, w, 12), Qt::AlignHCenter | Qt::AlignVCenter, "for games");
    p.end();
    return image;
}

void Tree(QPainter& p, qreal x, qreal ground, qreal s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 70, 35));
    p.drawRect(QRectF(x - 2 * s, ground - 10 * s, 4 * s, 10 * s));
    p.setBrush(QColor(30, 120, 50));
    p.drawEllipse(QPointF(x, ground - 16 * s), 9 * s, 9 * s);
    p.setBrush(QColor(50, 150, 65));
    p.drawEllipse(QPointF(x - 3 * s, ground - 19 * s), 5 * s, 5 * s);
}

void Coin(QPainter& p, qreal x, qreal y)
{
    p.setPen(QPen(QColor(150, 100, 0), 1));
    p.setBrush(QColor(255, 205, 40));
    p.drawEllipse(QPointF(x, y), 4, 5);
    p.setPen(QPen(QColor(255, 245, 180), 1));
    p.drawLine(QPointF(x, y - 2.5), QPointF(x, y + 2.5));
}

// The hero: a small knight with a sword, facing right.
void Hero(QPainter& p, qreal x, qreal ground)
{
    p.setPen(QPen(QColor(20, 20, 40), 1));
    p.setBrush(QColor(40, 60, 150)); // legs
    p.drawRect(QRectF(x - 5, ground - 12, 4, 12));
    p.drawRect(QRectF(x + 1, ground - 12, 4, 12));
    p.setBrush(QColor(200, 40, 40)); // tunic
    p.drawRoundedRect(QRectF(x - 7, ground - 26, 14, 15), 3, 3);
    p.setBrush(QColor(250, 210, 170)); // head
    p.drawEllipse(QPointF(x, ground - 32), 6, 6);
    p.setBrush(QColor(170, 175, 185)); // helmet
    p.drawChord(QRectF(x - 6.5, ground - 39, 13, 12), 0, 180 * 16);
    p.setBrush(QColor(20, 20, 40)); // eye
    p.drawEllipse(QPointF(x + 2.5, ground - 32), 1, 1);
    p.setPen(QPen(QColor(90, 60, 20), 2)); // hilt
    p.drawLine(QPointF(x + 7, ground - 18), QPointF(x + 11, ground - 22));
    p.setPen(QPen(QColor(220, 225, 235), 2.2)); // blade
    p.drawLine(QPointF(x + 11, ground - 22), QPointF(x + 24, ground - 35));
}

// A green slime with big eyes, facing the hero.
void Slime(QPainter& p, qreal x, qreal ground)
{
    QPainterPath body;
    body.moveTo(x - 13, ground);
    body.cubicTo(x - 14, ground - 20, x + 14, ground - 20, x + 13, ground);
    body.closeSubpath();
    p.setPen(QPen(QColor(20, 80, 20), 1));
    p.setBrush(QColor(90, 200, 70));
    p.drawPath(body);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(x - 5, ground - 9), 3.2, 3.8);
    p.drawEllipse(QPointF(x + 3, ground - 9), 3.2, 3.8);
    p.setBrush(QColor(20, 20, 20));
    p.drawEllipse(QPointF(x - 6, ground - 9), 1.5, 2);
    p.drawEllipse(QPointF(x + 2, ground - 9), 1.5, 2);
}

QImage MakeGame()
{
    const int w = 256, h = 192, ground = 150;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, ground);
    sky.setColorAt(0, QColor(70, 140, 230));
    sky.setColorAt(1, QColor(190, 225, 255));
    p.fillRect(QRect(0, 0, w, ground), sky);

    QRadialGradient sun(QPointF(214, 34), 22);
    sun.setColorAt(0, QColor(255, 250, 200));
    sun.setColorAt(0.6, QColor(255, 220, 80));
    sun.setColorAt(1, QColor(255, 220, 80, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(sun);
    p.drawEllipse(QPointF(214, 34), 22, 22);

    p.setBrush(QColor(255, 255, 255, 230));
    p.drawPath(Cloud(18, 14, 56));
    p.drawPath(Cloud(120, 30, 40));

    // Mountains, then two rows of hills.
    QPainterPath mountains;
    mountains.moveTo(0, ground - 40);
    mountains.lineTo(40, ground - 80);
    mountains.lineTo(75, ground - 50);
    mountains.lineTo(120, ground - 95);
    mountains.lineTo(170, ground - 45);
    mountains.lineTo(205, ground - 70);
    mountains.lineTo(256, ground - 35);
    mountains.lineTo(256, ground);
    mountains.lineTo(0, ground);
    mountains.closeSubpath();
    p.setBrush(QColor(120, 130, 170));
    p.drawPath(mountains);
    QPainterPath snow;
    snow.moveTo(106, ground - 81);
    snow.lineTo(120, ground - 95);
    snow.lineTo(134, ground - 81);
    snow.lineTo(127, ground - 84);
    snow.lineTo(120, ground - 79);
    snow.lineTo(113, ground - 84);
    snow.closeSubpath();
    p.setBrush(QColor(245, 248, 255));
    p.drawPath(snow);
    p.setBrush(QColor(95, 170, 80));
    p.drawEllipse(QRectF(-40, ground - 35, 170, 70));
    p.drawEllipse(QRectF(140, ground - 28, 160, 60));
    p.setBrush(QColor(75, 150, 60));
    p.drawEllipse(QRectF(60, ground - 22, 140, 50));

    Tree(p, 30, ground, 1.0);
    Tree(p, 178, ground - 2, 0.8);
    Tree(p, 238, ground, 1.1);

    // The ground: grass over earth with stones.
    p.setBrush(QColor(120, 80, 45));
    p.drawRect(QRect(0, ground, w, h - ground));
    p.setBrush(QColor(60, 160, 60));
    p.drawRect(QRect(0, ground, w, 6));
    p.setBrush(QColor(95, 62, 35));
    for (int i = 0; i < 9; ++i)
        p.drawEllipse(QPointF(14 + i * 29 + (i % 2) * 7, ground + 20 + (i % 3) * 8), 5, 3);

    // Floating platform with coins.
    p.setPen(QPen(QColor(70, 45, 20), 1));
    p.setBrush(QColor(170, 110, 60));
    p.drawRect(QRectF(118, 92, 52, 9));
    p.setPen(QPen(QColor(120, 75, 35), 1));
    for (int x = 131; x < 170; x += 13)
        p.drawLine(QPointF(x, 92), QPointF(x, 101));
    Coin(p, 128, 82);
    Coin(p, 144, 80);
    Coin(p, 160, 82);

    Hero(p, 92, ground);
    Slime(p, 160, ground);

    // The strike: a spark between the sword's tip and the slime.
    p.setPen(QPen(QColor(255, 240, 120), 2));
    p.drawLine(QPointF(120, ground - 34), QPointF(128, ground - 38));
    p.drawLine(QPointF(120, ground - 30), QPointF(129, ground - 28));
    p.drawLine(QPointF(118, ground - 38), QPointF(122, ground - 46));
    p.setPen(QPen(QColor(255, 255, 255), 1));
    QFont font("DejaVu Sans", 1, QFont::Black);
    font.setPixelSize(11);
    QPainterPath hit;
    hit.addText(134, ground - 30, font, "-12");
    p.setPen(QPen(QColor(120, 0, 0), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(hit);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 80, 60));
    p.drawPath(hit);

    // A heart row, top right: the hero's health. The lower-left corner stays
    // calm, for the counter the dialog lays over it.
    for (int i = 0; i < 3; ++i) {
        const qreal x = 8 + i * 14, y = 8;
        QPainterPath heart;
        heart.moveTo(x + 5, y + 10);
        heart.cubicTo(x - 4, y + 3, x + 1, y - 3, x + 5, y + 2);
        heart.cubicTo(x + 9, y - 3, x + 14, y + 3, x + 5, y + 10);
        p.setPen(QPen(QColor(110, 0, 0), 1));
        p.setBrush(i < 2 ? QColor(230, 30, 40) : QColor(250, 250, 250, 120));
        p.drawPath(heart);
    }
    p.end();
    return image;
}

bool Save(const QImage& image, const QDir& dir, const char* name, const char* format = "PNG")
{
    const QString path = dir.filePath(name);
    if (!image.save(path, format)) {
        std::fprintf(stderr, "MakeImages: cannot write %s\n", path.toLocal8Bit().constData());
        return false;
    }
    return true;
}

// A bitmap resource of the Windows build has no alpha: the picture over
// the dialog's face colour, 24 bits per pixel.
QImage Opaque(const QImage& image)
{
    QImage flat(image.size(), QImage::Format_RGB888);
    flat.fill(QColor(240, 240, 240));
    QPainter p(&flat);
    p.drawImage(0, 0, image);
    p.end();
    return flat;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeImages <output dir>\n");
        return 2;
    }
    // Text needs a GUI application; none has a screen at build time.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    QGuiApplication app(qargc, argv);
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(".")) {
        std::fprintf(stderr, "MakeImages: cannot create %s\n", argv[1]);
        return 1;
    }
    const QImage icon = MakeIcon(), logo = MakeLogo(), game = MakeGame();
    const bool bOk = Save(icon, dir, "icon.png") && Save(logo, dir, "logo.png") && Save(game, dir, "game.png") &&
                     Save(icon, dir, "icon.ico", "ICO") && Save(Opaque(logo), dir, "logo.bmp", "BMP") &&
                     Save(Opaque(game), dir, "game.bmp", "BMP");
    return bOk ? 0 : 1;
}
