// The paint program's process: one window fed by the main process over its standard input
// (JSON lines) and answering on its standard output. It leaves when its input ends, which is
// also what happens when the main process ends in any way.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "paintUI/paint_app.h"
#include "paintUI/paint_channel.h"
#include "platform/logging.h"
#include "utilities/paint_protocol.h"

int main(int argc, char** argv) {
    // Standard output carries our answers only: anything a library prints goes to the log instead.
    const int answers = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(2, 1);
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    lumora::logging::install();

    auto queue = std::make_shared<lumora::paint::CommandQueue>();
    lumora::paint::PaintChannel channel(0, answers, queue);
    lumora::paint::PaintApp::Options options;
    options.notify = [&channel](const lumora::json& notice) {
        if (!channel.send(lumora::jsonfile::dump(notice, -1) + "\n"))
            throw std::runtime_error("通知通道已关闭");
    };
    lumora::paint::PaintApp window(queue, options);
    channel.set_app(&window);
    QObject::connect(&channel, &lumora::paint::PaintChannel::input_closed, &app, [] {
        QApplication::quit();
        // A modal dialog's own loop could hold the process; it must not outlive its parent.
        QTimer::singleShot(2000, [] { std::_Exit(0); });
    });
    window.show();
    return app.exec();
}
