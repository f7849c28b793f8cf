#include "funcUI/profile_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "config/app_config.h"
#include "platform/text_util.h"
#include "ui/dialog_seam.h"

Q_LOGGING_CATEGORY(lcProfileDialog, "profile_dialog")

namespace lumora::ui {

namespace {

const QString kEditStyle = QStringLiteral("padding: 6px 8px; font-size: 13px;");

QLabel* plain_label(const QString& text, const QString& style = QString()) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!style.isEmpty()) label->setStyleSheet(style);
    return label;
}

QLineEdit* line_edit(const QString& placeholder = QString()) {
    auto* edit = new QLineEdit;
    edit->setPlaceholderText(placeholder);
    edit->setStyleSheet(kEditStyle);
    return edit;
}

// The edit is at least `height` high and tall enough to show every line of its placeholder:
// with 13 px text and 6 px padding, a three-line example would lose its last line at 70 px.
QPlainTextEdit* text_edit(int height, const QString& placeholder) {
    auto* edit = new QPlainTextEdit;
    edit->setPlaceholderText(placeholder);
    edit->setStyleSheet(kEditStyle);
    edit->ensurePolished();
    const int lines = placeholder.count(QLatin1Char('\n')) + 1;
    const int padding = 2 * 6;
    const int needed = lines * edit->fontMetrics().lineSpacing() +
                       2 * int(std::ceil(edit->document()->documentMargin())) + padding +
                       2 * edit->frameWidth();
    edit->setFixedHeight(std::max(height, needed));
    return edit;
}

using lumora::text::q;
std::string s(const QString& t) {
    return text::strip(t).toStdString();
}

}  // namespace

