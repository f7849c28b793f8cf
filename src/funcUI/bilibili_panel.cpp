#include "funcUI/bilibili_panel.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <stdexcept>

#include "funcUI/ball_box.h"
#include "platform/text_util.h"
#include "ui/dialog_seam.h"

Q_LOGGING_CATEGORY(lcBilibiliPanel, "bilibili_panel")

namespace lumora::ui {

namespace {

using text::q;

// The account functions a job calls; a panel opened without them (the agent module could not
// be opened) fails that job with the reason.
bilibili::SubscriptionService& accounts(const std::shared_ptr<bilibili::SubscriptionService>& service) {
    if (!service) throw std::runtime_error("B站组件无法加载");
    return *service;
}

const QString kHint = QStringLiteral(
    "在浏览器中打开 B 站并登录，按 F12 打开开发者工具，\n在 Cookie 视图中复制 B 站的 "
    "Cookie，粘贴到这里登录。");

QLabel* label(const QString& text, const QString& colour, int px, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px; background: transparent;").arg(colour).arg(px));
    return l;
}

QPushButton* big_button(const QString& text, const QString& colour, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFixedHeight(32);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: #1e1e2e; font-size: 12px; font-weight: bold;"
                       " border: none; border-radius: 8px; padding: 6px 14px; }"
                       "QPushButton:pressed { background: #45475a; color: #cdd6f4; }"
                       "QPushButton:disabled { background: #45475a; color: #6c7086; }")
            .arg(colour));
    return b;
}

QPushButton* small_button(const QString& text, const QString& colour, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: 1px solid %1; font-size: 11px; border-radius: 6px;"
                       " padding: 3px 10px; background: transparent; }"
                       "QPushButton:hover { background: #313244; }")
            .arg(colour));
    return b;
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #313244; border: none;"));
    return line;
}

}  // namespace

// ---- card ---------------------------------------------------------------------------------

BilibiliVideoCard::BilibiliVideoCard(const bilibili::VideoUpdate& video, QWidget* parent)
    : QFrame(parent), _video(video) {
    setObjectName(QStringLiteral("videoCard"));
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(
        QStringLiteral("QFrame#videoCard { background: #313244; border-radius: 8px; }"
                       "QFrame#videoCard:hover { background: #45475a; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(3);
    _title = new QLabel(QStringLiteral("[%1] %2").arg(q(video.author), q(video.title)), this);
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setStyleSheet(
        QStringLiteral("color: #cdd6f4; font-size: 12px; font-weight: bold; background: transparent;"));
    layout->addWidget(_title);
    _info = new QLabel(
        QStringLiteral("%1  |  BV: %2").arg(bilibili::publication_time(video.pubdate), q(video.bvid)), this);
    _info->setTextFormat(Qt::PlainText);
    _info->setStyleSheet(QStringLiteral("color: #6c7086; font-size: 10px; background: transparent;"));
    layout->addWidget(_info);
}

void BilibiliVideoCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) open_link(QUrl(q(bilibili::video_url(_video.bvid))));
    QFrame::mousePressEvent(event);
}

// ---- panel --------------------------------------------------------------------------------

BilibiliPanel::BilibiliPanel(QWidget* parent, QWidget* floating_ball, TrayTip tray_tip, app::JobRunner* jobs,
                             std::shared_ptr<bilibili::SubscriptionService> service)
    : QWidget(parent),
      _floating_ball(floating_ball),
      _tray_tip(std::move(tray_tip)),
      _jobs(this, jobs),
      _service(std::move(service)) {
    qRegisterMetaType<bilibili::UpdateCheckResult>();
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    // Closing ends the panel; the ball makes a new one when asked again.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(WIDTH, HEIGHT);
    setWindowTitle(QStringLiteral("B站订阅"));
    _build_ui();
    _paint_dot(panel_colours::kIdle);
    _stack->setCurrentIndex(0);
    _start_up_load();
}

BilibiliPanel::~BilibiliPanel() = default;

