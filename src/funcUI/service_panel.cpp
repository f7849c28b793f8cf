/*
 * Implements the helpers shared by the service panels: painting the status dot, a fade-in
 * animation, opening links through a replaceable opener, and PanelJobs. PanelJobs wraps a
 * JobRunner, using a ThreadJobRunner of its own when none is given. It records the id of each job
 * it starts and removes that id when the job's outcome arrives. Whatever is still recorded is
 * cancelled on cancel_all or destruction.
 */
#include "funcUI/service_panel.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPropertyAnimation>
#include <QUrl>
#include <QWidget>
#include <algorithm>

namespace lumora::ui {

namespace {

// A function-local static, so open_link and set_link_opener always reach the same object, and it
// is built with the browser default on first use.
std::function<void(const QUrl&)>& link_opener() {
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

}  // namespace

void paint_status_dot(QLabel* dot, const QString& colour) {
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                           .arg(colour)
                           .arg(std::max(1, dot->width() / 2)));
}

void fade_in(QWidget* window) {
    window->setWindowOpacity(0.0);
    // The animation is parented to the window and deletes itself once stopped, so neither a
    // finished fade nor a closed window leaves it behind.
    auto* fade = new QPropertyAnimation(window, "windowOpacity", window);
    fade->setDuration(200);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void open_link(const QUrl& url) {
    link_opener()(url);
}

void set_link_opener(std::function<void(const QUrl&)> opener) {
    link_opener() = opener ? std::move(opener) : [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

PanelJobs::PanelJobs(QObject* receiver, app::JobRunner* jobs) : _receiver(receiver), _jobs(jobs) {
    if (!_jobs) {
        _own = std::make_unique<app::ThreadJobRunner>();
        _jobs = _own.get();
    }
}

PanelJobs::~PanelJobs() {
    cancel_all();
}

bool PanelJobs::start(app::JobTask task, Done done) {
    // The id goes in a shared cell because the callbacks are built before start() returns the id.
    // Both callbacks read *id only when an outcome arrives, which lets finish remove the right
    // entry.
    auto id = std::make_shared<app::JobId>(0);
    const auto finish = [this, id, done](bool ok, const QVariant& value, const QString& error) {
        _running.erase(std::remove(_running.begin(), _running.end(), *id), _running.end());
        done(ok, value, error);
    };
    *id = _jobs->start(
        std::move(task), [finish](const QVariant& v) { finish(true, v, QString()); },
        [finish](const QString& e) { finish(false, QVariant(), e); }, _receiver);
    // An id of 0 means the runner refused the task. Nothing is recorded then, so running() stays
    // unchanged.
    if (*id == 0) return false;
    _running.push_back(*id);
    return true;
}

void PanelJobs::cancel_all() {
    for (const app::JobId id : _running) _jobs->cancel(id);
    _running.clear();
}

}  // namespace lumora::ui