ProfileDialog::ProfileDialog(QWidget* parent, bool first_run) : QDialog(parent), _first_run(first_run) {
    setWindowTitle(first_run ? QStringLiteral("认识一下") : QStringLiteral("个性化设置"));
    setFixedSize(480, 580);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(10);
    layout->setContentsMargins(20, 16, 20, 16);

    if (first_run) {
        auto* intro = plain_label(QStringLiteral("为了让小助手更好地了解你，\n请简单设置一下吧～"),
                                  QStringLiteral("font-size: 14px; color: #333; padding: 4px 0;"));
        intro->setWordWrap(true);
        layout->addWidget(intro);
    }

    layout->addWidget(
        plain_label(QStringLiteral("── 关于我 ──"),
                    QStringLiteral("font-size: 13px; font-weight: bold; color: #555; padding: 6px 0 2px;")));
    layout->addWidget(plain_label(QStringLiteral("你希望被怎么称呼？")));
    _nickname = line_edit();
    layout->addWidget(_nickname);
    layout->addWidget(plain_label(QStringLiteral("你的兴趣爱好有哪些？")));
    _hobbies = text_edit(70, QStringLiteral("例如：篮球、编程、阅读、摄影\n简洁列出即可，小助手会记住的～"));
    layout->addWidget(_hobbies);
    layout->addWidget(plain_label(QStringLiteral("最近希望达成的目标？")));
    _goals = text_edit(
        70, QStringLiteral("例如：考研上岸、学会 Python、减脂 10 斤\n可以写多个，用逗号或换行分隔"));
    layout->addWidget(_goals);

    layout->addWidget(
        plain_label(QStringLiteral("── 悬浮球人设 ──"),
                    QStringLiteral("font-size: 13px; font-weight: bold; color: #555; padding: 10px 0 2px;")));
    layout->addWidget(plain_label(QStringLiteral("给你的悬浮球设定一个独特的身份吧～"),
                                  QStringLiteral("font-size: 12px; color: #888;")));
    layout->addWidget(plain_label(QStringLiteral("悬浮球的昵称")));
    _name = line_edit(QStringLiteral("例如：小橘、Dr.智、原始人阿石"));
    layout->addWidget(_name);
    layout->addWidget(plain_label(QStringLiteral("它是什么？")));
    _identity = line_edit(QStringLiteral("例如：一只橘猫、一位私人医生、一个原始人、一位管家"));
    layout->addWidget(_identity);
    layout->addWidget(plain_label(QStringLiteral("它的性格特征")));
    _personality =
        text_edit(70, QStringLiteral("例如：开朗活泼、偶尔犯傻但很暖心\n冷静睿智、说话有条理、偶尔冷幽默\n"
                                     "憨厚可爱、喜欢用比喻、容易激动"));
    layout->addWidget(_personality);
    layout->addWidget(plain_label(QStringLiteral("它的说话风格（可选）")));
    _speak_style =
        text_edit(60, QStringLiteral("例如：喜欢用喵语、偶尔发出呼噜声\n说话像老中医、喜欢引经据典\n"
                                     "简短有力、从不废话"));
    layout->addWidget(_speak_style);

    layout->addStretch();
    scroll->setWidget(content);
    // The buttons stay below the scrolling form: at any screen size they are in sight without
    // scrolling to the end first.
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 8, 20, 14);
    _skip_btn = new QPushButton(QStringLiteral("稍后再说"));
    _save_btn = new QPushButton(first_run ? QStringLiteral("开始使用") : QStringLiteral("保存"));
    _save_btn->setStyleSheet(QStringLiteral("font-weight: bold; padding: 6px 24px;"));
    buttons->addWidget(_skip_btn);
    buttons->addStretch();
    buttons->addWidget(_save_btn);
    outer->addLayout(buttons);
    // Only now are the buttons inside the dialog: a default set earlier is not registered with
    // it, and the dialog then makes its first auto-default button ("稍后再说") the one Enter
    // presses. Enter must save, never throw the typed profile away.
    _skip_btn->setAutoDefault(false);
    _save_btn->setDefault(true);

    connect(_skip_btn, &QPushButton::clicked, this, &ProfileDialog::_on_skip);
    connect(_save_btn, &QPushButton::clicked, this, &ProfileDialog::_on_save);

    const config::UserProfile profile = config::load_user_profile();
    const config::BallPersona persona = config::load_ball_persona();
    _nickname->setText(q(profile.nickname));
    _hobbies->setPlainText(q(profile.hobbies));
    _goals->setPlainText(q(profile.goals));
    _name->setText(q(persona.name));
    _identity->setText(q(persona.identity));
    _personality->setPlainText(q(persona.personality));
    _speak_style->setPlainText(q(persona.speak_style));
}

void ProfileDialog::_on_save() {
    std::string nickname = s(_nickname->text());
    if (nickname.empty()) nickname = "用户";
    std::string error;
    const bool ok =
        config::save_user_profile(nickname, s(_hobbies->toPlainText()), s(_goals->toPlainText()), &error) &&
        config::save_ball_persona(s(_name->text()), s(_identity->text()), s(_personality->toPlainText()),
                                  s(_speak_style->toPlainText()), &error);
    if (!ok) {
        // The dialog stays open with everything typed, so the user can try again.
        qCWarning(lcProfileDialog).noquote() << QStringLiteral("保存个性化设置失败: %1").arg(q(error));
        dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("保存失败：%1").arg(q(error)));
        return;
    }
    emit profile_saved();
    accept();
}

void ProfileDialog::_on_skip() {
    // Only the first-run offer records a skip (an empty profile marks it as done); later a
    // skip must not erase a profile that was saved before.
    if (_first_run) {
        std::string error;
        if (!config::save_user_profile("", "", "", &error)) {
            qCWarning(lcProfileDialog).noquote() << QStringLiteral("保存个性化设置失败: %1").arg(q(error));
            dialogs::critical(this, QStringLiteral("错误"), QStringLiteral("保存失败：%1").arg(q(error)));
        }
    }
    reject();
}

}  // namespace lumora::ui
