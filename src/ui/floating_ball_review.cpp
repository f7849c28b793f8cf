// Knowledge review: the "知识闪卡" entry of the 复习 menu.
#include "funcUI/dialog_seam.h"
#include "ui/floating_ball.h"
#include "ui/review_dialog.h"

namespace lumora::ui {

void FloatingBall::action_review() {
    if (!_fsrs_available) {
        dialogs::warn(
            this, QStringLiteral("提示"),
            QStringLiteral(
                "FSRS 复习组件缺失，无法打开知识复习。\n请检查 FSRS 调度组件是否已随程序一同构建。"));
        return;
    }
    if (_review_dialog) {
        // A review under way on screen is brought forward, never driven by a second dialog.
        // A finished one (showing its summary) or one sent away with Esc (hidden, not
        // closed) gives way to a new review over what is due now.
        if (_review_dialog->isVisible() && !_review_dialog->at_summary()) {
            _review_dialog->raise();
            _review_dialog->activateWindow();
            return;
        }
        _review_dialog->close();
        _review_dialog = nullptr;
    }
    auto* dialog = new KnowledgeReviewDialog(this, *_core);
    _review_dialog = dialog;
    dialog->move(_get_safe_dialog_position(dialog));
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    dialog->begin();
}

}  // namespace lumora::ui
