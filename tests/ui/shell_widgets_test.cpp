// The shell's small widgets: willingness slider, record preview list, drop indicator, tray.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>

#include "support/test_support.h"
#include "ui/drop_window.h"
#include "ui/tooltip_list.h"
#include "ui/tray.h"
#include "ui/will_slider.h"
#include "ui_test_util.h"

using namespace lumora::ui;
using lumora::test::send_mouse;

namespace {

// All three helpers act on the widget's vertical middle and pass both a local and a global point.
// A press sends b as both the changing button and the held set.
void press_at(QWidget* w, int x, Qt::MouseButton b = Qt::LeftButton) {
    const QPoint p(x, w->height() / 2);
    send_mouse(w, QEvent::MouseButtonPress, p, w->mapToGlobal(p), b, b);
}
// A drag is a move with no changing button but the left one held.
void drag_to(QWidget* w, int x) {
    const QPoint p(x, w->height() / 2);
    send_mouse(w, QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::LeftButton);
}
// A release names b as the changed button and leaves no buttons held.
void release_at(QWidget* w, int x, Qt::MouseButton b = Qt::LeftButton) {
    const QPoint p(x, w->height() / 2);
    send_mouse(w, QEvent::MouseButtonRelease, p, w->mapToGlobal(p), b, Qt::NoButton);
}

}  // namespace

TEST(WillSlider, PressAndDragSetTheValueAnywhere) {
    WillSlider slider;
    slider.setRange(0, 100);
    // Width 228 gives the track 14..214 used by the pure value_at cases, so the pixel-to-value
    // results match those tables.
    slider.resize(228, 50);
    EXPECT_EQ(slider.minimumHeight(), 50);
    EXPECT_EQ(slider.orientation(), Qt::Horizontal);
    QSignalSpy released(&slider, &QSlider::sliderReleased);

    // A press anywhere on the track sets the value there at once, without first hitting the
    // handle.
    press_at(&slider, 114);
    EXPECT_EQ(slider.value(), 50);
    drag_to(&slider, 214);
    EXPECT_EQ(slider.value(), 100);
    // Past the track the value stays at the maximum.
    drag_to(&slider, 500);
    EXPECT_EQ(slider.value(), 100);
    drag_to(&slider, 14);
    EXPECT_EQ(slider.value(), 0);
    // Moves during the drag emit no sliderReleased; only the left release does, once.
    EXPECT_EQ(released.count(), 0);
    release_at(&slider, 14);
    EXPECT_EQ(released.count(), 1);

    // After the release a move without the button changes nothing; a right press does not jump.
    send_mouse(&slider, QEvent::MouseMove, QPoint(200, 25), slider.mapToGlobal(QPoint(200, 25)), Qt::NoButton,
               Qt::NoButton);
    // The right button neither moves the value nor emits a second release.
    press_at(&slider, 200, Qt::RightButton);
    release_at(&slider, 200, Qt::RightButton);
    EXPECT_EQ(slider.value(), 0);
    EXPECT_EQ(released.count(), 1);
}

TEST(WillSlider, HandleColourAtTheTopOfTheRange) {
    WillSlider slider;
    slider.setRange(0, 100);
    slider.resize(228, 50);
    slider.setValue(100);
    // At the top of the range the handle takes the colour slider::handle_color gives for ratio
    // 1.0.
    EXPECT_EQ(slider.handle_color().name(), "#27ae60");
    // Handle centre (214, 25); 9 px above it lies inside the disc, clear of the value text and rim.
    const QColor c = slider.grab().toImage().pixelColor(214, 16);
    EXPECT_TRUE(lumora::test::near_colour(c, QColor("#27ae60"))) << lumora::test::describe(c);
    slider.setValue(0);
    // At 0 the handle centre is at the track start, x 14, and its colour is the red for ratios
    // below 0.2.
    const QColor low = slider.grab().toImage().pixelColor(14, 16);
    EXPECT_TRUE(lumora::test::near_colour(low, QColor("#e74c3c"))) << lumora::test::describe(low);
}

