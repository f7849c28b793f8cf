/*
 * Stores the floating ball's box position per screen in QSettings together with the last screen
 * used, restores that box only while its screen is connected, and picks the candidate position
 * that covers the ball least.
 */
#include "platform/ball_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

namespace lumora::ball_place {

namespace {

QString position_key(const QString& screen) {
    return QStringLiteral("position/") + screen;
}

}  // namespace

void record(const QString& screen, QPoint box_top_left) {
    QSettings s(QStringLiteral("Lumora"), QStringLiteral("FloatingBall"));
    // The screen name is written alongside its position, so last_box finds the position for the
    // screen it names.
    s.setValue(QStringLiteral("last_screen"), screen);
    s.setValue(position_key(screen), box_top_left);
}

std::optional<QPoint> recorded(const QString& screen) {
    QSettings s(QStringLiteral("Lumora"), QStringLiteral("FloatingBall"));
    const QVariant saved = s.value(position_key(screen));
    // A missing or unconvertible value gives no position rather than a zero point.
    if (!saved.canConvert<QPoint>()) return std::nullopt;
    return saved.toPoint();
}

QString last_screen() {
    QSettings s(QStringLiteral("Lumora"), QStringLiteral("FloatingBall"));
    return s.value(QStringLiteral("last_screen")).toString();
}

std::optional<QRect> last_box() {
    const QString screen = last_screen();
    if (screen.isEmpty()) return std::nullopt;
    // The recorded box is used only when a screen of that name is connected now.
    for (QScreen* s : QGuiApplication::screens()) {
        if (s->name() != screen) continue;
        const auto at = recorded(screen);
        if (!at) return std::nullopt;
        return QRect(*at, QSize(kBoxSize, kBoxSize));
    }
    return std::nullopt;
}

QPoint least_covering(const std::vector<QPoint>& candidates, QSize box, const QRect& ball, QPoint fallback) {
    QPoint best = fallback;
    long long least = -1;
    for (const QPoint& c : candidates) {
        const QRect overlap = QRect(c, box).intersected(ball);
        // The overlap area is computed in long long: a box overlapping the ball by 30 by 20 covers
        // 600.
        const long long covered = overlap.isEmpty() ? 0 : (long long)overlap.width() * overlap.height();
        // The first candidate with no overlap wins at once; otherwise the smallest overlap wins,
        // the earliest on ties, and fallback only when there are no candidates.
        if (covered == 0) return c;
        if (least < 0 || covered < least) {
            least = covered;
            best = c;
        }
    }
    return best;
}

}  // namespace lumora::ball_place
