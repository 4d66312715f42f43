// The baseline of QuillonStartBench: the least a Qt 6 program does to show one translucent
// frameless window of the message dialog's size. It prints the wall-clock time of its first
// paint in milliseconds since the epoch ("painted <ms>") and then waits to be ended.

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <chrono>
#include <cstdio>

namespace {

class Window : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(40, 110, 200, 230));
    if (!painted_) {
      painted_ = true;
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      std::printf("painted %lld\n", static_cast<long long>(now.count()));
      std::fflush(stdout);
    }
  }

 private:
  bool painted_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  Window window;
  window.setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
  window.setAttribute(Qt::WA_TranslucentBackground);
  window.resize(360, 250);
  window.show();
  return QApplication::exec();
}