TEST(ScrollableTooltipList, PreviewShowsRecordTextAsTyped) {
    const PreviewRecord record{"<b>标题</b>", "代码", "2024-05-01 08:00:00",
                               "#include <vector>\nint main() {\n    return 0; // a && b\n}"};
    // preview_html escapes the title, so its tags show as text; the fixed labels are followed by
    // tag, time and a rule.
    const QString html = preview_html(record);
    EXPECT_TRUE(
        html.startsWith("<b>标题:</b> &lt;b&gt;标题&lt;/b&gt;<br><b>标签:</b> 代码<br><b>时间:</b> "
                        "2024-05-01 08:00:00<br><hr style='color:#666;'>"));
    QTextDocument doc;
    doc.setHtml(html);
    // Read back as plain text, the body is the record's text unchanged, with angle brackets, &&,
    // line breaks and the four-space indent.
    const QString shown = doc.toPlainText();
    EXPECT_TRUE(shown.contains("标题: <b>标题</b>")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("#include <vector>\nint main() {\n    return 0; // a && b\n}"))
        << shown.toStdString();
}

TEST(ScrollableTooltipList, HoverPreviewsTheRecordUnderThePointer) {
    ScrollableTooltipList list;
    list.resize(300, 200);
    // A record stored as a map with title, tag, create_time and text is read for the preview.
    auto* with_record = new QListWidgetItem("[tag] 第一条", &list);
    with_record->setData(
        Qt::UserRole,
        QVariantMap{
            {"title", "第一条"}, {"tag", "tag"}, {"create_time", "2024-05-01 08:00:00"}, {"text", "a < b"}});
    // This item has no record data, so hovering it gives no preview.
    new QListWidgetItem("no record", &list);
    list.move(50, 50);
    list.show();
    // The popup does not exist until the first hover needs it.
    EXPECT_EQ(list.preview_popup(), nullptr) << "made on first use";

    QWidget* vp = list.viewport();
    const QPoint on_first = list.visualItemRect(with_record).center();
    const QPoint on_second = list.visualItemRect(list.item(1)).center();
    send_mouse(vp, QEvent::MouseMove, on_first, vp->mapToGlobal(on_first), Qt::NoButton, Qt::NoButton);
    ASSERT_NE(list.preview_popup(), nullptr);
    EXPECT_TRUE(list.preview_popup()->isVisible());
    EXPECT_EQ(list.preview_popup()->size(), QSize(300, 200));
    EXPECT_TRUE(list.preview_label()->text().contains("a &lt; b"));
    // The popup sits 15 px right of and 10 px below the pointer, the same offset preview_position
    // uses, and its label holds the escaped text.
    EXPECT_EQ(list.preview_popup()->pos(), vp->mapToGlobal(on_first) + QPoint(15, 10));

    send_mouse(vp, QEvent::MouseMove, on_second, vp->mapToGlobal(on_second), Qt::NoButton, Qt::NoButton);
    // Moving onto an item without a record hides the popup.
    EXPECT_FALSE(list.preview_popup()->isVisible());

    // A right click hides the preview first, then names the item; empty space names nothing.
    send_mouse(vp, QEvent::MouseMove, on_first, vp->mapToGlobal(on_first), Qt::NoButton, Qt::NoButton);
    std::vector<QListWidgetItem*> right;
    QObject::connect(&list, &ScrollableTooltipList::itemRightClicked,
                     [&](QListWidgetItem* item) { right.push_back(item); });
    // A right press on a record hides the preview and then emits itemRightClicked with that item.
    send_mouse(vp, QEvent::MouseButtonPress, on_first, vp->mapToGlobal(on_first), Qt::RightButton,
               Qt::RightButton);
    EXPECT_FALSE(list.preview_popup()->isVisible());
    ASSERT_EQ(right.size(), 1u);
    EXPECT_EQ(right[0], with_record);
    const QPoint empty(10, 190);
    // Empty space below the items emits nothing, so the count stays at one.
    send_mouse(vp, QEvent::MouseButtonPress, empty, vp->mapToGlobal(empty), Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(right.size(), 1u);
}

TEST(ScrollableTooltipList, WheelScrollsTheVisiblePreviewNotTheList) {
    ScrollableTooltipList list;
    list.resize(300, 100);
    QStringList lines;
    // 200 lines make the preview tall enough for a 120 px scroll.
    for (int i = 0; i < 200; ++i) lines << QString("第 %1 行").arg(i);
    for (int i = 0; i < 30; ++i) {
        auto* item = new QListWidgetItem(QString("item %1").arg(i), &list);
        // These records are stored as PreviewRecord values rather than maps; both forms are read.
        item->setData(Qt::UserRole, QVariant::fromValue(PreviewRecord{"t", "g", "now", lines.join("\n")}));
    }
    list.show();
    QWidget* vp = list.viewport();
    const QPoint on_first = list.visualItemRect(list.item(0)).center();
    send_mouse(vp, QEvent::MouseMove, on_first, vp->mapToGlobal(on_first), Qt::NoButton, Qt::NoButton);
    ASSERT_TRUE(list.preview_popup()->isVisible());
    QScrollBar* popup_bar = list.preview_scroll_area()->verticalScrollBar();
    const int list_before = list.verticalScrollBar()->value();
    ASSERT_GT(popup_bar->maximum(), 120);

    // One wheel notch down (delta -120) over the list while a preview shows moves the preview's
    // bar by 120 and leaves the list where it was.
    QWheelEvent wheel(QPointF(on_first), QPointF(vp->mapToGlobal(on_first)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(vp, &wheel);
    EXPECT_EQ(popup_bar->value(), 120);
    EXPECT_EQ(list.verticalScrollBar()->value(), list_before);

    // Hovering another record starts its preview at the top.
    const QPoint on_second = list.visualItemRect(list.item(1)).center();
    send_mouse(vp, QEvent::MouseMove, on_second, vp->mapToGlobal(on_second), Qt::NoButton, Qt::NoButton);
    // Hovering another record resets the preview's scroll to 0.
    EXPECT_EQ(popup_bar->value(), 0);

    // Hiding the list also hides its preview.
    list.hide();
    EXPECT_FALSE(list.preview_popup()->isVisible());
}

TEST(ScrollableTooltipList, ARecordReaderPlugsInAnotherRecordType) {
    ScrollableTooltipList list;
    // A custom reader decides how item data becomes a record; returning nullopt means no preview.
    list.set_record_reader([](const QVariant& v) -> std::optional<PreviewRecord> {
        if (v.type() != QVariant::String) return std::nullopt;
        return PreviewRecord{v.toString(), "", "", "body"};
    });
    auto* item = new QListWidgetItem("x", &list);
    item->setData(Qt::UserRole, QString("从读取器来"));
    list.show();
    QWidget* vp = list.viewport();
    const QPoint at = list.visualItemRect(item).center();
    send_mouse(vp, QEvent::MouseMove, at, vp->mapToGlobal(at), Qt::NoButton, Qt::NoButton);
    ASSERT_NE(list.preview_popup(), nullptr);
    EXPECT_TRUE(list.preview_label()->text().contains("从读取器来"));
}

TEST(DropReceiveWindow, LocalPathsKeepOrderAndSkipLinks) {
    // Only file URLs are kept, in input order, and decoded: the web link and the empty URL are
    // dropped, and %20 becomes a space.
    EXPECT_EQ(local_paths({QUrl::fromLocalFile("/a/报告.pdf"), QUrl("https://example.org/x.png"),
                           QUrl("file:///b/c%20d.txt"), QUrl()}),
              (QStringList{"/a/报告.pdf", "/b/c d.txt"}));
    // Empty input gives an empty list.
    EXPECT_TRUE(local_paths({}).isEmpty());
}

TEST(DropReceiveWindow, IndicatorLooksAndPlacement) {
    DropReceiveWindow w;
    EXPECT_FALSE(w.isVisible());
    // The window starts hidden, 220 x 160, with a translucent background.
    EXPECT_EQ(w.size(), QSize(220, 160));
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    w.show_at_corner();
    EXPECT_TRUE(w.isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // show_at_corner uses the primary screen's available area and the same placement as
    // drop_indicator_position: 240 left of right(), 20 below the top.
    EXPECT_EQ(w.pos(), QPoint(area.right() - 240, area.top() + 20));
    const QImage img = w.grab().toImage();
    const QColor fill = img.pixelColor(20, 20);
    // Inside the body the fill is a half-transparent blue with alpha 80, while the corner pixel
    // (0, 0) is fully transparent.
    EXPECT_TRUE(lumora::test::near_colour(fill, QColor(100, 149, 237, 80))) << lumora::test::describe(fill);
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
}

TEST(BallTray, IconMenuAndMessages) {
    // A fresh home has no asset folder: the blue disc stands in.
    const QImage fallback = tray_pixmap(lumora::test::home() + "/asset/lumora.svg").toImage();
    // With the picture missing, tray_pixmap draws a 32 x 32 disc of (30, 100, 180) with
    // transparent corners.
    EXPECT_EQ(fallback.size(), QSize(32, 32));
    EXPECT_EQ(fallback.pixelColor(16, 16), QColor(30, 100, 180));
    EXPECT_EQ(fallback.pixelColor(0, 0).alpha(), 0);
    const QImage drawn = tray_pixmap(lumora::test::source_asset_dir() + "/lumora.svg").toImage();
    // With the real picture, the pixel at (16, 24) differs from the fallback blue and is nearly
    // opaque.
    EXPECT_NE(drawn.pixelColor(16, 24), QColor(30, 100, 180));
    EXPECT_GT(drawn.pixelColor(16, 24).alpha(), 200);

    BallTray tray;
    EXPECT_EQ(tray.icon()->toolTip(), "Lumora");
    QStringList entries;
    for (QAction* a : tray.contextMenu()->actions()) entries << a->text();
    // The menu holds exactly two actions, the show entry first and the quit entry second.
    EXPECT_EQ(entries, (QStringList{"显示悬浮球", "退出"}));
    QSignalSpy show(&tray, &BallTray::show_requested);
    tray.show_action()->trigger();
    EXPECT_EQ(show.count(), 1);

    std::vector<lumora::test::TrayMessage> sent;
    // A notifier set on the tray receives each showMessage with title, text, icon and duration
    // unchanged.
    tray.set_notifier(std::make_unique<lumora::test::RecordingNotifier>(&sent));
    tray.showMessage("Daily Life 提醒", "喝杯水，补充水分～", QSystemTrayIcon::Information, 5000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].title, "Daily Life 提醒");
    EXPECT_EQ(sent[0].text, "喝杯水，补充水分～");
    EXPECT_EQ(sent[0].icon, QSystemTrayIcon::Information);
    EXPECT_EQ(sent[0].msecs, 5000);
    // Clearing the notifier sends messages back to the tray icon, so the recorder gets nothing
    // more.
    tray.set_notifier(nullptr);
    tray.showMessage("t", "x");  // back on the system tray icon: no crash without a tray
    EXPECT_EQ(sent.size(), 1u);
}

TEST(WindowTools, WithoutWin32NothingIsFoundOrRaised) {
    // On a build without Win32, no window is found by any title, no handle, made up or not, is
    // raised, and the alert sound call only has to return.
    EXPECT_EQ(_find_window_by_title({"计算器", "Calculator"}), std::nullopt);
    EXPECT_FALSE(_bring_window_to_front(std::nullopt));
    EXPECT_FALSE(_bring_window_to_front(WindowHandle(1234)));
    _play_alert_sound();
}