void BilibiliPanel::_build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("biliFrame"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#biliFrame { background: #1e1e2e; border: 1px solid #313244; }"));
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    _title_bar = new QWidget(frame);
    _title_bar->setCursor(Qt::SizeAllCursor);
    _title_bar->installEventFilter(this);
    auto* title_row = new QHBoxLayout(_title_bar);
    title_row->setContentsMargins(0, 0, 0, 0);
    _status_dot = new QLabel(_title_bar);
    _status_dot->setFixedSize(8, 8);
    title_row->addWidget(_status_dot);
    auto* title = new QLabel(QStringLiteral("B站订阅"), _title_bar);
    title->setStyleSheet(
        QStringLiteral("color: #cdd6f4; font-size: 14px; font-weight: bold; background: transparent;"));
    title_row->addWidget(title);
    title_row->addStretch();
    _close_button = new QPushButton(QStringLiteral("×"), _title_bar);
    _close_button->setFixedSize(24, 24);
    _close_button->setCursor(Qt::PointingHandCursor);
    _close_button->setStyleSheet(
        QStringLiteral("QPushButton { color: #a6adc8; font-size: 16px; font-weight: bold; border: none;"
                       " border-radius: 12px; background: transparent; }"
                       "QPushButton:hover { background: #313244; color: #f38ba8; }"));
    connect(_close_button, &QPushButton::clicked, this, &QWidget::close);
    title_row->addWidget(_close_button);
    layout->addWidget(_title_bar);
    layout->addWidget(separator(frame));

    _stack = new QStackedWidget(frame);
    layout->addWidget(_stack, 1);

    // 0: login.
    auto* login = new QWidget(_stack);
    auto* login_layout = new QVBoxLayout(login);
    login_layout->setContentsMargins(0, 10, 0, 0);
    login_layout->setSpacing(10);
    login_layout->addWidget(
        label(QStringLiteral("登录B站以查看订阅更新"), QStringLiteral("#bac2de"), 13, login));
    login_layout->addWidget(label(kHint, QStringLiteral("#6c7086"), 11, login));
    auto* login_row = new QHBoxLayout;
    login_row->setSpacing(8);
    _cookie_button = big_button(QStringLiteral("Cookie登录"), QStringLiteral("#89b4fa"), login);
    connect(_cookie_button, &QPushButton::clicked, this, &BilibiliPanel::_on_cookie_login);
    login_row->addWidget(_cookie_button);
    _local_button = big_button(QStringLiteral("本地加载"), QStringLiteral("#a6e3a1"), login);
    connect(_local_button, &QPushButton::clicked, this, &BilibiliPanel::_on_local_load);
    login_row->addWidget(_local_button);
    login_layout->addLayout(login_row);
    login_layout->addStretch();
    _stack->addWidget(login);

    // 1: main.
    auto* main = new QWidget(_stack);
    auto* main_layout = new QVBoxLayout(main);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(8);
    auto* account_row = new QHBoxLayout;
    _account_label = label(QString(), QStringLiteral("#a6adc8"), 12, main);
    account_row->addWidget(_account_label);
    account_row->addStretch();
    _logout_button = small_button(QStringLiteral("登出"), QStringLiteral("#f38ba8"), main);
    connect(_logout_button, &QPushButton::clicked, this, &BilibiliPanel::_on_logout);
    account_row->addWidget(_logout_button);
    main_layout->addLayout(account_row);
    _follow_label = label(QString(), QStringLiteral("#6c7086"), 11, main);
    main_layout->addWidget(_follow_label);
    auto* action_row = new QHBoxLayout;
    action_row->setSpacing(8);
    _check_button = big_button(QStringLiteral("检查更新"), QStringLiteral("#a6e3a1"), main);
    connect(_check_button, &QPushButton::clicked, this, &BilibiliPanel::_on_check_updates);
    action_row->addWidget(_check_button);
    _refresh_button = big_button(QStringLiteral("刷新关注"), QStringLiteral("#89b4fa"), main);
    connect(_refresh_button, &QPushButton::clicked, this, &BilibiliPanel::_on_refresh_followings);
    action_row->addWidget(_refresh_button);
    main_layout->addLayout(action_row);
    main_layout->addWidget(separator(main));
    _update_label = label(QStringLiteral("暂无更新记录"), QStringLiteral("#6c7086"), 12, main);
    main_layout->addWidget(_update_label);
    auto* scroll = new QScrollArea(main);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        "QScrollBar:vertical { width: 4px; background: transparent; }"
        "QScrollBar::handle:vertical { background: #313244; border-radius: 2px; min-height: 20px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
    auto* cards = new QWidget(scroll);
    cards->setStyleSheet(QStringLiteral("background: transparent;"));
    _cards_layout = new QVBoxLayout(cards);
    _cards_layout->setContentsMargins(0, 0, 0, 0);
    _cards_layout->setSpacing(4);
    _cards_layout->addStretch();
    scroll->setWidget(cards);
    main_layout->addWidget(scroll, 1);
    _stack->addWidget(main);
}

