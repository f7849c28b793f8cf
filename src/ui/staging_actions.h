#pragma once
// The Add and Check segments of the ball: numbered editor windows for capturing notes, and
// the CheckBoard that lists the staging records, edits and soft-deletes them and has the
// model summarise them. The records live in the core's store.
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

#include "app/core_services.h"
#include "storage/storage.h"

class QListWidgetItem;

namespace lumora::ui {

class BaseFloatingBall;
class ScrollableTooltipList;

class StagingActions : public QObject {
    Q_OBJECT
  public:
    // `ball` parents the CheckBoard and places it; `core` must outlive this object.
    StagingActions(BaseFloatingBall* ball, app::CoreServices& core);
    ~StagingActions() override;

    // Add: a new editor window with the smallest free number; hidden ones leave first.
    void add_log();
    // Check: opens the CheckBoard, or closes it when it is open.
    void check_log();

    // CheckBoard steps.
    void load_list();
    void copy_text(QListWidgetItem* item);
    void mark_selected_deleted();
    void edit_selected();
    void summarize();

    // Editor windows have no Qt parent (they are top-level windows): they are owned here.
    const std::vector<std::unique_ptr<QWidget>>& log_windows() const { return _log_windows; }
    QDialog* board() const { return _board; }
    ScrollableTooltipList* list() const;
    // The records listed, in file order.
    const std::vector<storage::TXTLog>& records() const { return _records; }
    // The last "AI 总结" dialog.
    QDialog* summary_dialog() const { return _summary; }

  private:
    BaseFloatingBall* _ball;
    app::CoreServices& _core;
    std::vector<std::unique_ptr<QWidget>> _log_windows;
    QPointer<QDialog> _board;
    QPointer<ScrollableTooltipList> _list;
    std::vector<storage::TXTLog> _records;
    QPointer<QDialog> _summary;
};

}  // namespace lumora::ui
