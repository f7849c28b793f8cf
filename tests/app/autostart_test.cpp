/*
 * Tests the autostart entry for the desktop session. They check how the Exec line quotes the
 * program path and the optional data folder, and that switching on writes the entry and switching
 * off removes it. They also check that entries the desktop marked hidden or disabled count as off,
 * that the config folder falls back to $HOME/.config when XDG_CONFIG_HOME is relative or unset,
 * and that a failed write is reported with no file left behind.
 */
#include "app/autostart.h"

#include <gtest/gtest.h>

#include <QFile>

#include "platform/atomic_file.h"
#include "platform/env_table.h"
#include "support/test_support.h"

using namespace lumora;

namespace {
// The text after "Exec=" on the first such line, or empty text when there is none.
QString exec_line(const QString& entry) {
    for (const QString& line : entry.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Exec="))) return line.mid(5);
    return QString();
}
}  // namespace

TEST(Autostart, ExecLineQuotesWhatTheDesktopEntryFormatReserves) {
    struct Case {
        QString exe, home, exec;
    };
    // Plain paths stay unquoted, and a space forces double quotes. Inside the quotes, `"`, `$` and
    // `\` each get a backslash, and every backslash is then doubled again as a string value: `"`
    // becomes `\\"` and `\` becomes `\\\\`. A data folder adds an `env LUMORA_HOME=` prefix, and
    // the whole assignment is quoted when the folder contains a space.
    const std::vector<Case> cases = {
        {"/usr/bin/lumora", "", "/usr/bin/lumora"},
        {"/home/u/src/lumora/build/lumora", "", "/home/u/src/lumora/build/lumora"},
        {"/home/u/my apps/lumora", "", R"("/home/u/my apps/lumora")"},
        // A quote, a dollar and a backslash are escaped inside the quotes, and the backslash
        // once more as a string value; a percent sign is doubled (no field code).
        {R"(/opt/a"b$c\d/lumora)", "", R"("/opt/a\\"b\\$c\\\\d/lumora")"},
        {"/opt/100%/lumora", "", "/opt/100%%/lumora"},
        {"/usr/bin/lumora", "/home/u/数据", "env LUMORA_HOME=/home/u/数据 /usr/bin/lumora"},
        {"/usr/bin/lumora", "/home/u/my data", R"(env "LUMORA_HOME=/home/u/my data" /usr/bin/lumora)"},
    };
    for (const Case& c : cases) {
        const QString entry = app::autostart_entry(c.exe, c.home);
        EXPECT_EQ(exec_line(entry), c.exec) << c.exe.toStdString();
        EXPECT_TRUE(entry.startsWith("[Desktop Entry]\nType=Application\n"));
    }
    // A newline cannot appear in an entry's line, so such a path yields no entry at all.
    EXPECT_TRUE(app::autostart_entry("/tmp/a\nb/lumora", "").isEmpty());
}

TEST(Autostart, SwitchingWritesAndRemovesTheEntryInTheConfigFolder) {
    const QString path = app::autostart_path();
    EXPECT_EQ(path, test::temp_root() + "/xdg/autostart/lumora.desktop");
    EXPECT_FALSE(app::autostart_enabled());
    ASSERT_TRUE(app::set_autostart(true));
    EXPECT_TRUE(app::autostart_enabled());
    // The running program (here the test's executable), with the data folder it uses.
    const QString exec = exec_line(QString::fromUtf8(test::read_file(path)));
    EXPECT_TRUE(exec.startsWith("env LUMORA_HOME=" + test::home() + " /")) << exec.toStdString();
    EXPECT_TRUE(exec.endsWith("/test_app")) << exec.toStdString();
    ASSERT_TRUE(app::set_autostart(false));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(app::autostart_enabled());
    // Switching off when no entry exists still succeeds.
    EXPECT_TRUE(app::set_autostart(false));  // already off

    // Switched off by the desktop's own settings.
    test::write_file(path, "[Desktop Entry]\nExec=lumora\nHidden=true\n");
    EXPECT_FALSE(app::autostart_enabled());
    test::write_file(path, "[Desktop Entry]\nExec=lumora\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_FALSE(app::autostart_enabled());
}

TEST(Autostart, ConfigFolderFallsBackToHomeAndWriteFailuresAreTold) {
    // A relative XDG_CONFIG_HOME is ignored just as an unset one is; both lead to $HOME/.config.
    env::set("XDG_CONFIG_HOME", "relative/xdg");
    env::set("HOME", test::temp_root().toStdString() + "/u");
    EXPECT_EQ(app::autostart_path(), test::temp_root() + "/u/.config/autostart/lumora.desktop");
    env::unset("XDG_CONFIG_HOME");
    EXPECT_EQ(app::autostart_path(), test::temp_root() + "/u/.config/autostart/lumora.desktop");

    // The hook makes every write fail. set_autostart then returns false, writes an error beginning
    // "无法写入 ", and leaves no file.
    files::set_write_failure_hook([](const QString&) { return true; });
    QString error;
    EXPECT_FALSE(app::set_autostart(true, &error));
    EXPECT_TRUE(error.startsWith("无法写入 ")) << error.toStdString();
    EXPECT_FALSE(QFile::exists(app::autostart_path()));
    EXPECT_FALSE(app::autostart_enabled());
}
