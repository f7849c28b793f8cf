/*
 * Turns reads from the input descriptor into lines and dispatches each parsed line: a batch goes
 * onto the shared queue and the app is told to take it at once, a capture request gets a reply
 * line written back, and an unrecognised line is only logged. The socket notifier drives reads
 * from the event loop, and an end of input or a hard read error disables it and emits
 * input_closed.
 */
#include "paintUI/paint_channel.h"

#include <unistd.h>

#include <QLoggingCategory>
#include <cerrno>

#include "paintUI/paint_app.h"

Q_LOGGING_CATEGORY(lcPaintChannel, "paint_util")

namespace lumora::paint {

PaintChannel::PaintChannel(int in_fd, int out_fd, std::shared_ptr<CommandQueue> queue, QObject* parent)
    : QObject(parent), in_fd_(in_fd), out_fd_(out_fd), queue_(std::move(queue)) {
    notifier_ = std::make_unique<QSocketNotifier>(in_fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { on_readable(); });
}

void PaintChannel::on_readable() {
    char chunk[65536];
    const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    // An interrupted or would-block read is not the end of input; the notifier fires again later.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        notifier_->setEnabled(false);
        emit input_closed();
        return;
    }
    for (const auto& line : splitter_.feed(chunk, static_cast<std::size_t>(n))) handle_line(line);
}

void PaintChannel::handle_line(const std::string& line) {
    const PaintInput in = parse_input_line(line);
    switch (in.kind) {
        case PaintInput::Kind::Batch:
            queue_->put_many(in.items);
            if (app_) app_->take_batch_now();
            break;
        case PaintInput::Kind::Capture: {
            // Without an app the capture still gets a failure reply, so every capture request is
            // answered.
            const auto [ok, error] =
                app_ ? app_->capture_canvas(in.path) : std::pair<bool, std::string>{false, "画布未初始化"};
            send(capture_reply_line(in.path, ok, error));
            break;
        }
        case PaintInput::Kind::Invalid:
            qCWarning(lcPaintChannel).noquote()
                << QStringLiteral("无法识别的指令行: %1").arg(QString::fromStdString(in.error));
            break;
    }
}

bool PaintChannel::send(const std::string& line) {
    std::size_t done = 0;
    // Loops because write may take only part of the line; EINTR retries, while any other error or
    // a zero-byte write gives false.
    while (done < line.size()) {
        const ssize_t n = ::write(out_fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace lumora::paint
