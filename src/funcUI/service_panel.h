#pragma once
// What the service panels beside the ball (Eudic, Bilibili) have in common: the status dot, the
// fade-in on show, tips through the ball's tray, and their calls to the service run as jobs that
// a closed panel cancels, so a late answer is dropped and no running worker is ever destroyed.
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

#include "app/job_runner.h"

class QLabel;
class QUrl;
class QWidget;

namespace lumora::ui {

// A balloon message on the ball's tray (title, text, milliseconds).
using TrayTip = std::function<void(const QString&, const QString&, int)>;

namespace panel_colours {
inline const QString kIdle = QStringLiteral("#555");
inline const QString kBusy = QStringLiteral("#f9e2af");
inline const QString kOk = QStringLiteral("#a6e3a1");
inline const QString kOff = QStringLiteral("#f38ba8");
}  // namespace panel_colours

// Paints the round status dot (its fixed size gives the radius).
void paint_status_dot(QLabel* dot, const QString& colour);

// Window opacity from 0 to 1 over 200 ms.
void fade_in(QWidget* window);

// Opens a web address in the default browser (tests record it instead, see set_link_opener).
void open_link(const QUrl& url);
// Replaces how links are opened; an empty function restores the default browser.
void set_link_opener(std::function<void(const QUrl&)> opener);

// The jobs of one panel. Outcomes reach `done` on the UI thread unless the panel (the receiver)
// has gone or cancel_all() came first.
class PanelJobs {
  public:
    using Done = std::function<void(bool ok, const QVariant& value, const QString& error)>;

    // `jobs` must outlive the panel; null: the panel runs its own.
    PanelJobs(QObject* receiver, app::JobRunner* jobs);
    ~PanelJobs();
    PanelJobs(const PanelJobs&) = delete;
    PanelJobs& operator=(const PanelJobs&) = delete;

    // False when the runner takes no more work (the program is leaving).
    bool start(app::JobTask task, Done done);
    void cancel_all();
    // Jobs started and not yet answered.
    int running() const { return static_cast<int>(_running.size()); }

  private:
    QObject* _receiver;
    std::unique_ptr<app::ThreadJobRunner> _own;
    app::JobRunner* _jobs;
    std::vector<app::JobId> _running;
};

}  // namespace lumora::ui
