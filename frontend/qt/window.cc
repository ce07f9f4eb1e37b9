#include <QApplication>
#include <QTimer>

#include "frontend/front_ends.h"
#include "frontend/qt/artwork.h"
#include "frontend/qt/server_window.h"
#include "frontend/qt/signal_pipe.h"

namespace qvt::frontend {

int RunWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("cpa_s"));
  QApplication::setWindowIcon(AppIcon());
  ServerWindow window;
  window.SetOnClosed([] { QCoreApplication::quit(); });
  // Ctrl-C and a polite kill close the window as its Close button does.
  SignalPipe stops([&window](int) { window.close(); });
  window.show();
  // Opened once shown, so that the engine's first texts reach a visible display.
  QTimer::singleShot(0, &window, [&window] { window.OpenDisplay(); });
  return QApplication::exec() == 0 ? 0 : 1;
}

}  // namespace qvt::frontend
