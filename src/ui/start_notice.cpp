/*
 * Builds and shows the start-up warning from two sources: data files kept aside as copies, and
 * saved keys that the settings can no longer decrypt. show_start_notice drains the kept-aside
 * notes before composing the text, so a later call finds none. show_wayland_notice_once records in
 * the settings that it has been shown.
 */
#include "ui/start_notice.h"

#include <QDir>
#include <QLoggingCategory>

#include "app/session_platform.h"
#include "config/app_config.h"
#include "ui/dialog_seam.h"

Q_LOGGING_CATEGORY(lcStartNotice, "start_notice")

namespace lumora::ui {

QString start_notice_text(const std::vector<files::KeptAside>& kept,
                          const std::vector<std::string>& unopenable, const QString& base_dir) {
    const QDir base(base_dir);
    auto shown = [&](const QString& path) {
        const QString rel = base.relativeFilePath(path);
        // A path under base_dir is shown relative to it, such as data/log.json. A path outside it,
        // whose relative form starts with .., is shown in full with native separators.
        return rel.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(rel)
                   ? QDir::toNativeSeparators(path)
                   : rel;
    };
    QStringList parts;
    if (!kept.empty()) {
        QStringList lines;
        lines << QStringLiteral(
            "以下数据文件无法读取，程序已把原文件原样另存一份，本次启动没有使用其中的内容：");
        for (const files::KeptAside& k : kept)
            lines << QStringLiteral("· %1\n  已另存为：%2").arg(shown(k.original), shown(k.copy));
        lines << QStringLiteral("原来的内容都在副本里，可以从中找回。");
        parts << lines.join(QLatin1Char('\n'));
    }
    if (!unopenable.empty()) {
        parts << QStringLiteral(
            "已保存的 API Key 无法解密（本机的密钥文件缺失或已更换），AI 功能暂不可用。\n"
            "请在右键菜单「模型配置」中重新填写。");
    }
    // The two sections are separated by a blank line; when both are empty the result is empty and
    // no dialog appears.
    return parts.join(QStringLiteral("\n\n"));
}

void show_start_notice(QWidget* parent) {
    const std::vector<files::KeptAside> kept = files::take_kept_aside();
    // Loading the settings here is what reveals the undecryptable keys.
    const std::vector<std::string> unopenable = config::unopenable_credentials(config::load_config());
    // Loading the settings again above may itself note the same file once more.
    (void)files::take_kept_aside();
    const QString text = start_notice_text(kept, unopenable, config::get_base_dir());
    if (text.isEmpty()) return;
    qCWarning(lcStartNotice).noquote() << text;
    dialogs::warn(parent, QStringLiteral("提示"), text);
}

}  // namespace lumora::ui

namespace lumora::ui {

bool show_wayland_notice_once(QWidget* parent) {
    json cfg = config::load_config();
    const auto it = cfg.find("wayland_notice_shown");
    // Only a stored boolean true skips the notice; a missing or non-boolean value shows it.
    if (it != cfg.end() && it->is_boolean() && it->get<bool>()) return false;
    const QString text = app::wayland_notice_text();
    qCWarning(lcStartNotice).noquote() << text;
    dialogs::inform(parent, QStringLiteral("提示"), text);
    cfg["wayland_notice_shown"] = true;
    std::string error;
    // A failed save is only logged, and the function still reports the notice as shown.
    if (!config::save_config(cfg, &error))
        qCWarning(lcStartNotice).noquote()
            << QStringLiteral("无法记录提示状态: %1").arg(QString::fromStdString(error));
    return true;
}

}  // namespace lumora::ui
