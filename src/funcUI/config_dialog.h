#pragma once
// The model configuration dialog: provider, model and keys, saved to the settings file and
// handed to the environment at once. Also tests a connection with the form's values (on a
// background thread) and imports values from coreball/.env.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "platform/json_file.h"

namespace lumora::api {
class AgentSettings;
}

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace lumora::ui {

class ConfigDialog : public QDialog {
    Q_OBJECT
  public:
    struct Provider {
        QString key;
        QString display_name;
        QString default_model;
        QStringList models;
        QString guide;  // rich text (the key-page link), or plain for the custom provider
    };
    // The providers in the order the combo box lists them.
    static const std::vector<Provider>& providers();

    // Where the connection test finds the model clients (the agent module, opened on the first
    // test); a dialog without it, or given null, says the test cannot run.
    using AgentSettingsFn = std::function<api::AgentSettings*()>;
    ConfigDialog(QWidget* parent = nullptr, bool first_run = false, AgentSettingsFn agent = {});
    ~ConfigDialog() override;

    // The key fields currently shown, in form order.
    struct KeyField {
        QString key;    // member name inside api_keys
        QString label;  // "API Key", "APPID", ...
        QPointer<QLineEdit> edit;
    };
    const std::vector<KeyField>& key_fields() const { return _key_inputs; }
    QLineEdit* key_field(const QString& key) const;

    QComboBox* provider_combo() const { return _provider_combo; }
    QComboBox* model_combo() const { return _model_combo; }
    QLabel* status_label() const { return _status_label; }
    QLabel* guide_label() const { return _guide_label; }
    QPushButton* test_button() const { return _test_btn; }
    QPushButton* save_button() const { return _save_btn; }
    QPushButton* import_button() const { return _import_btn; }
    QPushButton* cancel_button() const { return _cancel_btn; }
    QString current_provider() const;

    void _on_provider_changed(int index);
    void _on_save();
    void _on_test();
    void _on_import_env();

    // What the dialog shares with a running connection test (defined in the .cpp).
    struct TestChannel;

  signals:
    void config_saved();
    // Carries a connection-test report from the test thread; an empty text with no flags is
    // the last report of a test.
    void _test_result(const QString& text, bool error, bool warning, bool success);

  private:
    enum class Status { Plain, Error, Warning, Success };
    void _set_status(const QString& text, Status kind);
    void _on_test_result(const QString& text, bool error, bool warning, bool success);
    void _build_key_row(QVBoxLayout* layout, const QString& key, const QString& label, bool secret,
                        const QString& placeholder);
    // Fills the key fields; returns the labels of stored values that could not be opened.
    QStringList _fill_fields(const QString& provider);

    bool _first_run;
    AgentSettingsFn _agent;
    json _config;    // the settings as they were when the dialog opened
    json _api_keys;  // their api_keys
    std::vector<KeyField> _key_inputs;
    std::shared_ptr<TestChannel> _test_channel;

    QComboBox* _provider_combo = nullptr;
    QComboBox* _model_combo = nullptr;
    QGroupBox* _api_group = nullptr;
    QWidget* _api_fields = nullptr;
    QLabel* _guide_label = nullptr;
    QLabel* _status_label = nullptr;
    QPushButton* _test_btn = nullptr;
    QPushButton* _import_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
    QPushButton* _save_btn = nullptr;
};

}  // namespace lumora::ui
