// The real message boxes and dialogs of the seam: their width and where they open.
#include "ui/dialog_seam.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QFontMetrics>
#include <QMessageBox>

using namespace lumora::ui;

namespace {

// For its lifetime, installs a placer keyed on the address of its own owner field; the destructor
// clears it with the same key. Each call records the frame size asked for and returns the fixed
// point. The lambda captures this, so a Placer must stay where it was built.
struct Placer {
    int owner = 0;
    std::vector<QSize> asked;
    explicit Placer(QPoint at) {
        set_dialog_placer(&owner, [this, at](QSize frame) {
            asked.push_back(frame);
            return std::optional<QPoint>(at);
        });
    }
    ~Placer() { clear_dialog_placer(&owner); }
};

}  // namespace

TEST(DialogSeam, MessageBoxKeepsItsTitleWholeAndOpensWhereThePlacerSays) {
    Placer placer(QPoint(123, 77));
    const QString title = QStringLiteral("已存入知识库的卡片");
    auto box = dialogs::make_box(nullptr, QMessageBox::Information, title, QStringLiteral("好"),
                                 QMessageBox::Ok, QMessageBox::Ok);
    // Title and text are shown as plain text, never as rich text.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    box->show();
    EXPECT_EQ(box->pos(), QPoint(123, 77));
    ASSERT_FALSE(placer.asked.empty());
    // The size the placer was last asked with is at least the shown width, so the box is placed
    // only after it has its final size.
    EXPECT_GE(placer.asked.back().width(), box->width()) << "asked with its final size";
    QFont bold = box->font();
    bold.setBold(true);
    // The box is widened until a bold rendering of the title fits with 100 pixels to spare.
    EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(title) + 100);
    box->hide();
}

TEST(DialogSeam, OnlyTheInstallerTakesThePlacerAway) {
    Placer placer(QPoint(5, 6));
    int stranger = 0;
    // Clearing with a key that did not install the placer leaves it in place, as place() below
    // shows.
    clear_dialog_placer(&stranger);
    QDialog d;
    d.resize(200, 100);
    dialogs::place(&d);
    EXPECT_EQ(d.pos(), QPoint(5, 6));
    // Frameless windows are asked at their own size, framed ones with room for the frame.
    QWidget bare(nullptr, Qt::FramelessWindowHint);
    bare.resize(200, 100);
    EXPECT_EQ(dialogs::expected_frame_size(&bare), QSize(200, 100));
    // A framed dialog is asked with room for its frame, so the height is more than its 100 pixels.
    EXPECT_GT(dialogs::expected_frame_size(&d).height(), 100);
}