int BilibiliPanel::current_page() const {
    return _stack->currentIndex();
}

QList<BilibiliVideoCard*> BilibiliPanel::cards() const {
    QList<BilibiliVideoCard*> out;
    for (int i = 0; i < _cards_layout->count(); ++i)
        if (auto* card = qobject_cast<BilibiliVideoCard*>(_cards_layout->itemAt(i)->widget())) out << card;
    return out;
}

bool BilibiliPanel::_logged_in() const {
    return _account && _account->is_logged_in();
}

void BilibiliPanel::_paint_dot(const QString& colour) {
    _dot_colour = colour;
    paint_status_dot(_status_dot, colour);
}

void BilibiliPanel::_set_dot() {
    if (_jobs.running() > 0) {
        _paint_dot(panel_colours::kBusy);
    } else {
        _paint_dot(_logged_in() ? panel_colours::kOk : panel_colours::kOff);
    }
}

void BilibiliPanel::tray_tip(const QString& title, const QString& message) {
    if (_floating_ball && _tray_tip) _tray_tip(title, message, TRAY_TIP_MS);
}

// ---- start-up and login -------------------------------------------------------------------

void BilibiliPanel::_start_up_load() {
    auto loaded = std::make_shared<std::shared_ptr<bilibili::Subscription>>();
    const bool started = _jobs.start(
        [loaded, service = _service] {
            auto account = accounts(service).account();
            auto credential = service->load_from_web_cookies();
            if (!credential) credential = service->load_credential();
            if (credential) account->adopt_credential(*credential, true);
            *loaded = account;
            return QVariant();
        },
        [this, loaded](bool ok, const QVariant&, const QString& error) {
            if (ok) {
                _account = *loaded;
            } else {
                qCWarning(lcBilibiliPanel).noquote() << QStringLiteral("加载B站账户失败: %1").arg(error);
            }
            _start_up_done = true;
            _refresh_login_view();
        });
    if (!started) _start_up_done = true;
}

void BilibiliPanel::_refresh_login_view() {
    if (_logged_in()) {
        _stack->setCurrentIndex(1);
        const auto uid = _account->uid();
        _account_label->setText(QStringLiteral("UID: ") +
                                (uid ? QString::number(*uid) : QStringLiteral("未知")));
        const auto n = _account->followings().size();
        _follow_label->setText(n > 0 ? QStringLiteral("已关注 %1 个UP主").arg(n)
                                     : QStringLiteral("尚未加载关注列表"));
    } else {
        _stack->setCurrentIndex(0);
    }
    _set_dot();
}

void BilibiliPanel::_adopt(const bilibili::Credential& credential) {
    if (!_account && _service) _account = _service->account();
    if (_account) _account->adopt_credential(credential, false);
}

