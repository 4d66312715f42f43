// The smallest Qt 6 program with one frameless translucent window, built from the same Qt
// as the client: the baseline the client's memory, start-up time and wake-ups are compared
// with (footprint.py). It shows a 360 x 250 rounded panel with one line of text, as the
// client's dialogs do, until it is ended.

#include <QApplication>
#include <QPainter>
#include <QWidget>

namespace {

class Panel : public QWidget {
 public:
  Panel() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Qt translucent baseline"));
    resize(360, 250);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(255, 255, 255, 240));
    painter.setPen(QColor(47, 128, 237));
    painter.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 8, 8);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Quillon"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Panel panel;
  panel.show();
  return app.exec();
}
