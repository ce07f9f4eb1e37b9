#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

#include "frontend/front_ends.h"
#include "frontend/qt/artwork.h"
#include "frontend/qt/server_window.h"
#include "frontend/signal_pipe.h"

namespace qvt::frontend {

int RunWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("cpa_s"));
  QApplication::setWindowIcon(AppIcon());
  ServerWindow window;
  window.SetOnClosed([] { QCoreApplication::quit(); });
  // Ctrl-C and a polite kill close the window as its Close button does.
  SignalPipe stops;
  std::unique_ptr<QSocketNotifier> stopped;
  if (stops.ok()) {
    stopped = std::make_unique<QSocketNotifier>(stops.fd(), QSocketNotifier::Read);
    QObject::connect(stopped.get(), &QSocketNotifier::activated, &window, [&] {
      if (stops.Take() != 0) window.close();
    });
  }
  window.show();
  // Opened once shown, so that the engine's first texts reach a visible display.
  QTimer::singleShot(0, &window, [&window] { window.OpenDisplay(); });
  return QApplication::exec() == 0 ? 0 : 1;
}

}  // namespace qvt::frontend