void BilibiliPanel::_on_cookie_login() {
    if (_closed) return;
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Cookie 登录"));
    dialog.setFixedSize(420, 220);
    dialog.setStyleSheet(QStringLiteral(
        "QDialog { background: #1e1e2e; }"
        "QLabel { color: #cdd6f4; font-size: 13px; }"
        "QPlainTextEdit { background: #313244; color: #cdd6f4; border: 1px solid #585b70; border-radius: 6px;"
        " padding: 6px; font-size: 13px; }"
        "QPushButton { background: #89b4fa; color: #1e1e2e; font-size: 13px; font-weight: bold; "
        "border-radius: 6px;"
        " padding: 6px 16px; }"
        "QPushButton:hover { background: #74c7ec; }"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* hint = new QLabel(kHint, &dialog);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* edit = new QPlainTextEdit(&dialog);
    edit->setObjectName(QStringLiteral("cookie"));
    edit->setPlaceholderText(QStringLiteral("粘贴 Cookie 字符串..."));
    layout->addWidget(edit);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("取消"), &dialog);
    auto* ok = new QPushButton(QStringLiteral("登录"), &dialog);
    ok->setObjectName(QStringLiteral("login"));
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(cancel);
    row->addWidget(ok);
    layout->addLayout(row);
    if (dialogs::run(&dialog) != QDialog::Accepted) return;
    const std::string cookie = text::strip(edit->toPlainText()).toStdString();
    if (cookie.empty()) return;

    _cookie_button->setEnabled(false);
    auto got = std::make_shared<std::optional<bilibili::Credential>>();
    const bool started = _jobs.start(
        [got, cookie, service = _service] {
            *got = accounts(service).login_by_cookie(cookie);
            if (*got && !(*got)->sessdata.empty()) {
                service->save_credential(**got);
                service->export_to_web_cookies(**got);
            }
            return QVariant();
        },
        [this, got](bool ok, const QVariant&, const QString& error) {
            _cookie_button->setEnabled(true);
            if (ok && *got && !(*got)->sessdata.empty()) {
                _adopt(**got);
                _refresh_login_view();
                return;
            }
            _set_dot();
            if (ok) {
                dialogs::warn(this, QStringLiteral("登录失败"),
                              QStringLiteral(
                                  "Cookie 无效或已过期，请检查：\n1. 是否包含 SESSDATA、bili_jct、buvid3\n2. "
                                  "是否已过期或被撤销"));
            } else {
                dialogs::warn(this, QStringLiteral("登录失败"),
                              QStringLiteral("Cookie 登录失败：\n") + error);
            }
        });
    if (!started) _cookie_button->setEnabled(true);
    _set_dot();
}

void BilibiliPanel::_on_local_load() {
    if (_closed) return;
    _cookie_button->setEnabled(false);
    _local_button->setEnabled(false);
    auto got = std::make_shared<std::optional<bilibili::Credential>>();
    const bool started = _jobs.start(
        [got, service = _service] {
            *got = accounts(service).load_from_web_cookies();
            if (*got && !(*got)->sessdata.empty()) service->save_credential(**got);
            return QVariant();
        },
        [this, got](bool ok, const QVariant&, const QString& error) {
            _cookie_button->setEnabled(true);
            _local_button->setEnabled(true);
            if (ok && *got && !(*got)->sessdata.empty()) {
                _adopt(**got);
                _refresh_login_view();
                return;
            }
            _set_dot();
            if (ok) {
                dialogs::inform(
                    this, QStringLiteral("提示"),
                    QStringLiteral("未找到本地 Cookie 或 Cookie 已失效。\n请先通过浏览器登录B站并保存 "
                                   "Cookie，\n或使用「Cookie登录」手动粘贴。"));
            } else {
                dialogs::warn(this, QStringLiteral("加载失败"),
                              QStringLiteral("无法加载本地 Cookie：\n") + error);
            }
        });
    if (!started) {
        _cookie_button->setEnabled(true);
        _local_button->setEnabled(true);
    }
    _set_dot();
}

void BilibiliPanel::_on_logout() {
    _account.reset();
    if (_service) {
        _service->delete_credential();
        _service->reset_account();
        _account = _service->account();
    }
    _stack->setCurrentIndex(0);
    _set_dot();
}

// ---- followings and updates ---------------------------------------------------------------

void BilibiliPanel::_on_refresh_followings() {
    if (_closed || !_logged_in()) return;
    _refresh_button->setEnabled(false);
    auto account = _account;
    auto count = std::make_shared<std::size_t>(0);
    const bool started = _jobs.start(
        [account, count] {
            // A failed request leaves the account's list as it was; the panel says why.
            bilibili::OperationFailure failure;
            *count = account->fetch_followings(50, &failure).size();
            if (failure.all_failed()) throw std::runtime_error(failure.cause);
            return QVariant();
        },
        [this, count](bool ok, const QVariant&, const QString& error) {
            _refresh_button->setEnabled(true);
            if (ok) {
                _follow_label->setText(QStringLiteral("已关注 %1 个UP主").arg(*count));
                if (*count > 0)
                    tray_tip(QStringLiteral("B站关注"),
                             QStringLiteral("已刷新 %1 个UP主的关注列表").arg(*count));
            } else {
                _follow_label->setText(QStringLiteral("刷新失败: %1").arg(error));
            }
            _set_dot();
        });
    if (!started) _refresh_button->setEnabled(true);
    _set_dot();
}

void BilibiliPanel::_on_check_updates() {
    if (_closed || !_logged_in()) return;
    _check_button->setEnabled(false);
    _update_label->setText(QStringLiteral("正在检查更新..."));
    auto account = _account;
    auto result = std::make_shared<bilibili::UpdateCheckResult>();
    auto failure = std::make_shared<bilibili::OperationFailure>();
    const bool started = _jobs.start(
        [account, result, failure] {
            *result = account->check_updates(std::nullopt, failure.get());
            // Nothing got through: that is no "nothing new", and the cards shown stay.
            if (failure->all_failed()) throw std::runtime_error(failure->cause);
            return QVariant();
        },
        [this, result, failure](bool ok, const QVariant&, const QString& error) {
            _check_button->setEnabled(true);
            if (!ok) {
                _update_label->setText(QStringLiteral("检查失败: %1").arg(error));
                _set_dot();
                return;
            }
            _set_dot();
            const auto total = result->new_videos.size();
            const QString partly = failure->failed > 0 ? QStringLiteral("（%1 个UP主检查失败：%2）")
                                                             .arg(failure->failed)
                                                             .arg(QString::fromStdString(failure->cause))
                                                       : QString();
            if (total == 0) {
                _update_label->setText(QStringLiteral("暂无新视频更新") + partly);
            } else {
                int ups = 0;
                for (const auto& entry : result->up_updates)
                    if (!entry.second.empty()) ++ups;
                _update_label->setText(QStringLiteral("发现 %1 个新视频").arg(total) + partly);
                emit update_checked(*result);
                tray_tip(QStringLiteral("B站更新"),
                         QStringLiteral("%1 个UP主发布了 %2 个新视频").arg(ups).arg(total));
            }
            _show_cards(result->new_videos);
        });
    if (!started) _check_button->setEnabled(true);
    _set_dot();
}

void BilibiliPanel::_show_cards(const std::vector<bilibili::VideoUpdate>& videos) {
    // Every card goes; the closing stretch stays last.
    for (BilibiliVideoCard* card : cards()) {
        _cards_layout->removeWidget(card);
        card->deleteLater();
    }
    for (const auto& v : videos)
        _cards_layout->insertWidget(_cards_layout->count() - 1, new BilibiliVideoCard(v));
}

// ---- window -------------------------------------------------------------------------------

QPoint BilibiliPanel::placement(const QRect& ball, QSize panel, const QRect& available) {
    int x = ball.x() + ball.width() + 10;
    int y = ball.y() + ball.height() / 2 - panel.height() / 2;
    if (x + panel.width() > available.x() + available.width()) x = ball.x() - panel.width() - 10;
    if (y < available.y()) y = available.y() + 10;
    if (y + panel.height() > available.y() + available.height())
        y = available.y() + available.height() - panel.height() - 10;
    return {x, y};
}

void BilibiliPanel::_position_near_ball() {
    if (!_floating_ball) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    move(placement(ball_box_of(_floating_ball), size(), screen->availableGeometry()));
}

void BilibiliPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _position_near_ball();
    fade_in(this);
}

void BilibiliPanel::closeEvent(QCloseEvent* event) {
    // The jobs keep the account alive and end on their own; their answers are dropped.
    _closed = true;
    _jobs.cancel_all();
    QWidget::closeEvent(event);
}

bool BilibiliPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _title_bar) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() == Qt::LeftButton) {
                _dragging = true;
                _drag_origin = e->globalPos() - frameGeometry().topLeft();
                return true;
            }
        } else if (event->type() == QEvent::MouseMove && _dragging) {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->buttons() & Qt::LeftButton) move(e->globalPos() - _drag_origin);
            return true;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            _dragging = false;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace lumora::ui
