// qvtmsg TYPE TEXT: shows a message of the product to the user. With a display
// server in reach it is a message box; otherwise the text goes to standard error and
// to the system log. TYPE is a trace type: 1 or 3 error, 4 warning, 5 information,
// 6 security.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/display_probe.h"
#include "common/io.h"
#include "diag/eventlog.h"
#include "diag/trace.h"
#include "product/compat.h"

#ifdef QVT_HAVE_QT
#include <QApplication>
#include <QMessageBox>
#endif

namespace {

struct TypeInfo {
  const char* word;
  int logType;  // what the system log gets
};

TypeInfo InfoOf(int type) {
  switch (type) {
    case QVT_LOG_TRACE:  // an error the driver's Options ask to show
    case QVT_LOG_ERROR:
      return {"Error", QVT_LOG_ERROR};
    case QVT_LOG_WARNING:
      return {"Warning", QVT_LOG_WARNING};
    case QVT_LOG_SECURITY:
      return {"Security", QVT_LOG_SECURITY};
    case QVT_LOG_INFO:
      return {"Information", QVT_LOG_INFO};
    default:
      return {"Message", QVT_LOG_INFO};
  }
}

#ifdef QVT_HAVE_QT
int ShowBox(int type, const TypeInfo& info, const char* text, int argc, char** argv) {
  QApplication app(argc, argv);
  QMessageBox::Icon icon = type == QVT_LOG_WARNING         ? QMessageBox::Warning
                           : info.logType == QVT_LOG_ERROR ? QMessageBox::Critical
                                                           : QMessageBox::Information;
  QMessageBox box(icon, QString("Compacta - ") + info.word, QString::fromUtf8(text),
                  QMessageBox::Ok);
  box.exec();
  return 0;
}
#endif

constexpr char kUsage[] =
    "Usage: qvtmsg TYPE TEXT\n"
    "  TYPE 1 or 3 error, 4 warning, 5 information, 6 security\n";

}  // namespace

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  // Only the type's place can ask for help (/?, /h, /help, --help): the text may be
  // anything.
  if (argc >= 2 && QVT_HelpRequested(2, argv, nullptr) != 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const int type = std::atoi(argv[1]);
  const char* text = argv[2];
  const TypeInfo info = InfoOf(type);
#ifdef QVT_HAVE_QT
  if (qvt::DisplayServerReachable()) return ShowBox(type, info, text, argc, argv);
#endif
  std::fprintf(stderr, "%s: %s\n", info.word, text);
  if (qvt::RegisterEventSource()) qvt::SendEventEntry(info.logType, text);
  return 0;
}
