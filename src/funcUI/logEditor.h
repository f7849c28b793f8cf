#pragma once
// The record editor: plain text on one tab, code with syntax colouring on the other. Text
// goes to the staging area as a record or to the knowledge base as a card with a question;
// a card can be loaded back, changed and saved over itself.
#include <QString>
#include <QTextCursor>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabWidget;
class QTextEdit;
class QVBoxLayout;
class QsciLexer;
class QsciScintilla;

namespace lumora::storage {
class Storage;
}

namespace lumora::ui {

// One entry of the code tab's language list.
struct CodeLanguage {
    QString name;
    QString extension;  // of the content file of a code card
};

class LogEditWindow : public QWidget {
    Q_OBJECT
  public:
    // Where the opacity is kept; every editor window shares it.
    static constexpr const char* SETTINGS_ORGANIZATION = "Lumora";
    static constexpr const char* SETTINGS_APPLICATION = "LogEditWindow";
    static constexpr const char* OPACITY_KEY = "window_opacity";

    // `manager` may be null (nothing can be saved then) and must outlive the window.
    // `window_num` (a number or a short text such as "对话") goes into the title.
    explicit LogEditWindow(storage::Storage* manager = nullptr, QWidget* parent = nullptr,
                           const QString& window_num = QString());
    LogEditWindow(storage::Storage* manager, QWidget* parent, int window_num);
    ~LogEditWindow() override;

    // The code tab's languages in list order.
    static const std::vector<CodeLanguage>& languages();
    // The file extension for a language name; "txt" for a name not in the list.
    static QString extension_for(const QString& language);

    QString window_num;
    int current_tab = 0;  // 0 text, 1 code
    QTabWidget* tab_widget = nullptr;
    QTextEdit* text_edit = nullptr;
    QCheckBox* rich_text_check = nullptr;
    QsciScintilla* code_editor = nullptr;
    QComboBox* lang_combo = nullptr;
    QPushButton* save_button = nullptr;       // "💾暂存"
    QPushButton* knowledge_button = nullptr;  // "📂保存到知识库"
    QPushButton* import_button = nullptr;     // "📥从知识库导入" or "🔄重新保存"
    QSlider* opacity_slider = nullptr;
    QPushButton* pin_button = nullptr;
    QPushButton* clear_code_button = nullptr;

    // The card loaded from the knowledge base, if any.
    std::optional<std::string> _imported_card_id;
    std::string _imported_content_type;
    json _imported_code_meta = json::object();

    // The actions of the buttons and shortcuts (public so the ball and tests can run them).
    void action_save_to_staging();    // Ctrl+S
    void action_save_to_knowledge();  // Ctrl+Shift+S
    // Imports a card, or re-saves the loaded one.
    void action_import_from_knowledge();
    void action_resave_card();
    void action_show_find_bar();  // Ctrl+F
    void _clear_imported_state();

    // The find bar (null while closed) and its parts.
    QFrame* find_bar() const { return _find_bar; }
    QLineEdit* find_input() const { return _find_input; }
    QLabel* find_counter() const { return _find_counter; }
    void _search(const QString& keyword);
    void _find_next();
    void _find_prev();
    void _close_find_bar();
    int match_count() const;
    // 0-based index of the selected match, -1 without matches.
    int match_index() const { return _match_index; }

    QsciLexer* lexer() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // A match on the code tab as Scintilla positions (byte offsets into the UTF-8 text):
    // selecting by position costs nothing, while line and column would be walked from the
    // start of the line on every match, which stalls on minified one-line files.
    struct CodeMatch {
        int start, end;
    };
    // A match on the text tab as document positions, for the same reason.
    struct TextMatch {
        int start, end;
    };
    // Up to this many text matches are all highlighted; beyond, those in view.
    static constexpr size_t kAllHighlights = 2000;
    struct CardDetails {
        QString tag;
        QString question;
    };

    void _build_ui();
    void _on_language_changed(const QString& language);
    void _on_pin_toggled(bool pinned);
    void _on_opacity_changed(int value);
    // The "选择标签" prompt: the chosen tag ("待分配" for an empty field), nothing when cancelled.
    std::optional<QString> _ask_tag();
    // The question-and-tag dialog of the knowledge-base saves; nothing when cancelled.
    std::optional<CardDetails> _ask_card_details(const QString& title, const QString& tag,
                                                 const QString& question, const QString& hint);
    QComboBox* _make_tag_combo(QWidget* parent, const QString& edit_text);
    void _clear_highlights();
    void _highlight_text_matches();
    void _select_match();
    void _update_counter();

    storage::Storage* _manager;
    QVBoxLayout* _main_layout = nullptr;
    QFrame* _find_bar = nullptr;
    QLineEdit* _find_input = nullptr;
    QLabel* _find_counter = nullptr;
    int _search_tab = 0;  // the tab whose editor the matches belong to
    std::vector<TextMatch> _text_matches;
    std::vector<CodeMatch> _code_matches;
    int _match_index = -1;
};

}  // namespace lumora::ui
