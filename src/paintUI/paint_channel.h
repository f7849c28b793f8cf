#pragma once
// The paint process's end of the line protocol: batches read from its input go onto the
// window's command queue, capture requests are answered, completion notices are written out.
// End of input (the main process closed its end or ended) closes the program.
#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <string>

#include "utilities/paint_protocol.h"

namespace lumora::paint {

class PaintApp;

class PaintChannel : public QObject {
    Q_OBJECT
  public:
    // Reads `in_fd`, writes `out_fd`; neither is closed here.
    PaintChannel(int in_fd, int out_fd, std::shared_ptr<CommandQueue> queue, QObject* parent = nullptr);
    void set_app(PaintApp* app) { app_ = app; }
    // Writes one line to the main process; false when it cannot be written.
    bool send(const std::string& line);
    // Handles one input line (the reader's step, on its own for tests).
    void handle_line(const std::string& line);

  signals:
    void input_closed();

  private:
    void on_readable();

    int in_fd_;
    int out_fd_;
    std::shared_ptr<CommandQueue> queue_;
    PaintApp* app_ = nullptr;
    LineSplitter splitter_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace lumora::paint
