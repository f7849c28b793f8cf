#pragma once
// Qt's own texts (OK, Cancel, the file dialog's "Look in", "Save As") in Chinese, like the
// rest of the program. Every process with Qt dialogs installs it: the main program and the
// paint program alike.
namespace lumora::i18n {

// Installs Qt's qtbase_zh_CN translator once per process; false (and a log line) when the
// translation files are missing.
bool install_qt_translations();

}  // namespace lumora::i18n
